"""A fast route stands in for Python-visible functions only while they are there: with one of them
deleted, the check takes its general route, which fails as it does on the missing name, and never
answers in its place."""
import importlib
import warnings

import numpy as np
import pandas as pd
import pytest

from quorvel_tandrel_utils.drift.batch.constraints.entity import (
    DataConstraintSet as BatchConstraintSet)
from quorvel_tandrel_utils.drift.batch.constraints.manager import DataConstraintMgr as BatchMgr
from reference.routes import STOOD_IN
from service.core.constraints.manager import DataConstraintMgr as ServiceMgr
from service.runtime.indirect_bias.utils.group_projection import MappingUtil

BATCH_RECORDS = {
    "frequency_rule": (["c"], {"frequency_distribution": {"a": 1}}),
    "span_rule": (["x"], {"ranges": [{"min": 0.0, "max": 1.0, "count": 1}]}),
    "grouped_span_rule": (["c", "x"], {"ranges": {"a": [{"min": 0.0, "max": 1.0, "count": 1}]}}),
    "pair_frequency_rule": (["c", "d"], {"rare_pairs": {"a": ["u"]}}),
}
PAYLOAD = pd.DataFrame({"rid": np.arange(4), "c": ["a", "b", "a", "a"], "d": ["u", "v", "v", "u"],
                        "x": [0.5, 3.0, 9.0, 0.1]})


class Counter:
    def add(self, counts):
        pass


def batch_checks(name):
    """The manager's check of a set of one constraint of the kind, and the constraint's own."""
    columns, content = BATCH_RECORDS[name]
    cs = BatchConstraintSet()
    cs.from_json({"version": "0.02_batch", "constraints": [
        {"name": name, "id": "k", "kind": "single_column" if len(columns) == 1 else "two_column",
         "columns": columns, "content": content}]})
    yield lambda: BatchMgr.check_violations(0, cs, PAYLOAD, Counter(), "rid")
    yield lambda: cs.constraints["k"].check_violations(PAYLOAD, pd.DataFrame({"k": [0] * 4}))


@pytest.fixture(scope="module")
def service_set():
    rng = np.random.default_rng(2)
    c = rng.choice(np.array(["a", "b"], dtype=object), 300)
    frame = pd.DataFrame({"c": c, "x": rng.normal(50, 10, 300)})
    return ServiceMgr().learn_constraints(frame, ["c", "x"], progress_bar=False)


def service_checks(service_set, name):
    """Each learnt constraint of the kind checking a payload whose values lie far outside."""
    payload = pd.DataFrame({"c": ["a", "b", "a"], "x": [-900.0, 50.0, 2000.0],
                            "scoring_id": [1, 2, 3]})
    constraints = [c for c in service_set.constraints.values() if c.name.value == name]
    assert constraints
    for constraint in constraints:
        result = pd.DataFrame({"scoring_id": payload["scoring_id"], constraint.id: 0})
        yield lambda constraint=constraint, result=result: constraint._check_violations(payload,
                                                                                        result)


def natural_breaks():
    values = np.random.default_rng(3).normal(0, 1, 200)
    yield lambda: MappingUtil.get_numerical_bins(pd.DataFrame({"a": values}), ["a"], 4)


def checks_through(module, service_set):
    if module.startswith("quorvel_tandrel_utils."):
        return batch_checks(module.rsplit(".", 1)[1])
    if module.startswith("service."):
        return service_checks(service_set, module.rsplit(".", 1)[1])
    return natural_breaks()


def route_id(stood_in):
    module, _, name = stood_in
    package, kind = module.split(".")[0], module.split(".")[-1]
    return f"{package}.{kind}.{name}" if package != kind else f"{kind}.{name}"


@pytest.mark.parametrize("module, cls, name", STOOD_IN, ids=map(route_id, STOOD_IN))
def test_a_deleted_function_sends_the_check_to_its_general_route(module, cls, name, service_set,
                                                                 monkeypatch):
    owner = importlib.import_module(module)
    if cls is not None:
        owner = getattr(owner, cls)
    checks = list(checks_through(module, service_set))
    for check in checks:  # the fast routes answer first, having looked their functions up
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            check()
    monkeypatch.delattr(owner, name)
    # a kind's step is then the base's, which is abstract; a module's function is missing
    expected = NotImplementedError if cls is not None else (AttributeError, NameError)
    for check in checks:
        with pytest.raises(expected, match=None if cls is not None else name):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                check()

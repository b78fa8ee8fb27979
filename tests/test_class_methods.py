"""The methods of every class the package builds behave as methods written in Python: read from
the class, a method is the very object the class holds, so setting it back (`Cls.m = Cls.m`, or a
saved method restored after a replacement) leaves a method that still binds to its instance."""
import copy
import importlib
import inspect
import pickle
import re
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

SRC = Path(__file__).resolve().parents[1] / "src"
MODULES = sorted(
    ".".join(path.relative_to(SRC).with_suffix("").parts)
    for path in SRC.rglob("*.cpp")
    if re.search(r"^PYBRIDGE_MODULE\(", path.read_text(), re.M)
)


def built_classes(module):
    for value in vars(module).values():
        if type(value) is type and value.__module__ == module.__name__:
            yield value


def instance_methods(cls):
    return [name for name, value in vars(cls).items()
            if inspect.isroutine(value) and not isinstance(value, (staticmethod, classmethod))]


@pytest.mark.parametrize("module_name", MODULES)
def test_every_method_set_back_on_its_class_binds_again(module_name, monkeypatch):
    module = importlib.import_module(module_name)
    for cls in built_classes(module):
        for name in instance_methods(cls):
            held = vars(cls)[name]
            assert getattr(cls, name) is held, f"{cls.__qualname__}.{name}"
            monkeypatch.setattr(cls, name, getattr(cls, name))
            assert vars(cls)[name] is held
            instance = cls.__new__(cls)
            bound = getattr(instance, name)
            assert bound.__self__ is instance and bound.__func__ is held, cls.__qualname__ + name


@pytest.mark.parametrize("module_name", MODULES)
def test_every_method_copies_and_pickles_as_a_reference_to_itself(module_name):
    # as a Python function does: a structure holding a method deep-copies and pickles
    module = importlib.import_module(module_name)
    for cls in built_classes(module):
        for name in instance_methods(cls):
            held = vars(cls)[name]
            assert copy.deepcopy(held) is held, f"{cls.__qualname__}.{name}"
            assert pickle.loads(pickle.dumps(held)) is held, f"{cls.__qualname__}.{name}"


def batch_set():
    from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet

    cs = DataConstraintSet()
    cs.from_json({"version": "0.02_batch", "constraints": [
        {"name": "frequency_rule", "id": "f", "kind": "single_column", "columns": ["a"],
         "content": {"frequency_distribution": {"x": 1}}},
        {"name": "span_rule", "id": "s", "kind": "single_column", "columns": ["n"],
         "content": {"ranges": [{"min": 0.0, "max": 4.0, "count": 1}]}}]})
    return cs


BATCH_PAYLOAD = pd.DataFrame({"a": ["x", "y", None, "x"], "n": [1.0, 9.0, 2.0, np.nan]})


def batch_check(constraint_id):
    def run():
        result = pd.DataFrame({constraint_id: 0}, index=BATCH_PAYLOAD.index)
        batch_set().constraints[constraint_id].check_violations(BATCH_PAYLOAD, result)
        return result[constraint_id].tolist()

    return run


def batch_step():
    constraint = batch_set().constraints["f"]
    result = pd.DataFrame({"f": 0}, index=BATCH_PAYLOAD.index)
    constraint._check_violations(BATCH_PAYLOAD.dropna(subset=["a"]), result)
    return result["f"].tolist()


def single_column_ids():
    return list(batch_set().single_column_constraints())


def merged_range():
    from quorvel_tandrel_utils.drift.batch.constraints.interval_set import Range

    return Range([0, 1], 2).is_close_to(Range([1.5, 3], 1))


def service_span_check():
    from service.core.constraints.span_rule import NumericRangeConstraint

    c = NumericRangeConstraint()
    c.from_json({"id": "s", "columns": ["x"], "content": {"ranges": [{"min": 0.0, "max": 10.0}]}})
    payload = pd.DataFrame({"x": [1.0, 5.0, 50.0], "scoring_id": [1, 2, 3]})
    result = pd.DataFrame({"scoring_id": payload.scoring_id, "s": 0})
    c._check_violations(payload, result)
    return result["s"].tolist()


def search_parameters():
    from service.core.entity.shift_sentinel import CustomRandomSearch

    # scikit-learn reads the constructor's parameters from the class's __init__
    search = CustomRandomSearch("est", {"a": [1]}, False, print, 3, model_stage="S")
    return sorted(search.get_params(deep=False).items(), key=lambda item: item[0])


def model_fields():
    from service.core.entity.shift_sentinel import DriftDetectionModel

    return sorted(vars(DriftDetectionModel("y", ["a"])))


def explained_by_the_base():
    from quorvel_tandrel_utils.explainability.explainers.attribution_contract import BaseExplainer

    explained = BaseExplainer(object()).explain([1], {"p": 1})
    return explained, BaseExplainer.explain_data.__isabstractmethod__


# (module, class, method set back, a call that reaches it through an instance)
SET_BACK = [
    ("quorvel_tandrel_utils.drift.batch.constraints.frequency_rule",
     "CategoricalDistributionConstraint", "_check_violations", batch_step),
    ("quorvel_tandrel_utils.drift.batch.constraints.frequency_rule",
     "CategoricalDistributionConstraint", "_check_violations", batch_check("f")),
    ("quorvel_tandrel_utils.drift.batch.constraints.rule_base", "DataConstraint",
     "check_violations", batch_check("s")),
    ("quorvel_tandrel_utils.drift.batch.constraints.rule_base", "DataConstraint",
     "_DataConstraint__preprocess", batch_check("s")),
    ("quorvel_tandrel_utils.drift.batch.constraints.entity", "DataConstraintSet",
     "single_column_constraints", single_column_ids),
    ("quorvel_tandrel_utils.drift.batch.constraints.interval_set", "Range", "is_close_to",
     merged_range),
    ("service.core.constraints.span_rule", "NumericRangeConstraint", "_check_violations",
     service_span_check),
    ("service.core.entity.shift_sentinel", "CustomRandomSearch", "__init__", search_parameters),
    ("service.core.entity.shift_sentinel", "DriftDetectionModel", "__init__", model_fields),
    ("quorvel_tandrel_utils.explainability.explainers.attribution_contract", "BaseExplainer",
     "explain_data", explained_by_the_base),
]


@pytest.mark.parametrize("module_name, class_name, name, call", SET_BACK,
                         ids=[f"{c}.{n}:{f.__name__}" for _, c, n, f in SET_BACK])
def test_a_method_restored_from_a_class_lookup_works_as_before(module_name, class_name, name, call,
                                                              monkeypatch):
    cls = getattr(importlib.import_module(module_name), class_name)
    before = call()
    saved = getattr(cls, name)
    monkeypatch.setattr(cls, name, lambda *args, **kwargs: pytest.fail("still replaced"))
    setattr(cls, name, saved)
    assert call() == before

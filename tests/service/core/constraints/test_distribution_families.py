"""Every distribution family a fitted record may name, through the value-by-value tests of the
statistics module and through the vector route of each constraint kind that reads such records:
the verdicts agree value for value, also on the bounds themselves and their nearest neighbours."""
import json
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from service.core.constraints import grouped_shape_rule, shape_rule, util
from service.core.constraints.grouped_shape_rule import CategoricalNumericDistributionConstraint
from service.core.constraints.shape_rule import NumericDistributionConstraint

FAMILIES = ["beta", "expon", "norm", "uniform"]
TESTED = ["expon", "norm", "uniform"]  # a beta record marks nothing


def record(family, loc=0.1, scale=0.7):
    return {"name": family, "parameters": {"loc": loc, "scale": scale}, "p-value": 0.5}


def shape(distribution):
    c = NumericDistributionConstraint()
    c.from_json({"name": "shape_rule", "id": "c1", "kind": "single_column", "columns": ["t"],
                 "content": {"distribution": distribution}})
    return c


def grouped(distribution):
    c = CategoricalNumericDistributionConstraint()
    c.from_json({"name": "grouped_shape_rule", "id": "c1", "kind": "two_column", "columns": ["s", "t"],
                 "content": {"source_column": "s", "target_column": "t", "distribution": {"a": distribution}}})
    return c


KINDS = {"shape": shape, "grouped": grouped}


def near_bounds(loc, scale):
    """Values on every family's candidate bounds (loc + k scale, in the host's arithmetic) and on
    their nearest doubles either side, so that a bound computed differently shows."""
    centres = [loc + k * scale for k in (-6, -0.1, 0, 1, 6, 9.21)] + [loc - 6 * scale, loc - 0.1 * scale]
    values = []
    for c in centres:
        values += [np.nextafter(c, -np.inf), c, np.nextafter(c, np.inf)]
    return values + [np.nan, -1e30, 1e30]


def payload_of(targets, dtype):
    n = len(targets)
    sources = ["a" if i % 3 else "b" for i in range(n)]  # "b" is no learnt category
    payload = pd.DataFrame({"s": sources, "t": pd.Series(targets).astype(dtype), "scoring_id": np.arange(n)})
    return payload, pd.DataFrame({"scoring_id": np.arange(n), "c1": 0})


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize(
    "loc, scale, dtype",
    [(0.1, 0.7, "float64"), (-3, 2, "float64"), (1e-3, 3.3, "float32"), (-3, 2, "int64"), (2.5, 0.25, "object")],
)
@pytest.mark.parametrize("kind", KINDS)
def test_vector_route_agrees_with_the_value_by_value_test(family, loc, scale, dtype, kind, plain, both):
    if dtype == "int64":
        targets = list(range(-20, 25))
    elif dtype == "object":
        targets = [float(v) for v in near_bounds(loc, scale)]
    else:
        targets = near_bounds(loc, scale)
    payload, result = payload_of(targets, dtype)
    c = KINDS[kind](record(family, loc, scale))
    info, expected, ours, theirs = both(c, getattr(plain, kind), payload, result)
    assert ours.equals(theirs) and info == expected
    marked = ours["c1"].sum()
    if family in TESTED:
        assert 0 < marked < len(targets)  # the values straddle the bounds
    else:
        assert marked == 0


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "module, name",
    [(util, f"is_{family}_outlier") for family in FAMILIES]
    + [(shape_rule, "is_distribution_outlier"), (grouped_shape_rule, "is_distribution_outlier")],
)
def test_a_replaced_test_is_called_for_every_value(kind, module, name, monkeypatch):
    calls = []

    def everything_is_an_outlier(*args, **kwargs):
        calls.append(args)
        return True

    monkeypatch.setattr(module, name, everything_is_an_outlier)
    family = name[3:-len("_outlier")] if module is util else "norm"
    payload, result = payload_of([0.5, 1.0, 2.0], "float64")
    KINDS[kind](record(family))._check_violations(payload, result)
    reaches = module is util or module is {"shape": shape_rule, "grouped": grouped_shape_rule}[kind]
    if family == "beta" or not reaches:
        assert calls == [] and result["c1"].sum() == 0
    else:
        rows = [0, 1, 2] if kind == "shape" else [1, 2]
        assert result["c1"].tolist() == [1 if i in rows else 0 for i in range(3)]


REPLACED_BEFORE_IMPORT = textwrap.dedent("""
    import importlib, json, sys, warnings
    import numpy as np, pandas as pd
    from service.core.constraints import util

    warnings.simplefilter("ignore")
    kind, name, when = sys.argv[1:]
    calls = []


    def everything_is_an_outlier(*args, **kwargs):
        calls.append(args)
        return True


    # A name the kind's module binds from the statistics module at its import is replaced there
    # before that import, or in the kind's module after it; one the statistics module looks up
    # when it runs is replaced there.
    bound_at_import = name in ("is_min_max_outlier", "is_distribution_outlier")
    if when == "before":
        setattr(util, name, everything_is_an_outlier)
    module = importlib.import_module("service.core.constraints." + kind)
    payload = pd.DataFrame({"s": ["b", "a", "a"], "t": [0.5, 1.0, 2.0], "scoring_id": [0, 1, 2]})
    norm = {"name": "norm", "parameters": {"loc": 0.1, "scale": 0.7}, "p-value": 0.5}


    def marks():
        if kind == "span_rule":
            c = module.NumericRangeConstraint()
            c.from_json({"id": "c1", "columns": ["t"],
                         "content": {"ranges": [{"min": 0.0, "max": 10.0}]}})
        elif kind == "shape_rule":
            c = module.NumericDistributionConstraint()
            c.from_json({"id": "c1", "columns": ["t"], "content": {"distribution": norm}})
        else:
            c = module.CategoricalNumericDistributionConstraint()
            c.from_json({"id": "c1", "columns": ["s", "t"], "content": {
                "source_column": "s", "target_column": "t", "distribution": {"a": norm}}})
        result = pd.DataFrame({"scoring_id": [0, 1, 2], "c1": 0})
        c._check_violations(payload, result)
        called = bool(calls)
        calls.clear()
        return [result["c1"].tolist(), called]


    answers = [marks()]
    if when == "after":
        setattr(module if bound_at_import else util, name, everything_is_an_outlier)
        answers.append(marks())
    print(json.dumps(answers))
""")


@pytest.mark.parametrize("kind, name, marked", [
    ("span_rule", "is_min_max_outlier", [1, 1, 1]),
    ("shape_rule", "is_distribution_outlier", [1, 1, 1]),
    ("shape_rule", "is_norm_outlier", [1, 1, 1]),
    ("grouped_shape_rule", "is_distribution_outlier", [0, 1, 1]),
    ("grouped_shape_rule", "is_norm_outlier", [0, 1, 1]),
])
def test_a_test_replaced_before_the_kinds_module_loads_is_called_as_one_replaced_after(
        kind, name, marked):
    # each in a fresh process, so that the kind's module is imported after the replacement
    def run(when):
        done = subprocess.run([sys.executable, "-c", REPLACED_BEFORE_IMPORT, kind, name, when],
                              capture_output=True, text=True, check=True)
        return json.loads(done.stdout.strip().splitlines()[-1])

    (before,) = run("before")
    as_loaded, after = run("after")
    assert before == after == [marked, True]
    assert as_loaded[0] != marked

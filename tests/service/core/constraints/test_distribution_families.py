"""Every distribution family a fitted record may name, through the value-by-value tests of the
statistics module and through the vector route of each constraint kind that reads such records:
the verdicts agree value for value, also on the bounds themselves and their nearest neighbours."""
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

import json

import numpy as np
import pandas as pd
import pytest

from service.core.constraints import shape_rule, util
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType, ConstraintKind, ConstraintName
from service.core.constraints.shape_rule import NumericDistributionConstraint

NAN = float("nan")


def loaded(distribution, cid="d1"):
    c = NumericDistributionConstraint()
    content = {} if distribution is None else {"distribution": distribution}
    c.from_json({"name": "shape_rule", "id": cid, "kind": "single_column", "columns": ["x"], "content": content})
    return c


def record(name, loc, scale):
    return {"name": name, "parameters": {"loc": loc, "scale": scale}, "p-value": 0.5}


def frames(values):
    payload = pd.DataFrame({"x": values, "scoring_id": range(len(values))})
    return payload, pd.DataFrame({"scoring_id": range(len(values)), "d1": 0})


def numeric(name, values):
    column = DataColumn(name, ColumnType.NUMERIC_CONTINUOUS)
    column.compute_stats(pd.DataFrame({name: values}))
    return column


def test_construction():
    c = NumericDistributionConstraint()
    assert c.name is ConstraintName.SHAPE_RULE and c.kind is ConstraintKind.SINGLE_COLUMN
    assert c.distribution == {} and c.constraint_learned is False and c.content == {}


def test_learning_finds_the_distribution_and_shares_the_record():
    values = pd.Series(np.random.default_rng(3).normal(10, 2, 2000))
    c = NumericDistributionConstraint()
    c.learn_constraints(numeric("x", values), pd.DataFrame({"x": values}))
    assert c.columns == ["x"] and c.constraint_learned is True
    assert c.distribution["name"] == "norm"
    assert c.content["distribution"] is c.distribution


def test_learning_without_values_or_without_a_fit(monkeypatch):
    c = NumericDistributionConstraint()
    c.learn_constraints(DataColumn("x", ColumnType.NUMERIC_CONTINUOUS), pd.DataFrame({"x": [NAN, NAN]}))
    assert (c.columns, c.distribution, c.content, c.constraint_learned) == (["x"], {}, {}, False)
    monkeypatch.setattr(shape_rule, "get_best_distribution", lambda values: None)
    column = numeric("x", [1.0, 2.0, 3.0, 4.0])
    c.learn_constraints(column, pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0]}))
    assert c.distribution is None and c.content == {} and c.constraint_learned is False


def test_outliers_are_removed_by_the_column_quartiles(monkeypatch):
    seen = []
    monkeypatch.setattr(shape_rule, "get_best_distribution", lambda values: seen.append(values.tolist()))
    column = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
    column.percentiles = [10, 15, 20]  # keeps -5 to 35
    c = NumericDistributionConstraint()
    c.learn_constraints(column, pd.DataFrame({"x": [-6, -5, 0, 35, 36, None]}))
    assert seen == [[-5.0, 0.0, 35.0]]


@pytest.mark.parametrize(
    "distribution, values, marked",
    [
        (record("norm", 10, 2), [-2, 22, 22.5, -2.5, NAN], [0, 0, 1, 1, 0]),
        (record("uniform", 0, 10), [0, 10, -0.5, 10.5], [0, 0, 1, 1]),
        (record("expon", 0, 1), [-0.1, 9.21, -0.2, 9.3], [0, 0, 1, 1]),
        (record("beta", 0, 1), [-100, 100], [0, 0]),
        ({"name": "beta"}, ["text", None], [0, 0]),
    ],
)
def test_outlier_tests(distribution, values, marked, plain, both):
    payload, result = frames(values)
    info, expected, ours, theirs = both(loaded(distribution), plain.shape, payload, result)
    assert ours["d1"].tolist() == marked
    assert ours.equals(theirs) and info == expected
    assert info == ({"code": "KVXDD9002E", "parameters": ["x"]} if any(marked) else {})


@pytest.mark.parametrize(
    "distribution, error, message",
    [
        (record("gamma", 0, 1), Exception, "Unknown distribution gamma encountered"),
        (None, AttributeError, None),
        ({"name": "norm", "parameters": {"loc": 0}}, KeyError, None),
    ],
)
def test_bad_records_fail_at_the_first_value_only(distribution, error, message):
    c = loaded(distribution)
    assert c._check_violations(*frames([])) == {}
    payload, result = frames([1.0])
    with pytest.raises(error, match=message):
        c._check_violations(payload, result)
    assert result["d1"].tolist() == [0]


def test_shared_scoring_ids_are_all_marked():
    payload = pd.DataFrame({"x": [100.0, 1.0], "scoring_id": ["a", "b"]})
    result = pd.DataFrame({"scoring_id": ["a", "b", "a"], "d1": 0})
    loaded(record("uniform", 0, 10))._check_violations(payload, result)
    assert result["d1"].tolist() == [1, 0, 1]


@pytest.mark.parametrize("dtype", ["int64", "int16", "uint64", "float64", "float32", "bool", "Int64", "object"])
@pytest.mark.parametrize("family", ["norm", "uniform", "expon"])
def test_agrees_with_the_value_by_value_check(dtype, family, plain, both):
    rng = np.random.default_rng(len(dtype) + len(family))
    n = 300
    if dtype == "bool":
        values = pd.Series(rng.integers(0, 2, n).astype(bool))
    elif dtype.startswith("float"):
        raw = rng.normal(0, 4, n).round(2)
        raw[rng.random(n) < 0.05] = np.nan
        values = pd.Series(raw).astype(dtype)
    elif dtype == "object":
        values = pd.Series([float(v) for v in rng.normal(0, 4, n)], dtype=object)
    else:
        values = pd.Series(rng.integers(0, 12, n)).astype(dtype)
    payload = pd.DataFrame({"x": values, "scoring_id": np.arange(n)})
    result = pd.DataFrame({"scoring_id": np.arange(n), "d1": 0})
    c = loaded(record(family, 0.5, 1.25))
    info, expected, ours, theirs = both(c, plain.shape, payload, result)
    assert ours.equals(theirs) and info == expected


def test_a_replaced_statistics_function_is_used(monkeypatch):
    monkeypatch.setattr(util, "is_norm_outlier", lambda value, loc, scale: True)
    payload, result = frames([10.0])
    assert loaded(record("norm", 10, 2))._check_violations(payload, result) == {
        "code": "KVXDD9002E", "parameters": ["x"]}


def test_record_round_trip():
    c = loaded(record("norm", 1.5, 2.0))
    assert c.distribution is c.content["distribution"]
    again = NumericDistributionConstraint()
    again.from_json(json.loads(json.dumps(c.to_json())))
    assert again.to_json() == c.to_json()
    empty = loaded(None)
    assert empty.distribution is None

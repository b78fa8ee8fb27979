import json

import numpy as np
import pandas as pd
import pytest

from service.core.constraints import span_rule
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType, ConstraintKind, ConstraintName
from service.core.constraints.rule_base import DataConstraint
from service.core.constraints.span_rule import NumericRangeConstraint

NAN = float("nan")


def loaded(ranges, column="x", cid="r1"):
    c = NumericRangeConstraint()
    c.from_json({"name": "span_rule", "id": cid, "kind": "single_column", "columns": [column],
                 "content": {"ranges": ranges}})
    return c


def frames(values, dtype=None):
    payload = pd.DataFrame({"x": pd.Series(values, dtype=dtype), "scoring_id": range(len(values))})
    result = pd.DataFrame({"scoring_id": range(len(values)), "r1": 0})
    return payload, result


def test_construction_and_module_surface():
    c = NumericRangeConstraint()
    assert isinstance(c, DataConstraint)
    assert c.name is ConstraintName.SPAN_RULE and c.kind is ConstraintKind.SINGLE_COLUMN
    assert (c.id, c.columns, c.content, c.constraint_learned) == (None, [], {}, False)
    assert [n for n in vars(span_rule) if not n.startswith("__")] == [
        "pd", "DataColumn", "ConstraintKind", "ConstraintName", "DataConstraint",
        "get_numeric_ranges", "get_primitive_value", "get_min_max_buffer", "is_min_max_outlier",
        "NumericRangeConstraint",
    ]


def test_learning_stores_the_clusters_and_all_missing_learns_nothing():
    c = NumericRangeConstraint()
    data = pd.DataFrame({"x": [1, 2, 3, 100, 101, 102] * 50 + [None] * 3})
    c.learn_constraints(DataColumn("x", ColumnType.NUMERIC_CONTINUOUS), data)
    assert c.columns == ["x"] and c.constraint_learned is True
    assert c.content["ranges"] == [{"min": 1.0, "max": 3.0, "count": 150},
                                   {"min": 100.0, "max": 102.0, "count": 150}]
    ranges = c.content["ranges"]
    c.learn_constraints(DataColumn("y", ColumnType.NUMERIC_CONTINUOUS), pd.DataFrame({"y": [NAN, NAN]}))
    assert c.columns == ["y"] and c.content["ranges"] is ranges and c.constraint_learned is True
    fresh = NumericRangeConstraint()
    fresh.learn_constraints(DataColumn("y", ColumnType.NUMERIC_CONTINUOUS), pd.DataFrame({"y": [NAN]}))
    assert fresh.columns == ["y"] and fresh.content == {} and fresh.constraint_learned is False


@pytest.mark.parametrize(
    "ranges, values, marked, pairs",
    [
        ([{"min": 10, "max": 30, "count": 1}], [9, 31, 8, 32, 20], [0, 0, 1, 1, 0], [(9, 31)]),
        ([{"min": 0.0, "max": 10.0, "count": 1}], [10.5, 10.6, -0.5, -0.6, NAN], [0, 1, 0, 1, 0], [(-0.5, 10.5)]),
        ([{"min": 0, "max": 1, "count": 1}], [-1, 2, -2, 3], [0, 0, 1, 1], [(-1, 2)]),
        ([{"min": 5, "max": 5, "count": 1}], [5, 4, 6], [0, 1, 1], [(5, 5)]),
        # between two widened ranges: only outside both violates
        ([{"min": 0, "max": 10, "count": 1}, {"min": 20, "max": 30, "count": 1}],
         [11, 19, 15, 31, -1], [0, 0, 1, 0, 0], [(-1, 11), (19, 31)]),
    ],
)
def test_widened_ranges(ranges, values, marked, pairs, plain, both):
    payload, result = frames(values)
    info, expected, ours, theirs = both(loaded(ranges), plain.span, payload, result)
    assert ours["r1"].tolist() == marked
    assert ours.equals(theirs) and info == expected
    if any(marked):
        assert info == {"code": "KVXDD9003E", "parameters": ["x", pairs]}
        assert all(type(v) in (int, float) for pair in info["parameters"][1] for v in pair)
    else:
        assert info == {}


def test_no_violation_leaves_result_untouched():
    payload, result = frames([])
    before = result.copy()
    assert loaded([{"min": 0, "max": 1, "count": 1}])._check_violations(payload, result) == {}
    payload, result = frames([0, 1])
    result["r1"] = [7, 7]
    assert loaded([{"min": 0, "max": 1, "count": 1}])._check_violations(payload, result) == {}
    assert result["r1"].tolist() == [7, 7]
    assert before.empty


def test_empty_ranges_mark_every_row_missing_values_included():
    payload, result = frames([1.0, NAN])
    info = loaded([])._check_violations(payload, result)
    assert result["r1"].tolist() == [1, 1]
    assert info == {"code": "KVXDD9003E", "parameters": ["x", []]}


def test_shared_scoring_ids_are_all_marked():
    payload = pd.DataFrame({"x": [100, 1], "scoring_id": ["a", "b"]})
    result = pd.DataFrame({"scoring_id": ["a", "a", "b", "c"], "r1": 0})
    loaded([{"min": 0, "max": 10, "count": 1}])._check_violations(payload, result)
    assert result["r1"].tolist() == [1, 1, 0, 0]


def test_errors():
    payload, result = frames([1, 2])
    c = NumericRangeConstraint()
    c.columns = ["x"]
    with pytest.raises(KeyError):
        c._check_violations(payload, result)
    assert result["r1"].tolist() == [0, 0]
    with pytest.raises(KeyError):
        loaded([{"min": 0, "max": 1, "count": 1}], column="missing")._check_violations(payload, result)
    # without "scoring_id" the check fails only once a row violates
    bare = pd.DataFrame({"x": [0.5]})
    assert loaded([{"min": 0, "max": 1, "count": 1}])._check_violations(bare, result) == {}
    with pytest.raises(KeyError):
        loaded([{"min": 0, "max": 1, "count": 1}])._check_violations(pd.DataFrame({"x": [5]}), result)
    with pytest.raises(TypeError):
        loaded([{"min": 0, "max": 1, "count": 1}])._check_violations(
            pd.DataFrame({"x": ["a"], "scoring_id": [0]}), result)


DTYPES = ["int64", "int8", "uint64", "float64", "float32", "bool", "Int64", "Float64", "object"]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("seed", range(3))
def test_agrees_with_the_value_by_value_check(dtype, seed, plain, both):
    rng = np.random.default_rng(seed)
    n = 400
    if dtype == "bool":
        values = pd.Series(rng.integers(0, 2, n).astype(bool))
    elif dtype in ("float64", "float32", "Float64"):
        raw = rng.normal(50, 30, n).round(1)
        raw[rng.random(n) < 0.05] = np.nan
        values = pd.Series(raw).astype(dtype)
    elif dtype == "object":
        values = pd.Series(list(rng.integers(0, 100, n)), dtype=object)
    else:
        values = pd.Series(rng.integers(0, 100, n)).astype(dtype)
    ranges = [
        {"min": 10, "max": 30, "count": 1},
        {"min": 40.5, "max": 60.25, "count": 1},
        {"min": np.int64(70), "max": 70, "count": 1},
        {"min": 0, "max": 1, "count": 1},
    ]
    payload = pd.DataFrame({"x": values, "scoring_id": rng.permutation(n)})
    result = pd.DataFrame({"scoring_id": np.arange(n), "r1": 0})
    info, expected, ours, theirs = both(loaded(ranges[: 1 + seed]), plain.span, payload, result)
    assert ours.equals(theirs) and info == expected


def test_integers_beyond_double_precision_are_tested_exactly(plain, both):
    big = 2**53
    payload = pd.DataFrame({"x": np.array([big + 1, big, big + 3], dtype="int64"), "scoring_id": [0, 1, 2]})
    result = pd.DataFrame({"scoring_id": [0, 1, 2], "r1": 0})
    info, expected, ours, theirs = both(loaded([{"min": big - 20, "max": big, "count": 1}]),
                                       plain.span, payload, result)
    assert ours.equals(theirs) and info == expected
    assert ours["r1"].tolist() == [0, 0, 1]


def test_a_replaced_outlier_test_is_used(monkeypatch):
    calls = []

    def never(value, col_min, col_max):
        calls.append(value)
        return False

    monkeypatch.setattr(span_rule, "is_min_max_outlier", never)
    payload, result = frames([100.0, 200.0])
    assert loaded([{"min": 0, "max": 1, "count": 1}])._check_violations(payload, result) == {}
    assert calls == [100.0, 200.0]


def test_record_round_trip():
    c = loaded([{"min": 1, "max": 2, "count": 3}])
    record = c.to_json()
    assert list(record) == ["name", "id", "kind", "columns", "content"]
    assert record["columns"] is c.columns and record["content"] is c.content
    again = NumericRangeConstraint()
    again.from_json(json.loads(json.dumps(record)))
    assert again.to_json() == record

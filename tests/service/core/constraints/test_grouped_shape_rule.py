import collections
import fractions
import json

import numpy as np
import pandas as pd
import pytest

from service.core.constraints import grouped_shape_rule
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType, ConstraintKind, ConstraintName
from service.core.constraints.grouped_shape_rule import CategoricalNumericDistributionConstraint

NAN = float("nan")
NORM = {"name": "norm", "parameters": {"loc": 10, "scale": 1}, "p-value": 0.5}  # 4 to 16
UNIFORM = {"name": "uniform", "parameters": {"loc": 0, "scale": 1}, "p-value": 0.5}  # 0 to 1


def loaded(distribution, cid="g1"):
    c = CategoricalNumericDistributionConstraint()
    c.from_json({"name": "grouped_shape_rule", "id": cid, "kind": "two_column", "columns": ["s", "t"],
                 "content": {"source_column": "s", "target_column": "t", "distribution": distribution}})
    return c


def frames(sources, targets, dtype=None):
    payload = pd.DataFrame({"s": pd.Series(sources, dtype=dtype), "t": targets,
                            "scoring_id": range(len(sources))})
    return payload, pd.DataFrame({"scoring_id": range(len(sources)), "g1": 0})


def categorical(name, data):
    column = DataColumn(name, ColumnType.CATEGORICAL)
    column.compute_stats(data)
    return column


def test_construction_module_surface_and_fresh_record():
    c = CategoricalNumericDistributionConstraint()
    assert c.name is ConstraintName.CAT_NUM_DISTRIBUTION_CONSTRAINT and c.kind is ConstraintKind.TWO_COLUMN
    assert (c.source_column, c.target_column) == (None, None)
    assert c.to_json() == {"name": "grouped_shape_rule", "id": None, "kind": "two_column",
                           "columns": [None, None], "content": {}}
    assert [n for n in vars(grouped_shape_rule) if not n.startswith("__")] == [
        "OrderedDict", "np", "pd", "DataColumn", "ColumnType", "ConstraintKind", "ConstraintName",
        "DataConstraint", "get_best_distribution", "is_distribution_outlier", "remove_outliers",
        "CategoricalNumericDistributionConstraint",
    ]
    assert grouped_shape_rule.OrderedDict is collections.OrderedDict


def test_learning_per_frequent_category():
    rng = np.random.default_rng(5)
    data = pd.DataFrame({
        "s": ["a"] * 600 + ["b"] * 380 + ["rare"] * 19 + [None],
        "t": np.concatenate([rng.normal(10, 1, 600), rng.uniform(0, 5, 380), rng.normal(0, 1, 19), [1.0]]),
    })
    c = CategoricalNumericDistributionConstraint()
    c.learn_constraints(categorical("s", data), DataColumn("t", ColumnType.NUMERIC_CONTINUOUS), data)
    assert c.columns == ["s", "t"] and (c.source_column, c.target_column) == ("s", "t")
    assert list(c.content) == ["source_column", "target_column", "distribution"]
    assert list(c.content["distribution"]) == ["a", "b"]  # 19 of 1000 rows is below 2 %
    assert c.content["distribution"]["a"]["name"] == "norm"
    assert c.content["distribution"]["b"]["name"] == "uniform"
    assert c.constraint_learned is True


@pytest.mark.parametrize("rows, kept", [(50, ["x", "y"]), (49, ["x", "y"]), (1000, ["x"])])
def test_frequency_threshold(rows, kept, monkeypatch):
    counts = {50: (49, 1), 49: (48, 1), 1000: (981, 19)}[rows]
    data = pd.DataFrame({"s": ["x"] * counts[0] + ["y"] * counts[1], "t": 1.0})
    seen = []
    monkeypatch.setattr(grouped_shape_rule, "get_best_distribution", lambda v: seen.append(1) or None)
    c = CategoricalNumericDistributionConstraint()
    c.learn_constraints(categorical("s", data), DataColumn("t", ColumnType.NUMERIC_CONTINUOUS), data)
    assert len(seen) == len(kept)
    assert c.content["distribution"] == {} and c.constraint_learned is False


def test_empty_training_frame_writes_names_and_an_empty_map():
    data = pd.DataFrame({"s": pd.Series([], dtype=object), "t": pd.Series([], dtype=float)})
    c = CategoricalNumericDistributionConstraint()
    c.learn_constraints(categorical("s", data), DataColumn("t", ColumnType.NUMERIC_CONTINUOUS), data)
    assert c.content == {"source_column": "s", "target_column": "t", "distribution": {}}
    assert c.constraint_learned is False


@pytest.mark.parametrize(
    "distribution, sources, dtype, marked",
    [
        # text keys of a JSON round trip against an integer column; 10.5 matches nothing
        ({"10": NORM, "7.0": UNIFORM, "10.5": UNIFORM}, [10, 10, 7, 7, 8], "int64", [1, 1, 1, 0, 0]),
        # against a float column they become floats
        ({"7": UNIFORM}, [7.0, 7.5, NAN], "float64", [1, 0, 0]),
        # against an object column the key and each value compare as their key texts (7's target
        # lies inside; test_object_columns_select_by_key_text holds the cases)
        ({"7": UNIFORM}, ["7", 7, None], "object", [1, 0, 0]),
        # booleans written by a JSON writer or by str()
        ({"true": UNIFORM, "False": NORM}, [True, False, True], "bool", [1, 1, 1]),
        ({"True": UNIFORM, "false": NORM}, [True, False, True], "bool", [1, 1, 1]),
        # keys that are not text convert as they are
        ({True: UNIFORM, 10.0: NORM}, [True, False], "bool", [1, 0]),
        ({10.9: NORM}, [10, 11], "int64", [1, 0]),
        ({"b": {"name": "beta"}}, ["b"], "object", [0]),
    ],
)
def test_key_matching(distribution, sources, dtype, marked, plain, both):
    targets = [100.0, 0.5, 100.0, 0.5, 100.0][: len(sources)]
    if dtype == "bool":
        targets = [100.0, 100.0, 100.0][: len(sources)]
    payload, result = frames(sources, targets, dtype)
    info, expected, ours, theirs = both(loaded(distribution), plain.grouped, payload, result)
    assert ours["g1"].tolist() == marked
    assert ours.equals(theirs) and info == expected
    assert info == ({"code": "KVXDD9004E", "parameters": ["s", "t"]} if any(marked) else {})


T = pd.Timestamp("2024-01-01 10:00")
D = pd.Timedelta(hours=1)
NUMBERS = [7, np.int64(7), 2.5, np.float32(2.5), True, np.bool_(True),
           "7", 7.0, "True", 1, None, NAN]
NUMBER_MARKS = [1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0]


@pytest.mark.parametrize(
    "distribution, sources, marked",
    [
        # keys read back from a document select numbers and booleans by their JSON texts; a float
        # 7.0, the text "True" and the number 1 are other categories
        ({"7": UNIFORM, "2.5": UNIFORM, "true": UNIFORM}, NUMBERS, NUMBER_MARKS),
        # keys as learning left them select the same rows
        ({7: UNIFORM, np.float64(2.5): UNIFORM, np.bool_(True): UNIFORM}, NUMBERS, NUMBER_MARKS),
        # an instant and a duration are spelt alike whichever holder has them; a date, and an
        # instant with a time zone, are other categories
        ({"2024-01-01 10:00:00": UNIFORM, "0 days 01:00:00": UNIFORM},
         [T, T.to_datetime64(), np.datetime64(T.to_datetime64(), "s"), T.to_pydatetime(),
          D, D.to_timedelta64(), D.to_pytimedelta(), np.timedelta64(60, "m"),
          T.date(), T.tz_localize("UTC"), pd.NaT, "1:00:00"],
         [1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0]),
        # other objects as their str()
        ({"b'a'": UNIFORM, "(1, 2)": UNIFORM, "1/3": UNIFORM, "(1+2j)": UNIFORM},
         [b"a", (1, 2), fractions.Fraction(1, 3), 1 + 2j, "a", (1,)],
         [1, 1, 1, 1, 0, 0]),
    ],
)
def test_object_columns_select_by_key_text(distribution, sources, marked, plain, both):
    payload, result = frames(sources, [100.0] * len(sources), "object")
    info, expected, ours, theirs = both(loaded(distribution), plain.grouped, payload, result)
    assert ours["g1"].tolist() == marked
    assert ours.equals(theirs) and info == expected


def test_missing_values_and_unknown_categories_are_never_marked():
    payload, result = frames(["a", None, "zzz", "a"], [NAN, 100.0, 100.0, 5.0])
    assert loaded({"a": UNIFORM})._check_violations(payload, result) == {
        "code": "KVXDD9004E", "parameters": ["s", "t"]}
    assert result["g1"].tolist() == [0, 0, 0, 1]


def test_empty_map_reads_nothing():
    assert loaded({})._check_violations(pd.DataFrame(), pd.DataFrame()) == {}
    c = CategoricalNumericDistributionConstraint()
    assert c._check_violations(pd.DataFrame(), pd.DataFrame()) == {}


@pytest.mark.parametrize(
    "distribution, error",
    [
        ({"1": UNIFORM, "abc": UNIFORM}, ValueError),  # no number at all
        ({"1": UNIFORM, "2": {"name": "gamma"}}, Exception),
        ({"1": UNIFORM, "2": {"name": "norm", "parameters": {"loc": 1}}}, KeyError),
    ],
)
def test_a_failing_key_keeps_earlier_marks(distribution, error):
    payload, result = frames([1, 2], [5.0, 5.0], "int64")
    with pytest.raises(error):
        loaded(distribution)._check_violations(payload, result)
    assert result["g1"].tolist() == [1, 0]


def test_errors_name_the_missing_column():
    payload, result = frames([1], [5.0], "int64")
    with pytest.raises(KeyError):
        loaded({"1": UNIFORM})._check_violations(payload.drop(columns="t"), result)
    with pytest.raises(KeyError):
        loaded({"1": UNIFORM})._check_violations(payload.drop(columns="s"), result)
    with pytest.raises(KeyError):
        loaded({"1": UNIFORM})._check_violations(payload, result.drop(columns="scoring_id"))


@pytest.mark.parametrize("source_dtype", ["int64", "int32", "uint8", "float64", "float32", "bool", "object", "category"])
@pytest.mark.parametrize("target_dtype", ["float64", "int64", "Float64"])
def test_agrees_with_the_value_by_value_check(source_dtype, target_dtype, plain, both):
    rng = np.random.default_rng(len(source_dtype) * 7 + len(target_dtype))
    n = 500
    codes = rng.integers(0, 4, n)
    if source_dtype == "object":
        sources = pd.Series(np.array(["c0", "c1", "c2", None], dtype=object)[codes])
        keys = ["c0", "c1", "c2", "c9"]
    elif source_dtype == "category":
        sources = pd.Series(codes).astype("category")
        keys = [0, 1, 2, 5]
    elif source_dtype == "bool":
        sources = pd.Series(codes % 2 == 0)
        keys = ["true", "False", True]
    else:
        sources = pd.Series(codes).astype(source_dtype)
        keys = ["0", "1.0", 2, "2", 3.5, "3.5"]
    if target_dtype == "int64":
        targets = pd.Series(rng.integers(-5, 30, n))
    else:
        raw = rng.normal(8, 6, n).round(1)
        raw[rng.random(n) < 0.05] = np.nan
        targets = pd.Series(raw).astype(target_dtype)
    records = [NORM, UNIFORM, {"name": "expon", "parameters": {"loc": 1.0, "scale": 2.5}}, {"name": "beta"}]
    distribution = {k: records[i % len(records)] for i, k in enumerate(keys)}
    payload = pd.DataFrame({"s": sources, "t": targets, "scoring_id": rng.permutation(n)})
    result = pd.DataFrame({"scoring_id": np.arange(n), "g1": 0})
    info, expected, ours, theirs = both(loaded(distribution), plain.grouped, payload, result)
    assert ours.equals(theirs) and info == expected


def test_record_round_trip_and_ignored_second_argument():
    c = loaded({"a": NORM})
    record = c.to_json()
    assert record["content"] is c.content
    for extra in ({}, {"x": 1}, None):
        again = CategoricalNumericDistributionConstraint()
        again.from_json(json.loads(json.dumps(record)), extra)
        assert again.to_json() == record

"""The service constraint base, column statistics, constraint set and manager."""
import json

import numpy as np
import pandas as pd
import pytest

from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType, ConstraintKind, ConstraintName
from service.core.constraints.entity import DataConstraintSet
from service.core.constraints.grouped_shape_rule import CategoricalNumericDistributionConstraint
from service.core.constraints.manager import DataConstraintMgr
from service.core.constraints.pair_frequency_rule import CatCatDistributionConstraint
from service.core.constraints.rule_base import DataConstraint
from service.core.constraints.shape_rule import NumericDistributionConstraint
from service.core.constraints.span_rule import NumericRangeConstraint


# ---------------------------------------------------------------------------
# base


def test_base_fields_loader_and_violation_info():
    c = DataConstraint(ConstraintName.SPAN_RULE, ConstraintKind.SINGLE_COLUMN)
    assert list(vars(c)) == ["name", "id", "kind", "columns", "content", "constraint_learned"]
    for method in ("learn_constraints", "to_json"):
        with pytest.raises(NotImplementedError):
            getattr(c, method)()
    with pytest.raises(NotImplementedError):
        c._check_violations(None, None)
    record = {"name": "other", "id": "i", "kind": "two_column", "columns": ["a"], "content": {"k": 1}}
    c.from_json(record)
    assert c.columns is record["columns"] and c.content is record["content"] and c.id == "i"
    assert c.name is ConstraintName.SPAN_RULE and c.kind is ConstraintKind.SINGLE_COLUMN
    assert c.constraint_learned is True
    params = ["a", [(1, 2)]]
    info = c.get_violation_info("KVXDD9003E", params)
    assert info == {"code": "KVXDD9003E", "parameters": ["a", [(1, 2)]]}
    assert info["parameters"] is not params
    json.dumps(info)


def test_ids_are_stable_and_distinct():
    a, b = NumericRangeConstraint(), NumericDistributionConstraint()
    a.columns = b.columns = ["x"]
    a.generate_id()
    b.generate_id()
    assert a.id == 'span_rule:["x"]' and b.id == 'shape_rule:["x"]'


# ---------------------------------------------------------------------------
# column


def test_column_statistics_and_document():
    data = pd.DataFrame({"c": ["a", "b", "a", None], "n": [1.0, 2.0, 3.0, np.nan]})
    cat = DataColumn("c", ColumnType.CATEGORICAL)
    cat.compute_stats(data)
    assert cat.count == 3 and cat.value_counts.to_dict() == {"a": 2, "b": 1}
    num = DataColumn("n", ColumnType.NUMERIC_CONTINUOUS)
    num.compute_stats(data)
    assert (num.min, num.max, num.mean, num.percentiles) == (1.0, 3.0, 2.0, [1.5, 2.0, 2.5])
    assert all(type(v) is float for v in num.percentiles)
    for column in (cat, num):
        again = DataColumn(None, None)
        again.from_json(json.loads(json.dumps(column.to_json())))
        assert again.to_json() == column.to_json()
    empty = DataColumn("n", ColumnType.NUMERIC_CONTINUOUS)
    empty.compute_stats(pd.DataFrame({"n": [np.nan]}))
    assert empty.skip_learning is True and empty.count == 0


@pytest.mark.parametrize("values, expected", [
    # (min, max, mean, sample standard deviation, quartiles); the spread is not the variance (13)
    ([2.0, np.nan, 4.0, 9.0], (2.0, 9.0, 5.0, 13 ** 0.5, [3.0, 4.0, 6.5])),
    ([2, 4, 9], (2, 9, 5.0, 13 ** 0.5, [3.0, 4.0, 6.5])),
    ([7.0], (7.0, 7.0, 7.0, np.nan, [7.0, 7.0, 7.0])),
])
def test_continuous_statistics(values, expected):
    column = DataColumn("n", ColumnType.NUMERIC_CONTINUOUS)
    column.compute_stats(pd.DataFrame({"n": values}))
    got = (column.min, column.max, column.mean, column.std, column.percentiles)
    np.testing.assert_equal(got[:4], expected[:4])
    assert column.percentiles == expected[4]
    assert [type(v) for v in got[:4]] == [type(v) for v in expected[:4]]
    doc = column.to_json()
    np.testing.assert_equal([doc[k] for k in ("min", "max", "mean", "std")], expected[:4])


# ---------------------------------------------------------------------------
# manager and set


def training(n=3000, seed=4):
    rng = np.random.default_rng(seed)
    colour = rng.choice(["red", "green", "blue"], n, p=[0.5, 0.3, 0.2])
    size = rng.choice([1, 2, 3, 4], n)
    # green never meets size 4
    size[(colour == "green") & (size == 4)] = 1
    return pd.DataFrame({
        "colour": colour,
        "size": size,
        "weight": np.where(colour == "red", rng.normal(50, 5, n), rng.normal(80, 5, n)),
        "score": rng.uniform(0, 1, n),
        "id_text": [f"row{i}" for i in range(n)],
        "label": rng.integers(0, 2, n),
    })


def learn(data, features=("colour", "size", "weight", "score"), categorical=("colour",), **kwargs):
    kwargs.setdefault("enable_two_col_learner", True)
    kwargs.setdefault("categorical_unique_threshold", 0.8)
    kwargs.setdefault("debug", False)
    kwargs.setdefault("user_overrides", [])
    return DataConstraintMgr().learn_constraints(
        data, list(features), None if categorical is None else list(categorical), False, **kwargs)


def kinds(constraint_set):
    return sorted((c.name.value, tuple(c.columns)) for c in constraint_set.constraints.values())


def test_manager_classifies_columns_and_learns_the_four_kinds():
    s = learn(training())
    assert isinstance(s, DataConstraintSet) and len(s) > 0
    types = {name: column.dtype for name, column in s.columns.items()}
    assert types == {"colour": ColumnType.CATEGORICAL, "size": ColumnType.NUMERIC_DISCRETE,
                     "weight": ColumnType.NUMERIC_CONTINUOUS, "score": ColumnType.NUMERIC_CONTINUOUS}
    found = kinds(s)
    for expected in [("span_rule", ("weight",)), ("shape_rule", ("score",)),
                     ("grouped_shape_rule", ("colour", "weight")),
                     ("pair_frequency_rule", ("colour", "size"))]:
        assert expected in found
    assert all(c.constraint_learned for c in s.constraints.values())
    assert s.user_inputs == {"enable_two_col_learner": True, "categorical_unique_threshold": 0.8,
                             "user_overrides": []}


def test_overrides_and_switches():
    data = training()
    no_pairs = learn(data, enable_two_col_learner=False)
    assert {name for name, _ in kinds(no_pairs)} <= {"span_rule", "shape_rule"}
    overrides = [{"constraint_type": "single", "features": ["WEIGHT"], "learn_range_constraint": False},
                 {"constraint_type": "double", "features": [["colour", "size"]],
                  "learn_distribution_constraint": False}]
    s = learn(data, user_overrides=overrides)
    assert ("span_rule", ("weight",)) not in kinds(s)
    assert ("pair_frequency_rule", ("colour", "size")) not in kinds(s)
    assert ("span_rule", ("score",)) in kinds(s)
    too_unique = learn(data, features=["id_text", "score"], categorical=["id_text"])
    assert too_unique.columns["id_text"].skip_learning is True
    assert all("id_text" not in c.columns for c in too_unique.constraints.values())


def test_manager_refuses_bad_input():
    data = training(200)
    with pytest.raises(ValueError, match="between 0 and 1"):
        learn(data, categorical_unique_threshold=1.5)
    with pytest.raises(TypeError):
        DataConstraintMgr().learn_constraints(data, ("score",), None, False)
    with pytest.raises(Exception, match="missing"):
        learn(data, features=["nope"])
    with pytest.raises(Exception, match="no rows"):
        learn(data.head(0))


def test_skipped_columns_say_why_in_their_documents():
    codes = [f"c{i}" for i in range(40)]
    data = pd.DataFrame({"code": codes, "empty": np.nan, "n": np.linspace(0, 1, 40)})
    s = learn(data, features=["code", "empty", "n"], categorical=["code"])
    documents = {doc["name"]: doc for doc in s.to_json()["columns"]}
    assert documents["code"] == {
        "name": "code", "dtype": "categorical", "count": 40, "skip_learning": True,
        "skip_learning_reason": "Column code has 40 distinct values in 40 rows, more than the "
                                "categorical_unique_threshold [0.8] allows.",
        "value_counts": dict.fromkeys(codes, 1)}
    assert documents["empty"] == {
        "name": "empty", "dtype": "numeric_discrete", "count": 0, "skip_learning": True,
        "skip_learning_reason": "The column holds no values.", "value_counts": {}}
    assert (documents["n"]["skip_learning"], documents["n"]["skip_learning_reason"]) == (False, None)
    assert {tuple(c.columns) for c in s.constraints.values()} == {("n",)}


@pytest.mark.parametrize("rows, distinct, dtype", [
    # at most 5 x round(log2(rows)) distinct values make a numeric column discrete
    (1000, 50, ColumnType.NUMERIC_DISCRETE),  # log2 is 9.97
    (1000, 51, ColumnType.NUMERIC_CONTINUOUS),
    (100, 35, ColumnType.NUMERIC_DISCRETE),  # log2 is 6.64, rounded up to 7
    (100, 36, ColumnType.NUMERIC_CONTINUOUS),
])
def test_discrete_limit(rows, distinct, dtype):
    data = pd.DataFrame({"n": np.arange(rows) % distinct * 1.5})
    s = learn(data, features=["n"], categorical=None, enable_two_col_learner=False)
    assert s.columns["n"].dtype is dtype


def test_pairs_take_their_columns_in_name_order_whatever_order_they_are_given_in():
    data = training()
    given = learn(data, features=["weight", "size", "score", "colour"])
    assert given.to_json()["constraints"] == learn(data).to_json()["constraints"]
    pair = given.constraints['pair_frequency_rule:["colour", "size"]']
    assert (pair.src_col_name, pair.trgt_col_name) == ("colour", "size")
    grouped = given.constraints['grouped_shape_rule:["colour", "weight"]']
    assert (grouped.source_column, grouped.target_column) == ("colour", "weight")


@pytest.mark.parametrize("distinct, skipped", [(80, False), (81, True)])
def test_default_unique_threshold(distinct, skipped):
    data = pd.DataFrame({"code": [f"c{i % distinct}" for i in range(100)]})
    s = DataConstraintMgr().learn_constraints(data, ["code"], ["code"], False)
    assert s.columns["code"].skip_learning is skipped
    assert s.user_inputs["categorical_unique_threshold"] == 0.8


@pytest.mark.parametrize("threshold", [1.0, 1, 0.0, -0.5])
def test_unique_threshold_must_lie_strictly_between_0_and_1(threshold):
    with pytest.raises(ValueError, match="^categorical_unique_threshold must be between 0 and 1$"):
        learn(training(200), categorical_unique_threshold=threshold)


def test_boolean_categories_are_spelled_as_json_spells_them():
    rng = np.random.default_rng(7)
    flag = rng.random(1000) < 0.4
    amount = np.where(flag, rng.normal(10, 1, 1000), rng.uniform(0, 5, 1000))
    data = pd.DataFrame({"flag": flag, "amount": amount})
    doc = learn(data, features=["flag", "amount"], categorical=None).to_json()
    flags = next(c for c in doc["columns"] if c["name"] == "flag")
    assert flags["value_counts"] == {"false": int((~flag).sum()), "true": int(flag.sum())}
    [grouped] = [r for r in doc["constraints"] if r["name"] == "grouped_shape_rule"]
    assert sorted(grouped["content"]["distribution"]) == ["false", "true"]

    # read back from JSON text, the keys still select the boolean rows
    again = DataConstraintSet()
    again.from_json(json.loads(json.dumps(doc)))
    payload = pd.DataFrame({"flag": [True, False, True, False], "amount": [10.0, 2.0, 99.0, 99.0],
                            "scoring_id": range(4)})
    result = pd.DataFrame({"scoring_id": range(4), grouped["id"]: 0})
    again.constraints[grouped["id"]]._check_violations(payload, result)
    assert result[grouped["id"]].tolist() == [0, 0, 1, 1]


def test_nothing_learnt_is_false():
    data = pd.DataFrame({"colour": ["a", "b"] * 100})
    s = learn(data, features=["colour"])
    assert not s and s.to_json()["constraints"] == []


def test_set_document_is_json_ready_and_round_trips():
    data = training()
    s = learn(data)
    doc = s.to_json()
    assert list(doc) == ["id", "version", "columns", "constraints", "user_inputs"]
    assert doc["version"] == "0.01_service"
    text = json.dumps(doc, allow_nan=False)
    assert json.loads(text) == doc  # text keys and plain values only
    again = DataConstraintSet()
    again.from_json(json.loads(text))
    assert again.to_json() == doc
    assert {type(c) for c in again.constraints.values()} == {
        NumericRangeConstraint, NumericDistributionConstraint,
        CategoricalNumericDistributionConstraint, CatCatDistributionConstraint}

    # the rebuilt constraints mark the same payload rows
    payload = data.assign(scoring_id=np.arange(len(data)))
    payload.loc[:9, "weight"] = 500.0
    payload.loc[10:19, ["colour", "size"]] = ["green", 4]
    first = pd.DataFrame({"scoring_id": payload["scoring_id"]})
    second = first.copy()
    for cid in s.constraints:
        first[cid] = 0
        second[cid] = 0
        assert s.constraints[cid]._check_violations(payload, first) == \
            again.constraints[cid]._check_violations(payload, second)
    assert first.equals(second)
    assert first['span_rule:["weight"]'].iloc[:10].tolist() == [1] * 10
    assert first['pair_frequency_rule:["colour", "size"]'].iloc[10:20].tolist() == [1] * 10


def test_set_reader_refuses_foreign_documents():
    s = DataConstraintSet()
    before = s.to_json()
    with pytest.raises(Exception, match="not supported"):
        s.from_json({"version": "0.02_batch"})
    with pytest.raises(Exception, match="Unknown constraint"):
        s.from_json({"version": "0.01_service", "constraints": [{"name": "frequency_rule"}]})
    assert s.to_json() == before

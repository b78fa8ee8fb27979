import copy
import json
import warnings
import zlib

import numpy as np
import pandas as pd
import pytest

from quorvel_tandrel_utils.drift.batch.constraints.column import DataColumn
from quorvel_tandrel_utils.drift.batch.constraints.frequency_rule import (
    CategoricalDistributionConstraint,
)
from quorvel_tandrel_utils.drift.batch.util.constants import (
    ColumnType,
    ConstraintKind,
    ConstraintName,
)
from quorvel_tandrel_utils.drift.batch.util.rule_toolkit import get_constraint_id
from reference.checks import check as reference_check


# ---------------------------------------------------------------------------
# helpers
# ---------------------------------------------------------------------------


class UntouchableFrame:
    """Stands in for the Spark training frame: learning must never look at it."""

    def __getattr__(self, name):
        raise AssertionError(f"training frame was touched ({name})")


def stats_column(categories, counts=None, name="x"):
    column = DataColumn(name, ColumnType.CATEGORICAL)
    if counts is None:
        counts = list(range(len(categories), 0, -1))
    column.value_counts = pd.Series(
        counts, index=pd.Index(categories, dtype=object), name="frequency", dtype="int64"
    )
    return column


def loaded(keys, column="x", ctr_id="cid"):
    """A constraint read from a record, so keys of any type can be stored."""
    constraint = CategoricalDistributionConstraint()
    constraint.from_json({
        "name": "frequency_rule",
        "id": ctr_id,
        "kind": "single_column",
        "columns": [column],
        "content": {"frequency_distribution": {key: 1 for key in keys}},
    })
    return constraint


def zeros(constraint, index):
    return pd.DataFrame({constraint.id: np.zeros(len(index), dtype=int)}, index=index)


def run_check(constraint, payload, result_df):
    with warnings.catch_warnings():
        warnings.simplefilter("error", FutureWarning)
        assert constraint.check_violations(payload, result_df) is None
    return result_df[constraint.id].tolist()


# ---------------------------------------------------------------------------
# learning
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "categories, keys",
    [
        ([1, 2, 10], ["1", "2", "10"]),
        ([np.int64(-3), np.int64(7)], ["-3", "7"]),
        ([1.0, 2.5, -0.0], ["1.0", "2.5", "-0.0"]),
        ([False, True], ["False", "True"]),
        (["", "a", "é", "01"], ["", "a", "é", "01"]),
        # the order of the statistics is kept as given, not re-sorted
        (["b", "a"], ["b", "a"]),
    ],
)
def test_learning_stores_text_keys_with_plain_counts(categories, keys):
    column = stats_column(categories, name="colour")
    constraint = CategoricalDistributionConstraint()

    assert constraint.learn_constraints(column=column, training_data=UntouchableFrame()) is None

    distribution = constraint.content["frequency_distribution"]
    assert list(distribution) == keys
    assert list(distribution.values()) == column.value_counts.tolist()
    assert all(type(k) is str for k in distribution)
    assert all(type(v) is int for v in distribution.values())
    assert constraint.columns == ["colour"]
    assert constraint.id == get_constraint_id(
        constraint_name=ConstraintName.FREQUENCY_RULE, columns=["colour"])
    assert constraint.constraint_learned is True
    assert constraint.name is ConstraintName.FREQUENCY_RULE
    assert constraint.kind is ConstraintKind.SINGLE_COLUMN


def test_categories_with_equal_keys_keep_first_place_and_last_count():
    column = stats_column([1, "a", "1"], counts=[5, 2, 7])
    constraint = CategoricalDistributionConstraint()
    constraint.learn_constraints(column, None)
    assert list(constraint.content["frequency_distribution"].items()) == [("1", 7), ("a", 2)]


def test_relearning_replaces_columns_id_and_distribution_but_keeps_other_content():
    constraint = CategoricalDistributionConstraint()
    constraint.learn_constraints(stats_column(["a", "b"], name="first"), None)
    constraint.content["note"] = "kept"
    constraint.learn_constraints(stats_column(["z"], counts=[4], name="second"), None)
    assert constraint.columns == ["second"]
    assert constraint.id == get_constraint_id(
        constraint_name=ConstraintName.FREQUENCY_RULE, columns=["second"])
    assert constraint.content == {"frequency_distribution": {"z": 4}, "note": "kept"}


def test_column_without_statistics_fails_after_identity_is_set():
    constraint = CategoricalDistributionConstraint()
    with pytest.raises(AttributeError):
        constraint.learn_constraints(DataColumn("x", ColumnType.CATEGORICAL), None)
    assert constraint.columns == ["x"]
    assert constraint.id is not None
    assert constraint.constraint_learned is True
    assert "frequency_distribution" not in constraint.content


def test_empty_statistics_learn_an_empty_distribution_that_marks_every_row():
    constraint = CategoricalDistributionConstraint()
    constraint.learn_constraints(stats_column([], counts=[]), None)
    assert constraint.constraint_learned is True
    assert constraint.content == {"frequency_distribution": {}}

    payload = pd.DataFrame({"x": ["a", None, ""]})
    assert run_check(constraint, payload, zeros(constraint, payload.index)) == [1, 1, 1]
    # with no valued row at all the check is skipped and the zeros stay
    payload = pd.DataFrame({"x": [None, None]})
    assert run_check(constraint, payload, zeros(constraint, payload.index)) == [0, 0]


# ---------------------------------------------------------------------------
# checking: pinned outcomes
# ---------------------------------------------------------------------------


def test_unseen_and_missing_values_are_marked():
    constraint = CategoricalDistributionConstraint()
    constraint.learn_constraints(stats_column(["a", "b"]), None)
    payload = pd.DataFrame({"x": ["a", "c", None, "b"], "other": [np.nan] * 4})
    result = zeros(constraint, payload.index)
    assert run_check(constraint, payload, result) == [0, 1, 1, 0]
    assert result[constraint.id].dtype.kind == "i"


@pytest.mark.parametrize(
    "values, dtype, keys, expected",
    [
        ([1, 2], "int64", ["1"], [0, 1]),
        ([1.0, 2.0], "float64", ["1"], [1, 1]),
        ([1.0, 2.0], "float64", ["1.0"], [0, 1]),
        # an integer column stored as floating because of a gap renders "1.0"
        ([1, None], "float64", ["1"], [1, 1]),
        (["1", 1, 1.0, True], object, ["1"], [0, 0, 1, 1]),
        ([True, False], "bool", ["True"], [0, 1]),
        ([True, False], "bool", ["1"], [1, 1]),
        ([-0.0, 0.0], "float64", ["-0"], [1, 1]),
        ([-0.0, 0.0], "float64", ["-0.0"], [0, 1]),
        ([1, 10], "int64", ["01"], [1, 1]),
        ([-128, 127], "int8", ["-128"], [0, 1]),
        ([2**64 - 1, 0], "uint64", ["18446744073709551615"], [0, 1]),
        (["", "a"], object, ["a"], [1, 0]),
        (["", "a"], object, [""], [0, 1]),
        ([" a", "A", "a ", "a"], object, ["a"], [1, 1, 1, 0]),
        (["é", "e"], object, ["é"], [0, 1]),
        # an embedded NUL is part of the text, not its end
        (["a\x00b", "a"], object, ["a"], [1, 0]),
        (["a\x00b", "a"], object, ["a\x00b"], [0, 1]),
        (["\ud800", "a"], object, ["\ud800"], [0, 1]),
        ([np.str_("a"), np.str_("b")], object, ["a"], [0, 1]),
        # stored keys are turned into text at every check
        ([3, 4], "int64", [3], [0, 1]),
        (["None", "x"], object, [None], [0, 1]),
    ],
)
def test_membership_is_exact_text_equality(values, dtype, keys, expected):
    constraint = loaded(keys)
    payload = pd.DataFrame({"x": pd.Series(values, dtype=dtype)})
    assert run_check(constraint, payload, zeros(constraint, payload.index)) == expected


def test_marks_follow_row_labels_not_positions():
    constraint = loaded(["a"])
    payload = pd.DataFrame({"x": ["a", "b", None, "a"]}, index=[30, 10, 20, 40])
    result = pd.DataFrame(
        {constraint.id: [1, 1, 1, 1, 1], "other": [7, 7, 7, 7, 7]},
        index=[10, 20, 30, 99, 40],
    )
    assert run_check(constraint, payload, result) == [1, 1, 0, 1, 0]
    # earlier marks are replaced, not combined, and other columns are left alone
    assert result["other"].tolist() == [7] * 5
    assert run_check(constraint, payload, result) == [1, 1, 0, 1, 0]


def test_result_frame_with_no_shared_labels_is_fully_marked():
    constraint = loaded(["a"])
    payload = pd.DataFrame({"x": ["a", "a"]}, index=["p", "q"])
    result = zeros(constraint, pd.Index(["r", "s", "t"]))
    assert run_check(constraint, payload, result) == [1, 1, 1]


def test_missing_result_column_is_added():
    constraint = loaded(["a"])
    payload = pd.DataFrame({"x": ["a", "b"]})
    result = pd.DataFrame({"other": [5, 5]})
    constraint.check_violations(payload, result)
    assert list(result.columns) == ["other", constraint.id]
    assert result[constraint.id].tolist() == [0, 1]


@pytest.mark.parametrize(
    "payload",
    [
        pd.DataFrame({"x": pd.Series([], dtype=object)}),
        pd.DataFrame({"x": [None, np.nan, pd.NaT]}, dtype=object),
        pd.DataFrame({"x": pd.Series([pd.NA, pd.NA], dtype="string")}),
    ],
    ids=["empty", "all-missing-object", "all-missing-string"],
)
def test_payload_without_any_value_keeps_the_zeros(payload):
    constraint = loaded(["a"])
    result = zeros(constraint, payload.index)
    assert run_check(constraint, payload, result) == [0] * len(payload)
    assert result[constraint.id].dtype.kind == "i"


def test_payload_without_the_column_fails_before_writing():
    constraint = loaded(["a"])
    result = zeros(constraint, pd.RangeIndex(2))
    with pytest.raises(KeyError):
        constraint.check_violations(pd.DataFrame({"y": ["a", "b"]}), result)
    assert result[constraint.id].tolist() == [0, 0]


@pytest.mark.parametrize(
    "content, error",
    [({}, KeyError), ({"other": 1}, KeyError), (None, TypeError)],
)
def test_check_without_distribution_fails_before_writing(content, error):
    constraint = CategoricalDistributionConstraint()
    constraint.from_json({"id": "cid", "kind": "single_column", "columns": ["x"], "content": content})
    result = pd.DataFrame({"cid": [0, 0]})
    with pytest.raises(error) as raised:
        constraint.check_violations(pd.DataFrame({"x": ["a", "b"]}), result)
    if error is KeyError:
        assert raised.value.args == ("frequency_distribution",)
    assert result["cid"].tolist() == [0, 0]


# ---------------------------------------------------------------------------
# checking: agreement with the plain pandas rendering on random payloads
# ---------------------------------------------------------------------------

TEXTS = ["a", "b", "1", "1.0", "01", "-0", "", "True", "é", "日本", " a", "A",
         "a\x00b", "\ud800", "None", "nan"]
KEY_POOL = ["1", "1.0", "True", "False", "-0", "-0.0", "0", "01", "", "é", "日本", "a",
            "a\x00b", "\ud800", "None", "nan", "255", "-128", "127", "18446744073709551615",
            "1e+20", "2.5", "0.1", "2020-01-01", 3, 2.5, True]
MIXED = [1, "1", 1.0, 2.5, "a", True, -0.0, None, np.nan, np.str_("a"), "", 10**20]


def _pick(rng, pool, n):
    return [pool[i] for i in rng.integers(len(pool), size=n)]


def _with_gaps(rng, values):
    return [None if rng.random() < 0.2 else v for v in values]


COLUMN_KINDS = {
    "int64": lambda rng, n: pd.Series(rng.integers(-3, 12, n), dtype="int64"),
    "int32": lambda rng, n: pd.Series(rng.integers(-3, 3, n), dtype="int32"),
    "int16": lambda rng, n: pd.Series(rng.integers(-3, 3, n), dtype="int16"),
    "int8": lambda rng, n: pd.Series(rng.choice([-128, -1, 0, 1, 10, 127], n), dtype="int8"),
    "uint8": lambda rng, n: pd.Series(rng.choice([0, 1, 10, 255], n), dtype="uint8"),
    "uint16": lambda rng, n: pd.Series(rng.choice([0, 1, 65535], n), dtype="uint16"),
    "uint32": lambda rng, n: pd.Series(rng.choice([0, 1, 2**32 - 1], n), dtype="uint32"),
    "uint64": lambda rng, n: pd.Series(
        rng.choice(np.array([0, 1, 10, 2**63, 2**64 - 1], dtype=np.uint64), n)),
    "bool": lambda rng, n: pd.Series(rng.random(n) < 0.5),
    "str": lambda rng, n: pd.Series(_pick(rng, TEXTS, n), dtype=object),
    "str-with-gaps": lambda rng, n: pd.Series(_with_gaps(rng, _pick(rng, TEXTS, n)), dtype=object),
    "mixed-object": lambda rng, n: pd.Series(_pick(rng, MIXED, n), dtype=object),
    "float64": lambda rng, n: pd.Series(rng.choice([1.0, -0.0, 0.0, 2.5, 1e20, 0.1, 3.0], n)),
    "float32": lambda rng, n: pd.Series(rng.choice([1.0, 0.1, 2.5, -0.0], n), dtype="float32"),
    "float-with-nan": lambda rng, n: pd.Series(rng.choice([1.0, 2.0, np.nan], n)),
    "Int64": lambda rng, n: pd.Series(_with_gaps(rng, rng.integers(-2, 4, n).tolist()), dtype="Int64"),
    "string": lambda rng, n: pd.Series(_with_gaps(rng, _pick(rng, TEXTS, n)), dtype="string"),
    "category": lambda rng, n: pd.Series(_with_gaps(rng, _pick(rng, TEXTS[:6], n)), dtype="category"),
    "datetime": lambda rng, n: pd.Series(_with_gaps(rng, _pick(
        rng, [pd.Timestamp("2020-01-01"), pd.Timestamp("2021-06-30 12:00")], n)), dtype="datetime64[ns]"),
}

INDEX_KINDS = ["default", "shuffled", "string"]


def random_case(kind, index_kind, n=40):
    rng = np.random.default_rng(zlib.crc32(f"{kind}/{index_kind}".encode()))
    values = COLUMN_KINDS[kind](rng, n)
    payload = pd.DataFrame({"x": values, "noise": np.where(rng.random(n) < 0.3, np.nan, 1.0)})
    if index_kind == "shuffled":
        payload.index = rng.permutation(n) + 100
        result_index = payload.index.sort_values()
    elif index_kind == "string":
        payload.index = [f"row{i}" for i in rng.permutation(n)]
        result_index = payload.index
    else:
        result_index = payload.index
    return rng, payload, result_index


@pytest.mark.parametrize("index_kind", INDEX_KINDS)
@pytest.mark.parametrize("kind", list(COLUMN_KINDS))
def test_check_agrees_with_pandas_rendering(kind, index_kind):
    rng, payload, result_index = random_case(kind, index_kind)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        texts = payload["x"].dropna().astype(str).unique().tolist()
    for _ in range(6):
        keys = _pick(rng, KEY_POOL, int(rng.integers(0, 6))) + _pick(rng, texts, int(rng.integers(0, 3)))
        constraint = loaded(keys)
        actual = zeros(constraint, result_index)
        expected = zeros(constraint, result_index)
        run_check(constraint, payload, actual)
        reference_check(constraint, payload, expected)
        pd.testing.assert_frame_equal(actual, expected)


def strided_payload(layout, dtype):
    values = np.arange(24) % 5
    if dtype is object:
        values = values.astype(str).astype(object)
    else:
        values = values.astype(dtype)
    if layout == "shared-block":
        # both columns live in one 2-D block, so each column is a strided view
        return pd.DataFrame(values.reshape(12, 2), columns=["x", "y"])
    return pd.DataFrame({"x": values[::-1], "y": values}, copy=False)


@pytest.mark.parametrize("dtype", ["int64", "uint8", "bool", "float64", object])
@pytest.mark.parametrize("layout", ["shared-block", "reversed"])
def test_columns_that_are_strided_views_are_read_correctly(layout, dtype):
    payload = strided_payload(layout, dtype)
    constraint = loaded(["1", "3", "True", "0.0"])
    actual = zeros(constraint, payload.index)
    expected = zeros(constraint, payload.index)
    run_check(constraint, payload, actual)
    reference_check(constraint, payload, expected)
    pd.testing.assert_frame_equal(actual, expected)


# ---------------------------------------------------------------------------
# records
# ---------------------------------------------------------------------------


def test_record_round_trip_restores_an_equal_constraint():
    original = CategoricalDistributionConstraint()
    original.learn_constraints(stats_column([1, 2, 10], counts=[4, 5, 6], name="grade"), None)
    record = original.to_json()

    assert list(record) == ["name", "id", "kind", "columns", "content"]
    assert record == {
        "name": "frequency_rule",
        "id": original.id,
        "kind": "single_column",
        "columns": ["grade"],
        "content": {"frequency_distribution": {"1": 4, "2": 5, "10": 6}},
    }
    assert record["columns"] is original.columns and record["content"] is original.content

    text_record = json.loads(json.dumps(record))
    restored = CategoricalDistributionConstraint()
    restored.from_json(text_record)
    assert restored.to_json() == record
    assert restored.kind is ConstraintKind.SINGLE_COLUMN
    assert restored.name is ConstraintName.FREQUENCY_RULE
    assert restored.constraint_learned is True
    assert restored.columns is text_record["columns"] and restored.content is text_record["content"]

    payload = pd.DataFrame({"grade": pd.Series([1, 3, 10, None], dtype="Int64")})
    assert (run_check(restored, payload, zeros(restored, payload.index))
            == run_check(original, payload, zeros(original, payload.index))
            == [0, 1, 0, 1])


def test_record_name_is_ignored_when_read():
    record = copy.deepcopy(loaded(["a"]).to_json())
    record["name"] = "span_rule"
    restored = CategoricalDistributionConstraint()
    restored.from_json(record)
    assert restored.name is ConstraintName.FREQUENCY_RULE


def test_never_learnt_record_shape():
    constraint = CategoricalDistributionConstraint()
    assert constraint.to_json() == {
        "name": "frequency_rule",
        "id": None,
        "kind": "single_column",
        "columns": [],
        "content": {},
    }
    assert constraint.constraint_learned is False

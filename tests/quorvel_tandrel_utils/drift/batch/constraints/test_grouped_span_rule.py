import json
import warnings
import zlib
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

from quorvel_tandrel_utils.drift.batch.constraints import grouped_span_rule
from quorvel_tandrel_utils.drift.batch.constraints.column import DataColumn
from quorvel_tandrel_utils.drift.batch.constraints.grouped_span_rule import (
    CategoricalNumericRangeConstraint,
)
from quorvel_tandrel_utils.drift.batch.util.constants import (
    ColumnType,
    ConstraintKind,
    ConstraintName,
)
from quorvel_tandrel_utils.drift.batch.util.rule_toolkit import get_constraint_id
from reference import checks

NAN = float("nan")
INF = float("inf")


# ---------------------------------------------------------------------------
# helpers
# ---------------------------------------------------------------------------


class FrameTouched(Exception):
    pass


class UntouchableFrame:
    """Stands in for the Spark training frame when no job may run."""

    def __getattr__(self, name):
        raise FrameTouched(name)

    def __getitem__(self, name):
        raise FrameTouched(name)


def source_stats(counts, count=None, name="s", dtype=ColumnType.CATEGORICAL):
    column = DataColumn(name, dtype)
    column.value_counts = pd.Series(
        list(counts.values()), index=pd.Index(list(counts), dtype=object),
        name="frequency", dtype="int64")
    column.count = sum(counts.values()) if count is None else count
    return column


def target_stats(splits, name="t", is_integer=False, tails=False):
    column = DataColumn(name, ColumnType.NUMERIC_CONTINUOUS)
    column.splits = list(splits)
    column.is_integer = is_integer
    column.is_tails_discarded = tails
    return column


def bucket_of(value, splits):
    """Interval index the way Spark ML's Bucketizer numbers it."""
    if value is None:
        return None
    index = int(np.searchsorted(splits, value, side="right")) - 1
    return float(min(index, len(splits) - 2))


def training_frame(spark, rows, splits, source_type, target_type):
    data = [(s, t, bucket_of(t, splits)) for s, t in rows]
    return spark.createDataFrame(data, f"s {source_type}, t {target_type}, t_buckets double")


def loaded(ranges, ctr_id="rid"):
    constraint = CategoricalNumericRangeConstraint()
    constraint.from_json({
        "name": "grouped_span_rule",
        "id": ctr_id,
        "kind": "two_column",
        "columns": ["s", "t"],
        "content": {"source_column": "s", "target_column": "t", "ranges": ranges},
    })
    return constraint


def span(lo, hi, count=1):
    return {"min": lo, "max": hi, "count": count}


def zeros(constraint, index):
    return pd.DataFrame({constraint.id: np.zeros(len(index), dtype=int)}, index=index)


def reference_check(constraint, payload, result_df):
    # the limits are looked up at call time, so a test that replaces the module's own reaches both
    checks.check(constraint, payload, result_df, lambda c, p, r: checks.grouped_span_step(
        c, p, r, limits=grouped_span_rule.get_limits_with_buffer))


def run_check(constraint, payload, result_df):
    with warnings.catch_warnings():
        warnings.simplefilter("error", FutureWarning)
        assert constraint.check_violations(payload, result_df) is None
    return result_df[constraint.id].tolist()


# ---------------------------------------------------------------------------
# construction and category selection (no Spark job)
# ---------------------------------------------------------------------------


def test_never_learnt_constraint_and_its_record():
    constraint = CategoricalNumericRangeConstraint()
    assert (constraint.source_column, constraint.target_column) == (None, None)
    assert (constraint.id, constraint.columns, constraint.content) == (None, [], {})
    assert constraint.constraint_learned is False
    assert constraint.to_json() == {
        "name": "grouped_span_rule",
        "id": None,
        "kind": "two_column",
        "columns": [None, None],
        "content": {},
    }


def test_no_frequent_category_runs_no_job_and_learns_nothing():
    # every category holds 1 of 100 rows, below the 2 % share
    counts = {f"c{i:03d}": 1 for i in range(100)}
    constraint = CategoricalNumericRangeConstraint()
    constraint.learn_constraints(
        source_stats(counts, name="city"), target_stats([0.0, 1.0], name="temp"),
        UntouchableFrame(), None)
    assert constraint.constraint_learned is False
    assert constraint.columns == ["city", "temp"]
    assert constraint.id == get_constraint_id(
        constraint_name=ConstraintName.CAT_NUM_RANGE_CONSTRAINT, columns=["city", "temp"])
    assert constraint.content == {"source_column": "city", "target_column": "temp"}
    assert (constraint.source_column, constraint.target_column) == ("city", "temp")


@pytest.mark.parametrize(
    "counts, total, needs_job",
    [
        ({"a": 2, "b": 98}, None, True),      # 98 qualifies
        ({"a": 2}, 100, True),                # exactly 2 % qualifies
        ({"a": 1}, 51, False),                # 1 < 1.02
        ({"a": 1}, 50, True),                 # up to 50 rows any seen category qualifies
    ],
)
def test_category_share_decides_whether_the_job_runs(counts, total, needs_job):
    constraint = CategoricalNumericRangeConstraint()
    learn = lambda: constraint.learn_constraints(  # noqa: E731
        source_column=source_stats(counts, count=total), target_column=target_stats([0.0, 1.0]),
        training_data=UntouchableFrame(), total_rows=12345)
    if needs_job:
        with pytest.raises(FrameTouched):
            learn()
    else:
        learn()
    # a failed or skipped learning leaves the names set and nothing learnt
    assert constraint.constraint_learned is False
    assert constraint.content == {"source_column": "s", "target_column": "t"}


# ---------------------------------------------------------------------------
# learning with Spark
# ---------------------------------------------------------------------------

SPLITS_360 = [0.0, 60.0, 120.0, 180.0, 240.0, 300.0, 360.0]


@pytest.fixture(scope="module")
def worked_example(spark):
    rows = (
        # category 10: intervals 0, 1 and 5 (360 itself falls into the last one)
        [(10, 10.0), (10, 70.0), (10, 330.0), (10, 360.0)]
        # category 9: 300 rows in one interval and a single stray row far below,
        # too few (under 0.5 %) to keep its own range
        + [(9, 200.0)] * 300 + [(9, 5.0)]
        # category 2 qualifies but never has a target value
        + [(2, None), (2, None)]
        # category 3 is below the share although it has rows
        + [(3, 100.0)]
        # rows without a source value never count
        + [(None, 100.0), (None, None)]
    )
    frame = training_frame(spark, rows, SPLITS_360, "long", "double")
    constraint = CategoricalNumericRangeConstraint()
    constraint.learn_constraints(
        source_stats({2: 40, 3: 1, 9: 40, 10: 40}, name="s", dtype=ColumnType.NUMERIC_DISCRETE),
        target_stats(SPLITS_360),
        frame,
        None,
    )
    return constraint


@pytest.mark.spark
def test_learning_groups_intervals_into_ranges_per_category(worked_example):
    constraint = worked_example
    assert constraint.constraint_learned is True
    assert constraint.columns == ["s", "t"]
    assert (constraint.source_column, constraint.target_column) == ("s", "t")
    assert constraint.id == get_constraint_id(
        constraint_name=ConstraintName.CAT_NUM_RANGE_CONSTRAINT, columns=["s", "t"])
    ranges = constraint.content["ranges"]
    # ascending source value: 9 before 10 although "10" sorts before "9" as text
    assert list(ranges) == ["9", "10"]
    assert ranges["10"] == [span(0.0, 120.0, 2), span(300.0, 360.0, 2)]
    assert ranges["9"] == [span(180.0, 240.0, 300)]
    assert all(type(r[k]) is float for r in ranges["10"] for k in ("min", "max"))
    assert all(type(r["count"]) is int for records in ranges.values() for r in records)
    assert list(constraint.content) == ["source_column", "target_column", "ranges"]


@pytest.mark.spark
def test_learnt_constraint_checks_against_widened_ranges(worked_example):
    payload = pd.DataFrame({
        # widened: [-6, 126] and [297, 363] for 10; [177, 243] for 9
        "s": pd.Series([10, 10, 10, 10, 10, 10, 9, 9, 2, 3, 11], dtype="int64"),
        "t": [-6.0, 126.0, 126.5, 200.0, 297.0, 363.5, 5.0, 243.0, 1e9, 1e9, 1e9],
    })
    result = zeros(worked_example, payload.index)
    assert run_check(worked_example, payload, result) == [0, 0, 1, 1, 0, 1, 1, 0, 0, 0, 0]


@pytest.mark.spark
def test_discarded_tails_drop_outer_intervals_and_renumber(spark):
    splits = [-50.0, 0.0, 60.0, 120.0, 180.0, 500.0]
    rows = (
        [("m", -10.0), ("m", 10.0), ("m", 150.0), ("m", 400.0)]
        + [("t", -20.0), ("t", 499.0), ("t", 500.0)]   # only in the tails
    )
    constraint = CategoricalNumericRangeConstraint()
    constraint.learn_constraints(
        source_stats({"m": 4, "t": 3}), target_stats(splits, tails=True),
        training_frame(spark, rows, splits, "string", "double"), 7)
    assert constraint.constraint_learned is True
    # remaining intervals 0-60, 60-120, 120-180: span 180, so a gap of 60 keeps them apart
    assert constraint.content["ranges"] == {"m": [span(0.0, 60.0, 1), span(120.0, 180.0, 1)]}


@pytest.mark.spark
def test_integer_target_gives_whole_bounds_and_a_rounded_merge_gap(spark):
    splits = [0, 5, 8, 25]
    rows = [("a", 1), ("a", 10), ("b", 6), ("b", 7), ("c", None)]
    constraint = CategoricalNumericRangeConstraint()
    constraint.learn_constraints(
        source_stats({"a": 2, "b": 2, "c": 1}), target_stats(splits, is_integer=True),
        training_frame(spark, rows, splits, "string", "long"), None)
    ranges = constraint.content["ranges"]
    # for "a" the gap 5..8 is 3 and a tenth of the span 25 rounds up to 3, so they join
    assert ranges == {"a": [span(0, 25, 2)], "b": [span(5, 8, 2)]}
    assert all(type(r[k]) is int for records in ranges.values() for r in records
               for k in ("min", "max", "count"))


@pytest.mark.spark
def test_categories_without_grouped_rows_learn_an_empty_table(spark):
    splits = [0.0, 1.0, 2.0, 3.0]
    rows = [("a", None), ("b", 0.5), ("b", 2.5)]
    constraint = CategoricalNumericRangeConstraint()
    constraint.learn_constraints(
        source_stats({"a": 1, "b": 2}), target_stats(splits, tails=True),
        training_frame(spark, rows, splits, "string", "double"), None)
    assert constraint.constraint_learned is True
    assert constraint.content["ranges"] == {}
    payload = pd.DataFrame({"s": ["a", "b"], "t": [1e9, -1e9]})
    assert run_check(constraint, payload, zeros(constraint, payload.index)) == [0, 0]


# ---------------------------------------------------------------------------
# checking: pinned outcomes
# ---------------------------------------------------------------------------

# "a": widened [-0.5, 10.5] and [49.5, 60.5]; "3": widened [-1, 21]
TABLE = {"a": [span(0.0, 10.0), span(50.0, 60.0)], "3": [span(0, 20)]}


@pytest.mark.parametrize(
    "source, target, expected",
    [
        (["a"] * 8, [5.0, -0.5, 10.5, 30.0, 49.5, 60.5, -0.51, 60.51], [0, 0, 0, 1, 0, 0, 1, 1]),
        # a category that was not learnt is never marked
        (["z", "A", " a", ""], [1e9] * 4, [0, 0, 0, 0]),
        (pd.Series([3, 3, 3], dtype="int64"), [21, 22, -2], [0, 1, 1]),
        (pd.Series([3, 3], dtype="int64"), pd.Series([22, 0], dtype="uint8"), [1, 0]),
        # 3.0 reads "3.0" and matches no key
        ([3.0, 3.0], [22, -2], [0, 0]),
        (["3", 3, 3.0], [99, 99, 99], [1, 1, 0]),
        (["a", "a"], pd.Series([11, 30], dtype="Int64"), [1, 1]),
    ],
)
def test_rows_outside_every_widened_range_of_their_category_are_marked(source, target, expected):
    constraint = loaded(TABLE)
    payload = pd.DataFrame({"s": source, "t": target})
    assert run_check(constraint, payload, zeros(constraint, payload.index)) == expected


def test_nan_limits_contain_nothing_and_empty_lists_mark_everything():
    constraint = loaded({"a": [span(NAN, 10.0)], "b": []})
    payload = pd.DataFrame({"s": ["a", "b", "c"], "t": [5.0, 5.0, 5.0]})
    assert run_check(constraint, payload, zeros(constraint, payload.index)) == [1, 1, 0]


def test_marks_are_combined_by_row_label():
    constraint = loaded(TABLE)
    payload = pd.DataFrame(
        {"s": ["a", "a", None, "a", "a"], "t": [30.0, 5.0, 30.0, np.nan, 30.0]},
        index=[30, 10, 20, 40, 77],
    )
    result = pd.DataFrame(
        {constraint.id: [0, 1, 0, 0, 1], "other": [7] * 5},
        index=[10, 20, 30, 40, 99],
    )
    # label 10: inside; 20 and 40: a value is missing; 30: outside; 99: not in the payload,
    # keeps its earlier 1; label 77 has no result row and is ignored
    assert run_check(constraint, payload, result) == [0, 1, 1, 0, 1]
    assert result["other"].tolist() == [7] * 5
    # an earlier mark is kept, not replaced
    result.loc[10, constraint.id] = 1
    assert run_check(constraint, payload, result) == [1, 1, 1, 0, 1]


@pytest.mark.parametrize(
    "payload",
    [
        pd.DataFrame({"s": pd.Series([], dtype=object), "t": pd.Series([], dtype=float)}),
        pd.DataFrame({"s": ["a", None], "t": [np.nan, 30.0]}),
    ],
    ids=["empty", "no-complete-row"],
)
def test_payload_without_complete_rows_keeps_the_zeros(payload):
    constraint = loaded(TABLE)
    result = zeros(constraint, payload.index)
    assert run_check(constraint, payload, result) == [0] * len(payload)
    assert result[constraint.id].dtype.kind == "i"


# ---------------------------------------------------------------------------
# checking: agreement with the plain pandas rendering on random payloads
# ---------------------------------------------------------------------------

TEXTS = ["a", "b", "1", "1.0", "01", "-0", "", "True", "é", "日本", " a", "a\x00b", "\ud800"]
MIXED = [1, "1", 1.0, 2.5, "a", True, -0.0, None, np.nan, np.str_("a"), ""]
KEY_POOL = ["1", "1.0", "True", "False", "-0", "-0.0", "0", "01", "", "é", "a", "a\x00b",
            "\ud800", "None", "255", "-128", "18446744073709551615", "2.5", 3]


def _pick(rng, pool, n):
    return [pool[i] for i in rng.integers(len(pool), size=n)]


def _with_gaps(rng, values):
    return [None if rng.random() < 0.15 else v for v in values]


SOURCE_KINDS = {
    "int64": lambda rng, n: pd.Series(rng.integers(-2, 4, n), dtype="int64"),
    "int32": lambda rng, n: pd.Series(rng.integers(-2, 4, n), dtype="int32"),
    "int8": lambda rng, n: pd.Series(rng.choice([-128, 0, 1, 127], n), dtype="int8"),
    "uint8": lambda rng, n: pd.Series(rng.choice([0, 1, 255], n), dtype="uint8"),
    "uint64": lambda rng, n: pd.Series(rng.choice(np.array([0, 1, 2**64 - 1], dtype=np.uint64), n)),
    "bool": lambda rng, n: pd.Series(rng.random(n) < 0.5),
    "str": lambda rng, n: pd.Series(_with_gaps(rng, _pick(rng, TEXTS, n)), dtype=object),
    "mixed-object": lambda rng, n: pd.Series(_pick(rng, MIXED, n), dtype=object),
    "float64": lambda rng, n: pd.Series(rng.choice([1.0, -0.0, 2.5, np.nan], n)),
    "float32": lambda rng, n: pd.Series(rng.choice([1.0, 2.5, -0.0], n), dtype="float32"),
    "Int64": lambda rng, n: pd.Series(_with_gaps(rng, rng.integers(-1, 3, n).tolist()), dtype="Int64"),
    "string": lambda rng, n: pd.Series(_with_gaps(rng, _pick(rng, TEXTS, n)), dtype="string"),
}

BIG = [2**53, 2**53 + 1, 2**62, 2**63 - 1]

TARGET_KINDS = {
    "float64": lambda rng, n, edges: pd.Series(
        _with_gaps(rng, _pick(rng, edges + [-1e300, 1e300, -0.0, 0.5], n)), dtype="float64"),
    "float32": lambda rng, n, edges: pd.Series(_pick(rng, edges + [0.1, 2.5], n), dtype="float32"),
    "int64": lambda rng, n, edges: pd.Series(
        _pick(rng, [int(e) for e in edges if abs(e) < 2**62] + BIG + [-(2**63)], n), dtype="int64"),
    "int8": lambda rng, n, edges: pd.Series(
        _pick(rng, [int(e) for e in edges if -128 <= e <= 127] + [-128, 127], n), dtype="int8"),
    "uint8": lambda rng, n, edges: pd.Series(
        _pick(rng, [int(e) for e in edges if 0 <= e <= 255] + [255], n), dtype="uint8"),
    "uint64": lambda rng, n, edges: pd.Series(
        np.array(_pick(rng, [int(e) for e in edges if 0 <= e < 2**62] + BIG + [2**64 - 1], n),
                 dtype=np.uint64)),
    "Int64": lambda rng, n, edges: pd.Series(
        _with_gaps(rng, _pick(rng, [int(e) for e in edges if abs(e) < 2**62], n)), dtype="Int64"),
}


def random_records(rng):
    """Range records whose widened limits are whole numbers, plus a few awkward ones."""
    records = []
    for _ in range(int(rng.integers(0, 4))):
        roll = rng.random()
        if roll < 0.1:
            records.append(span(NAN, float(rng.integers(0, 20))))
        elif roll < 0.15:
            records.append(span(-INF, 5.0))
        elif roll < 0.2:
            records.append(span(2.0**53, 2.0**53))
        else:
            lo = int(rng.integers(-30, 30))
            width = 20 * int(rng.integers(0, 3))
            lo_value, hi_value = (lo, lo + width) if rng.random() < 0.5 else (float(lo), float(lo + width))
            records.append(span(lo_value, hi_value))
    return records


def edges_of(ranges):
    edges = []
    for records in ranges.values():
        for record in records:
            for limit in grouped_span_rule.get_limits_with_buffer(record["min"], record["max"]):
                if np.isfinite(limit):
                    edges += [limit - 1, limit, limit + 1]
    return edges or [0.0]


INDEX_KINDS = ["default", "shuffled", "string"]


@pytest.mark.parametrize("index_kind", INDEX_KINDS)
@pytest.mark.parametrize("target_kind", list(TARGET_KINDS))
@pytest.mark.parametrize("source_kind", list(SOURCE_KINDS))
def test_check_agrees_with_pandas_rendering(source_kind, target_kind, index_kind):
    rng = np.random.default_rng(zlib.crc32(f"{source_kind}/{target_kind}/{index_kind}".encode()))
    n = 40
    source = SOURCE_KINDS[source_kind](rng, n)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        texts = source.dropna().astype(str).unique().tolist()
    for _ in range(4):
        keys = _pick(rng, KEY_POOL, int(rng.integers(0, 3))) + _pick(rng, texts, int(rng.integers(1, 4)))
        ranges = {key: random_records(rng) for key in keys}
        payload = pd.DataFrame({"s": source, "t": TARGET_KINDS[target_kind](rng, n, edges_of(ranges))})
        result_index = payload.index
        if index_kind == "shuffled":
            payload.index = rng.permutation(n) + 100
            result_index = payload.index.sort_values()
        elif index_kind == "string":
            payload.index = [f"row{i}" for i in rng.permutation(n)]
            result_index = payload.index
        constraint = loaded(ranges)
        start = rng.integers(0, 2, n) * (rng.random(n) < 0.2)
        actual = pd.DataFrame({constraint.id: start}, index=result_index)
        expected = actual.copy()
        run_check(constraint, payload, actual)
        reference_check(constraint, payload, expected)
        pd.testing.assert_frame_equal(actual, expected)


@pytest.mark.parametrize(
    "limits",
    [
        lambda lo, hi: (int(lo) - 1, int(hi) + 1),
        lambda lo, hi: (Fraction(lo) - Fraction(1, 2), Fraction(hi) + Fraction(1, 2)),
        lambda lo, hi: (np.float32(lo - 0.5), np.float32(hi + 0.5)),
        lambda lo, hi: [np.float64(lo - 1), np.float64(hi + 1)],
    ],
    ids=["int", "fraction", "float32", "float64-list"],
)
@pytest.mark.parametrize("target_dtype", ["int64", "float64", "uint8"])
def test_limits_of_other_types_still_agree(monkeypatch, limits, target_dtype):
    monkeypatch.setattr(grouped_span_rule, "get_limits_with_buffer", limits)
    constraint = loaded({"1": [span(0, 10), span(20, 30)]})
    payload = pd.DataFrame({
        "s": pd.Series([1, 1, 1, 1, 1, 1, 1, 2], dtype="int64"),
        "t": pd.Series([0, 11, 12, 19, 31, 32, 15, 99], dtype=target_dtype),
    })
    actual = zeros(constraint, payload.index)
    expected = zeros(constraint, payload.index)
    run_check(constraint, payload, actual)
    reference_check(constraint, payload, expected)
    pd.testing.assert_frame_equal(actual, expected)


@pytest.mark.parametrize("source_dtype", ["int64", "uint8", "bool", object])
@pytest.mark.parametrize("layout", ["shared-block", "reversed"])
def test_columns_that_are_strided_views_are_read_correctly(layout, source_dtype):
    source = np.arange(24) // 2 % 4
    source = source.astype(str).astype(object) if source_dtype is object else source.astype(source_dtype)
    target = np.arange(24, dtype="int64") * 3
    if layout == "shared-block" and source_dtype == "int64":
        # both columns live in one 2-D block, so each column is a strided view
        payload = pd.DataFrame(np.column_stack([source, target]), columns=["s", "t"])
    elif layout == "shared-block":
        payload = pd.DataFrame({"s": source, "t": target}).iloc[::2]
    else:
        payload = pd.DataFrame({"s": source[::-1], "t": target[::-1].astype(float)}, copy=False)
    constraint = loaded({"1": [span(0, 20)], "True": [span(30.0, 40.0)], "3": []})
    actual = zeros(constraint, payload.index)
    expected = zeros(constraint, payload.index)
    run_check(constraint, payload, actual)
    reference_check(constraint, payload, expected)
    assert actual[constraint.id].sum() > 0
    pd.testing.assert_frame_equal(actual, expected)


# ---------------------------------------------------------------------------
# checking: failures
# ---------------------------------------------------------------------------


def payload_and_result():
    payload = pd.DataFrame({"s": ["a", "b"], "t": [100.0, 100.0]})
    return payload, pd.DataFrame({"rid": [0, 1]})


@pytest.mark.parametrize(
    "content, missing",
    [
        ({"source_column": "s", "target_column": "t"}, "ranges"),
        ({"ranges": {"b": [span(0.0, 1.0)], "a": [{"max": 1.0, "count": 1}]}}, "min"),
        ({"ranges": {"a": [{"min": 0.0, "count": 1}]}}, "max"),
    ],
)
def test_incomplete_content_raises_key_error(content, missing):
    constraint = CategoricalNumericRangeConstraint()
    constraint.from_json({"id": "rid", "kind": "two_column", "columns": ["s", "t"], "content": content})
    payload, result = payload_and_result()
    with pytest.raises(KeyError) as raised:
        constraint.check_violations(payload, result)
    assert raised.value.args == (missing,)
    if missing == "ranges":
        assert result["rid"].tolist() == [0, 1]


def test_limits_of_the_wrong_length_fail_to_unpack(monkeypatch):
    monkeypatch.setattr(grouped_span_rule, "get_limits_with_buffer", lambda lo, hi: (lo, hi, 0))
    constraint = loaded({"a": [span(0.0, 1.0)]})
    payload, result = payload_and_result()
    with pytest.raises(ValueError):
        constraint.check_violations(payload, result)


def test_result_frame_without_the_column_fails():
    constraint = loaded({"a": [span(0.0, 1.0)]})
    payload, _ = payload_and_result()
    with pytest.raises(KeyError):
        constraint.check_violations(payload, pd.DataFrame({"other": [0, 0]}))


def test_payload_without_the_columns_fails_before_writing():
    constraint = loaded({"a": [span(0.0, 1.0)]})
    _, result = payload_and_result()
    with pytest.raises(KeyError):
        constraint.check_violations(pd.DataFrame({"s": ["a", "a"]}), result)
    assert result["rid"].tolist() == [0, 1]


# ---------------------------------------------------------------------------
# records
# ---------------------------------------------------------------------------


def test_record_round_trip_restores_columns_from_the_content():
    original = loaded({"1": [span(0.0, 120.0, 2), span(300.0, 360.0, 2)], "é": [span(-5, 5, 9)]})
    original.source_column, original.target_column = "s", "t"
    record = original.to_json()

    assert list(record) == ["name", "id", "kind", "columns", "content"]
    assert record == {
        "name": "grouped_span_rule",
        "id": "rid",
        "kind": "two_column",
        "columns": ["s", "t"],
        "content": original.content,
    }
    assert record["content"] is original.content
    assert record["columns"] is not original.columns

    text_record = json.loads(json.dumps(record))
    restored = CategoricalNumericRangeConstraint()
    restored.from_json(text_record)
    assert restored.to_json() == record
    assert (restored.source_column, restored.target_column) == ("s", "t")
    assert restored.kind is ConstraintKind.TWO_COLUMN
    assert restored.name is ConstraintName.CAT_NUM_RANGE_CONSTRAINT
    assert restored.constraint_learned is True

    payload = pd.DataFrame({"s": pd.Series([1, 1, 1], dtype="int64"), "t": [200.0, 50.0, 297.0]})
    assert (run_check(restored, payload, zeros(restored, payload.index))
            == run_check(original, payload, zeros(original, payload.index))
            == [1, 0, 0])


def test_record_columns_come_from_the_own_name_fields():
    constraint = loaded({})
    constraint.source_column, constraint.target_column = "left", "right"
    assert constraint.to_json()["columns"] == ["left", "right"]


def test_reading_a_record_without_column_names_leaves_them_none():
    constraint = CategoricalNumericRangeConstraint()
    constraint.from_json({"id": "rid", "kind": "two_column", "columns": ["s", "t"], "content": {"ranges": {}}})
    assert (constraint.source_column, constraint.target_column) == (None, None)
    assert constraint.constraint_learned is True


@pytest.mark.parametrize("content", [None, ["ranges"]])
def test_reading_a_record_whose_content_is_not_a_mapping_fails_after_the_base_step(content):
    constraint = CategoricalNumericRangeConstraint()
    record = {"id": "rid", "kind": "two_column", "columns": ["s", "t"], "content": content}
    with pytest.raises(AttributeError):
        constraint.from_json(record)
    assert constraint.id == "rid"
    assert constraint.columns == ["s", "t"]
    assert constraint.constraint_learned is True

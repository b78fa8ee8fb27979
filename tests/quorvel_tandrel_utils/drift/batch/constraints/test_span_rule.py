import json
import warnings
import zlib

import numpy as np
import pandas as pd
import pytest

from quorvel_tandrel_utils.drift.batch.constraints.column import DataColumn
from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
from quorvel_tandrel_utils.drift.batch.constraints.span_rule import NumericRangeConstraint
from quorvel_tandrel_utils.drift.batch.util.constants import (
    ColumnType,
    ConstraintKind,
    ConstraintName,
)
from quorvel_tandrel_utils.drift.batch.util.rule_toolkit import get_constraint_id
from reference import checks

NAN = float("nan")


# ---------------------------------------------------------------------------
# helpers
# ---------------------------------------------------------------------------


def numeric_column(splits, name="x", is_integer=False, tails=False):
    column = DataColumn(name, ColumnType.NUMERIC_CONTINUOUS)
    column.splits = splits
    column.is_integer = is_integer
    column.is_tails_discarded = tails
    return column


def bucketed(spark, values, splits, sql_type="double", name="x"):
    """Training frame with the bucket index of each value, the way the statistics step adds it."""
    from pyspark.ml.feature import Bucketizer

    cast = float if sql_type == "double" else int
    rows = [(None if v is None else cast(v),) for v in values]
    frame = spark.createDataFrame(rows, f"{name} {sql_type}")
    return Bucketizer(
        splits=[float(s) for s in splits], inputCol=name, outputCol=f"{name}_buckets",
        handleInvalid="keep",
    ).transform(frame)


def learnt(spark, values, splits, sql_type="double", **column_fields):
    constraint = NumericRangeConstraint()
    constraint.learn_constraints(
        numeric_column(splits, **column_fields), bucketed(spark, values, splits, sql_type))
    return constraint


def loaded(ranges, ctr_id="rid", column="x"):
    constraint = NumericRangeConstraint()
    constraint.from_json({
        "name": "span_rule",
        "id": ctr_id,
        "kind": "single_column",
        "columns": [column],
        "content": {"ranges": ranges},
    })
    return constraint


def span(lo, hi, count=1):
    return {"min": lo, "max": hi, "count": count}


def zeros(constraint, index):
    return pd.DataFrame({constraint.id: np.zeros(len(index), dtype=int)}, index=index)


def run_check(constraint, payload, result_df=None):
    if result_df is None:
        result_df = zeros(constraint, payload.index)
    with warnings.catch_warnings():
        warnings.simplefilter("error", FutureWarning)
        assert constraint.check_violations(payload, result_df) is None
    return result_df[constraint.id].tolist()


def widened(record):
    return checks.widened(record["min"], record["max"])


# ---------------------------------------------------------------------------
# construction
# ---------------------------------------------------------------------------


def test_new_constraint_has_its_name_and_kind_and_nothing_learnt():
    constraint = NumericRangeConstraint()
    assert constraint.name is ConstraintName.SPAN_RULE
    assert constraint.kind is ConstraintKind.SINGLE_COLUMN
    assert (constraint.id, constraint.columns, constraint.content) == (None, [], {})
    assert constraint.constraint_learned is False
    assert constraint.to_json() == {
        "name": "span_rule", "id": None, "kind": "single_column", "columns": [], "content": {},
    }


# ---------------------------------------------------------------------------
# learning with Spark
# ---------------------------------------------------------------------------

SPLITS_60 = [0.0, 10.0, 20.0, 30.0, 40.0, 50.0, 60.0]


@pytest.fixture(scope="module")
def two_clusters(spark):
    # 20 rows in [0, 10), 30 rows in [50, 60] (60 itself falls into the last, closed interval);
    # missing values count nowhere
    values = [1.0, 2.5, 9.9, 0.0] * 5 + [50.0, 55.0, 60.0] * 10 + [None] * 7
    constraint = NumericRangeConstraint()
    constraint.learn_constraints(
        column=numeric_column(SPLITS_60, name="temp"),
        training_data=bucketed(spark, values, SPLITS_60, name="temp"),
    )
    return constraint


@pytest.mark.spark
def test_two_clusters_learn_two_ranges(two_clusters):
    constraint = two_clusters
    assert constraint.constraint_learned is True
    assert constraint.columns == ["temp"]
    assert constraint.id == get_constraint_id(
        constraint_name=ConstraintName.SPAN_RULE, columns=["temp"])
    # the gap of 40 is far beyond a tenth of the span 60, so the clusters stay apart
    assert constraint.content == {"ranges": [span(0.0, 10.0, 20), span(50.0, 60.0, 30)]}
    ranges = constraint.content["ranges"]
    assert all(type(r["min"]) is float and type(r["max"]) is float for r in ranges)
    assert all(type(r["count"]) is int for r in ranges)


@pytest.mark.spark
def test_learnt_ranges_mark_values_in_the_gap_and_beyond_the_buffer(two_clusters):
    # widened ranges: [-0.5, 10.5] and [49.5, 60.5]
    payload = pd.DataFrame({"temp": [5.0, 30.0, -0.5, 10.5, 10.6, 49.5, 49.4, 60.5, 60.6, NAN]})
    assert run_check(two_clusters, payload) == [0, 1, 0, 0, 1, 0, 1, 0, 1, 0]


@pytest.mark.spark
@pytest.mark.parametrize(
    "is_integer, sql_type, splits, expected",
    [
        # a tenth of the span 95 is 9.5; rounded up to 10 it bridges the gap 5..15
        (True, "long", [0, 5, 15, 20, 80, 95], [span(0, 20, 5), span(80, 95, 4)]),
        (True, "long", np.array([0, 5, 15, 20, 80, 95]), [span(0, 20, 5), span(80, 95, 4)]),
        (False, "double", [0.0, 5.0, 15.0, 20.0, 80.0, 95.0],
         [span(0.0, 5.0, 3), span(15.0, 20.0, 2), span(80.0, 95.0, 4)]),
    ],
    ids=["integer-list", "integer-array", "float"],
)
def test_merge_gap_and_bound_types_follow_the_column(spark, is_integer, sql_type, splits, expected):
    values = [1, 2, 4, 16, 19, 80, 85, 90, 95]
    constraint = learnt(spark, values, splits, sql_type, is_integer=is_integer)
    ranges = constraint.content["ranges"]
    assert ranges == expected
    bound_type = int if is_integer else float
    assert all(type(r[k]) is bound_type for r in ranges for k in ("min", "max"))


@pytest.mark.spark
@pytest.mark.parametrize(
    "tails, expected",
    [
        # inner intervals 0-10, 10-20, 20-30 remain: span 30, so the gap 10..20 keeps them apart
        (True, [span(0.0, 10.0, 2), span(20.0, 30.0, 3)]),
        # with the tails the span is 550 and everything joins
        (False, [span(-50.0, 500.0, 10)]),
    ],
)
def test_discarded_tails_drop_the_outer_buckets_and_renumber(spark, tails, expected):
    splits = [-50.0, 0.0, 10.0, 20.0, 30.0, 500.0]
    values = [-40.0, -1.0, 5.0, 6.0, 21.0, 22.0, 29.0, 31.0, 400.0, 500.0]
    constraint = learnt(spark, values, splits, tails=tails)
    assert constraint.constraint_learned is True
    assert constraint.content["ranges"] == expected


@pytest.mark.spark
@pytest.mark.parametrize(
    "main_rows, kept",
    [
        (199, False),  # 1 of 200 rows is exactly 0.5 %: dropped
        (198, True),   # 1 of 199 rows is above 0.5 %: kept
    ],
)
def test_range_holding_too_few_rows_is_dropped(spark, main_rows, kept):
    constraint = learnt(spark, [55.0] * main_rows + [5.0], SPLITS_60)
    stray = [span(0.0, 10.0, 1)] if kept else []
    assert constraint.content["ranges"] == stray + [span(50.0, 60.0, main_rows)]


@pytest.mark.spark
@pytest.mark.parametrize("tails", [False, True])
def test_nan_values_are_left_out_of_the_ranges(spark, tails):
    # The bucketizer keeps NaN values in an extra bucket that has no interval; learning must not
    # trip over it, with or without discarded tails.
    splits = [-50.0, 0.0, 10.0, 20.0, 500.0]
    constraint = learnt(spark, [5.0, float("nan"), 15.0, float("nan")], splits, tails=tails)
    assert constraint.constraint_learned is True
    expected = [span(0.0, 20.0, 2)]
    assert constraint.content["ranges"] == expected


@pytest.mark.spark
@pytest.mark.parametrize(
    "values, tails",
    [
        ([None] * 5, False),
        # every value lies in a tail bucket
        ([-40.0, -30.0, 450.0], True),
    ],
    ids=["all-missing", "only-tails"],
)
def test_column_without_rows_in_kept_buckets_learns_nothing(spark, values, tails):
    constraint = learnt(spark, values, [-50.0, 0.0, 10.0, 500.0], tails=tails)
    assert constraint.constraint_learned is False
    assert constraint.content == {"ranges": []}
    assert constraint.columns == ["x"]
    assert constraint.id == get_constraint_id(constraint_name=ConstraintName.SPAN_RULE, columns=["x"])


@pytest.mark.spark
def test_learnt_constraint_survives_the_constraint_set_document(two_clusters):
    original = DataConstraintSet()
    original.add_ctr(two_clusters)
    document = json.loads(json.dumps(original.to_json()))

    rebuilt = DataConstraintSet()
    rebuilt.from_json(document)
    assert rebuilt.to_json() == document
    assert document["constraints"] == [two_clusters.to_json()]
    [copy] = rebuilt.constraints.values()
    assert type(copy) is NumericRangeConstraint
    assert copy.id == two_clusters.id

    payload = pd.DataFrame({"temp": [5.0, 30.0, 60.5, 61.0, NAN]}, index=[9, 3, 7, 1, 5])
    assert run_check(copy, payload) == run_check(two_clusters, payload) == [0, 1, 0, 1, 0]


# ---------------------------------------------------------------------------
# checking: pinned outcomes
# ---------------------------------------------------------------------------

# widened: [-0.5, 10.5] and [49.5, 60.5]
TWO_RANGES = [span(0.0, 10.0), span(50, 60)]


@pytest.mark.parametrize(
    "values, dtype, expected",
    [
        ([-0.5, 10.5, 10.5000001, 30.0, 49.5, 60.5, 60.5000001, NAN, -np.inf, np.inf],
         "float64", [0, 0, 1, 1, 0, 0, 1, 0, 1, 1]),
        ([-1, 0, 10, 11, 30, 49, 50, 60, 61], "int64", [1, 0, 0, 1, 1, 1, 0, 0, 1]),
        ([-1, 0, 11, 60, 61], "int8", [1, 0, 1, 0, 1]),
        ([0, 11, 255], "uint8", [0, 1, 1]),
        ([-1, 0, None, 11, 61], "Int64", [1, 0, 0, 1, 1]),
        ([-0.5, 10.5, 30.0, NAN], "float32", [0, 0, 1, 0]),
        ([-1, 0.25, None, 10.5, 11, NAN, 49.5], object, [1, 0, 0, 0, 1, 0, 0]),
    ],
)
def test_values_outside_every_widened_range_are_marked(values, dtype, expected):
    constraint = loaded(TWO_RANGES)
    payload = pd.DataFrame({"x": pd.Series(values, dtype=dtype)})
    assert run_check(constraint, payload) == expected


def test_a_nan_value_of_a_nullable_float_column_lies_outside_every_range():
    # Computed in the nullable dtype, 0.0 / 0.0 is a NaN value, not a missing one (pd.NA): it is
    # kept and lies outside every range, while the missing value is left out.
    x = pd.Series([0.0, 5.0, None, 30.0], dtype="Float64") / pd.Series([0.0, 1.0, 1.0, 1.0],
                                                                          dtype="Float64")
    constraint = loaded(TWO_RANGES)
    payload = pd.DataFrame({"x": x})
    assert run_check(constraint, payload) == [1, 0, 0, 1]
    assert checks.marks(constraint, payload, payload.index) == [1, 0, 0, 1]


@pytest.mark.parametrize("dtype", ["float64", "int64", "float32", "Int64", object])
def test_no_ranges_mark_every_present_value(dtype):
    constraint = loaded([])
    values = [1, None, 3] if dtype in ("Int64", object) else [1, 2, 3]
    payload = pd.DataFrame({"x": pd.Series(values, dtype=dtype)})
    expected = [1, 0, 1] if dtype in ("Int64", object) else [1, 1, 1]
    assert run_check(constraint, payload) == expected


@pytest.mark.parametrize("dtype", ["float64", "float32", object])
def test_marks_land_on_the_row_labels_not_the_positions(dtype):
    constraint = loaded(TWO_RANGES)
    labels = [40, 10, 30, 20, 50]
    payload = pd.DataFrame(
        {"x": pd.Series([30.0, 5.0, NAN, 70.0, 55.0], dtype=dtype, index=labels),
         "other": list("abcde")},
        index=labels,
    )
    result = zeros(constraint, [10, 20, 30, 40, 50])
    result["other"] = 7
    assert run_check(constraint, payload, result) == [0, 1, 0, 1, 0]
    assert result["other"].tolist() == [7] * 5


# ---------------------------------------------------------------------------
# checking: the column's own route against the pandas route on random payloads
# ---------------------------------------------------------------------------

BIG = [2**53, 2**53 + 1, 2**62, 2**63 - 1, -(2**63)]


def random_ranges(rng):
    """Range records as learning writes them, with int or float bounds, plus huge ones."""
    ranges = []
    for _ in range(int(rng.integers(0, 4))):
        if rng.random() < 0.15:
            ranges.append(span(2**53, 2**53 + 2**52))
            continue
        lo = float(rng.integers(-40, 40)) + float(rng.choice([0.0, 0.1, 0.35]))
        hi = lo + float(rng.choice([0.0, 0.7, 10.0, 33.3]))
        if rng.random() < 0.5:
            lo, hi = int(np.floor(lo)), int(np.ceil(hi))
        ranges.append(span(lo, hi))
    return ranges


def edge_values(ranges):
    """The widened limits themselves and their nearest neighbours on either side."""
    edges = [0.0, -0.0]
    for record in ranges:
        for limit in widened(record):
            edges += [limit, np.nextafter(limit, -np.inf), np.nextafter(limit, np.inf)]
    return edges


def pick(rng, pool, n):
    return [pool[i] for i in rng.integers(len(pool), size=n)]


def float_values(rng, n, edges, huge=(1e300,)):
    return pick(rng, edges + [NAN, np.inf, -np.inf, *huge], n)


def int_values(rng, n, edges, low=-(2**63), high=2**63 - 1):
    ints = {int(np.floor(e)) + d for e in edges for d in (-1, 0, 1) if abs(e) < 2**63 - 2}
    ints |= set(BIG) | {low, high}
    return pick(rng, sorted(v for v in ints if low <= v <= high), n)


# Each pair: the same values in a dtype with a one-pass route and in one left to pandas.
PAYLOAD_PAIRS = {
    "float64/object": (
        float_values,
        lambda v: pd.Series(v, dtype="float64"),
        lambda v: pd.Series(v, dtype=object),
    ),
    "int64/Int64": (
        int_values,
        lambda v: pd.Series(v, dtype="int64"),
        lambda v: pd.Series(v, dtype="Int64"),
    ),
    "int8/Int8": (
        lambda rng, n, edges: int_values(rng, n, edges, -128, 127),
        lambda v: pd.Series(v, dtype="int8"),
        lambda v: pd.Series(v, dtype="Int8"),
    ),
    "uint64/UInt64": (
        lambda rng, n, edges: int_values(rng, n, edges, 0, 2**64 - 1),
        lambda v: pd.Series(np.array(v, dtype=np.uint64)),
        lambda v: pd.Series(v, dtype="UInt64"),
    ),
    "float64/float32": (
        lambda rng, n, edges: float_values(rng, n, edges, huge=()),
        lambda v: pd.Series(v, dtype="float64"),
        lambda v: pd.Series(v, dtype="float32"),
    ),
}


@pytest.mark.parametrize("shuffled", [False, True], ids=["default-index", "shuffled-index"])
@pytest.mark.parametrize("pair", list(PAYLOAD_PAIRS))
def test_one_pass_route_agrees_with_pandas_on_random_payloads(pair, shuffled):
    make_values, fast_series, pandas_series = PAYLOAD_PAIRS[pair]
    rng = np.random.default_rng(zlib.crc32(f"{pair}/{shuffled}".encode()))
    n = 60
    seen = set()
    for _ in range(8):
        constraint = loaded(random_ranges(rng))
        values = make_values(rng, n, edge_values(constraint.content["ranges"]))
        index = pd.Index(rng.permutation(n) * 3 + 1000) if shuffled else pd.RangeIndex(n)
        result_index = index.sort_values() if shuffled else index
        marks = {}
        for route, make in (("fast", fast_series), ("pandas", pandas_series)):
            series = make(values)
            series.index = index
            payload = pd.DataFrame({"x": series})
            result = zeros(constraint, result_index)
            marks[route] = run_check(constraint, payload, result)
            assert result[constraint.id].dtype.kind == "i"
            assert marks[route] == checks.marks(constraint, payload, result_index), route
            seen.update(marks[route])
        if pair != "float64/float32":
            # float32 rounds the values, so only the like-for-like pairs must agree exactly
            assert marks["fast"] == marks["pandas"]
    # the payloads are built around the limits, so both verdicts must occur
    assert seen == {0, 1}


# ---------------------------------------------------------------------------
# records
# ---------------------------------------------------------------------------


def test_record_round_trip_rebuilds_an_equal_constraint():
    original = loaded([span(0, 10, 4), span(50.5, 60.25, 9)], ctr_id='span_rule:["x"]')
    record = original.to_json()
    assert record == {
        "name": "span_rule",
        "id": 'span_rule:["x"]',
        "kind": "single_column",
        "columns": ["x"],
        "content": {"ranges": [span(0, 10, 4), span(50.5, 60.25, 9)]},
    }
    restored = NumericRangeConstraint()
    restored.from_json(json.loads(json.dumps(record)))
    assert restored.to_json() == record
    assert restored.name is ConstraintName.SPAN_RULE
    assert restored.kind is ConstraintKind.SINGLE_COLUMN
    assert restored.constraint_learned is True
    payload = pd.DataFrame({"x": [-0.5, 30.0, 61.0, 50.1]})
    assert run_check(restored, payload) == run_check(original, payload) == [0, 1, 1, 0]

import copy
import logging
import math
import pickle

import numpy as np
import pandas as pd
import pytest

from quorvel_tandrel_utils.drift.batch.constraints import column as column_module
from quorvel_tandrel_utils.drift.batch.constraints.column import DataColumn
from quorvel_tandrel_utils.drift.batch.util.constants import ColumnType
from quorvel_tandrel_utils.drift.batch.util.rule_toolkit import get_tail_thresholds

LOGGER_NAME = "quorvel_tandrel_utils.drift.batch.constraints.column"
SPARSE_REASON = "Sparse data. 25th and 75th percentiles are same."
TAILS_HINT = "Please consider changing the tail_discard_threshold parameter."
DOC_BASE_KEYS = ["name", "dtype", "count", "approx_count_distinct", "sparse", "skip_learning"]
DOC_STATS_KEYS = [
    "min",
    "max",
    "mean",
    "std",
    "percentiles",
    "bin_width",
    "is_tails_discarded",
    "tail_thresholds",
]

CAT = ColumnType.CATEGORICAL
DISC = ColumnType.NUMERIC_DISCRETE
CONT = ColumnType.NUMERIC_CONTINUOUS


# A column of the learner's summary statistics frame: floats indexed by label.
BASE_SUMMARY = {
    "count": 11.0,
    "mean": 5.0,
    "stddev": 3.0,
    "min": 0.0,
    "25%": 2.5,
    "50%": 5.0,
    "75%": 7.5,
    "max": 10.0,
    "1%": 0.5,
    "99%": 9.5,
    "bins": 5.0,
    "bin_width": 2.5,
}

# min 0, max 100, tail values 2 and 95: eleven buckets over the full range.
WIDE_SUMMARY = {
    "count": 1000.0,
    "mean": 50.0,
    "stddev": 20.0,
    "min": 0.0,
    "25%": 30.0,
    "50%": 50.0,
    "75%": 70.0,
    "max": 100.0,
    "1%": 2.0,
    "99%": 95.0,
    "bins": 11.0,
    "bin_width": 25.0,
}


def make_summary(base=BASE_SUMMARY, drop=(), **changes):
    """Builds a summary series; `changes` uses "p25"-style names for percentile labels."""
    values = dict(base)
    for key, value in changes.items():
        label = key[1:] + "%" if key.startswith("p") and key[1:].isdigit() else key
        values[label] = value
    for label in drop:
        del values[label]
    return pd.Series(values, dtype=float)


class FakeFrame:
    """Stands in for the Spark frame where only the schema pairs are read."""

    def __init__(self, dtypes):
        self.dtypes = dtypes


class UntouchableSummary:
    """Fails the test on any read, to show that a code path leaves `summary` alone."""

    def __getitem__(self, label):
        raise AssertionError(f"summary read at {label!r}")

    @property
    def loc(self):
        raise AssertionError("summary read through loc")


def continuous(summary, limit, spark_type="double", threshold=0.01, name="x"):
    col = DataColumn(name, CONT)
    col.summary = summary
    col.compute_stats(FakeFrame([(name, spark_type)]), 999, limit, threshold)
    return col


def log_lines(caplog):
    records = [r for r in caplog.records if r.name == LOGGER_NAME]
    assert all(r.levelno == logging.INFO for r in records)
    return [r.getMessage() for r in records]


def is_whole(value):
    return isinstance(value, (int, np.integer)) and not isinstance(value, bool)


# ---------------------------------------------------------------- module / construction


def test_module_binds_its_names_in_load_order():
    names = [n for n in vars(column_module) if not n.startswith("__")]
    assert names == [
        "logging",
        "np",
        "ColumnType",
        "get_primitive_value",
        "get_tail_thresholds",
        "logger",
        "DataColumn",
    ]
    assert column_module.np is np
    assert column_module.logger is logging.getLogger(LOGGER_NAME)
    assert DataColumn.__bases__ == (object,)


def test_constructor_sets_twelve_fields_in_order():
    col = DataColumn(name="age", dtype=CONT)
    assert list(vars(col).items()) == [
        ("name", "age"),
        ("dtype", CONT),
        ("sparse", False),
        ("skip_learning", False),
        ("summary", None),
        ("splits", []),
        ("is_integer", False),
        ("count", 0),
        ("approx_count_distinct", 0),
        ("is_tails_discarded", False),
        ("tail_thresholds", None),
        ("skip_learning_reason", None),
    ]
    # Each column gets its own splits list.
    assert DataColumn("other", CONT).splits is not col.splits
    assert DataColumn(None, CAT).name is None


@pytest.mark.parametrize("bad_name, type_name", [(5, "int"), (b"age", "bytes"), (["age"], "list")])
def test_constructor_rejects_non_text_name(bad_name, type_name):
    with pytest.raises(TypeError) as info:
        DataColumn(bad_name, CAT)
    assert str(info.value) == f"Argument 'name' has incorrect type (expected str, got {type_name})"


@pytest.mark.parametrize(
    "call",
    [
        lambda: DataColumn("x"),
        lambda: DataColumn("x", CAT, 1),
        lambda: DataColumn("x", CONT).set_numeric_stats(5),
        lambda: DataColumn("x", CONT).compute_stats(None, 1),
        lambda: DataColumn("x", CONT).from_json(),
        lambda: DataColumn("x", CONT).to_json({}),
    ],
    ids=["ctor-short", "ctor-long", "set_numeric_stats", "compute_stats", "from_json", "to_json"],
)
def test_wrong_argument_count_is_a_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "attr", ["value_counts", "min", "max", "mean", "std", "percentiles", "bin_width", "count_actual"]
)
def test_fields_set_later_are_absent_on_a_new_column(attr):
    with pytest.raises(AttributeError):
        getattr(DataColumn("x", CONT), attr)


def test_pickle_and_deepcopy_behave_like_a_plain_object():
    col = continuous(make_summary(), 5)
    col.approx_count_distinct = 9
    for clone in (pickle.loads(pickle.dumps(col)), copy.deepcopy(col)):
        assert type(clone) is DataColumn
        assert list(vars(clone)) == list(vars(col))
        assert clone.to_json() == col.to_json()
        np.testing.assert_array_equal(clone.splits, col.splits)
        assert clone.splits is not col.splits
        assert clone.tail_thresholds is not col.tail_thresholds
        pd.testing.assert_series_equal(clone.summary, col.summary)


# ---------------------------------------------------------------- skipped before compute_stats


@pytest.mark.parametrize("dtype", [CAT, DISC, CONT])
def test_column_marked_skipped_only_stores_total_rows(dtype):
    col = DataColumn("x", dtype)
    col.skip_learning = True
    col.skip_learning_reason = "refused by the learner"
    col.summary = UntouchableSummary()
    # The frame is not consulted at all, so a bare object stands in for it.
    assert col.compute_stats(object(), 42, 3) is None
    assert col.count == 42
    assert col.splits == []
    assert col.is_integer is False
    assert col.tail_thresholds is None
    assert col.skip_learning_reason == "refused by the learner"
    for attr in ("value_counts", "min", "percentiles", "bin_width"):
        assert not hasattr(col, attr)


@pytest.mark.parametrize("threshold", [None, object(), [0.01]])
def test_unconvertible_tail_threshold_fails_before_any_change(threshold):
    col = DataColumn("x", CONT)
    col.skip_learning = True
    with pytest.raises(TypeError):
        col.compute_stats(object(), 42, 3, threshold)
    assert col.count == 0

    col = DataColumn("x", CONT)
    col.summary = make_summary()
    with pytest.raises(TypeError):
        col.set_numeric_stats(5, threshold)
    assert col.count == 0
    assert col.tail_thresholds is None
    assert not hasattr(col, "min")


# ---------------------------------------------------------------- continuous statistics


def test_statistics_come_from_the_summary():
    summary = make_summary(count=11.0, mean=4.25, stddev=1.5, p25=2.0, p50=3.0, p75=6.0)
    col = DataColumn("x", CONT)
    col.summary = summary
    col.compute_stats(
        training_data=FakeFrame([("x", "double")]),
        total_rows=999,
        max_bins_for_range_constraint=5,
    )
    # count is the summary's non-null count, not the total rows handed in.
    assert col.count == 11 and type(col.count) is int
    assert (col.min, col.max, col.mean, col.std) == (0.0, 10.0, 4.25, 1.5)
    assert col.percentiles == [2.0, 3.0, 6.0]
    assert type(col.percentiles) is list
    assert col.sparse is False
    assert list(col.tail_thresholds.items()) == [("1%", 0.5), ("99%", 9.5)]


@pytest.mark.parametrize(
    "threshold, labels",
    [(0.05, ("5%", "95%")), (0, ("0%", "100%"))],
    ids=["five-percent", "integer-zero"],
)
def test_tail_threshold_selects_the_summary_labels(threshold, labels):
    assert tuple(get_tail_thresholds(float(threshold))) == labels
    low, high = labels
    summary = make_summary(WIDE_SUMMARY, drop=("1%", "99%"), **{low: 5.0, high: 80.0})
    col = continuous(summary, 4, threshold=threshold)
    assert list(col.tail_thresholds.items()) == [(low, 5.0), (high, 80.0)]
    # The tail range is the one read under these labels: 5..80 with width 25 gives 3 buckets.
    assert col.is_tails_discarded is True
    assert col.splits == [0.0, 5.0, 42.5, 80.0, 100.0]


def test_set_numeric_stats_is_keyword_callable():
    col = DataColumn("x", CONT)
    col.summary = make_summary()
    assert col.set_numeric_stats(max_bins_for_range_constraint=5, tail_discard_threshold=0.01) is None
    assert col.bin_width == 2.5


@pytest.mark.parametrize(
    "spark_type, expected",
    [
        ("int", True),
        ("bigint", True),
        ("smallint", True),
        ("tinyint", True),
        ("double", False),
        ("float", False),
        ("decimal(10,2)", False),
        ("string", False),
    ],
)
def test_is_integer_follows_the_type_name(spark_type, expected):
    col = continuous(make_summary(), 5, spark_type=spark_type)
    assert col.is_integer is expected


def test_repeated_column_name_in_schema_takes_last_pair():
    col = DataColumn("x", CONT)
    col.summary = make_summary()
    col.compute_stats(FakeFrame([("x", "bigint"), ("y", "int"), ("x", "double")]), 1, 5)
    assert col.is_integer is False


def test_column_missing_from_schema_is_a_key_error_before_any_statistics():
    col = DataColumn("x", CONT)
    col.summary = make_summary()
    col.is_integer = "untouched"
    with pytest.raises(KeyError):
        col.compute_stats(FakeFrame([("y", "bigint")]), 1, 5)
    assert col.is_integer == "untouched"
    assert col.count == 0
    assert not hasattr(col, "min")


# ---------------------------------------------------------------- sparse columns


def test_sparse_column_is_skipped_but_keeps_its_statistics(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER_NAME)
    # The quartiles meet although min and max are far apart.
    col = continuous(make_summary(p25=3.0, p50=3.0, p75=3.0), 5, name="amount")
    assert col.sparse is True and type(col.sparse) is bool
    assert col.skip_learning is True
    assert col.skip_learning_reason == SPARSE_REASON
    assert (col.count, col.min, col.max) == (11, 0.0, 10.0)
    assert col.percentiles == [3.0, 3.0, 3.0]
    assert col.tail_thresholds == {"1%": 0.5, "99%": 9.5}
    assert col.splits == []
    assert col.is_tails_discarded is False
    assert not hasattr(col, "bin_width")
    assert log_lines(caplog) == ["amount is sparse. Skipping learning.", SPARSE_REASON]


def test_missing_quartiles_do_not_make_a_column_sparse():
    col = continuous(make_summary(p25=math.nan, p75=math.nan), 5)
    assert col.sparse is False
    assert col.skip_learning is False
    assert col.splits.tolist() == [0.0, 2.5, 5.0, 7.5, 10.0]


def test_set_numeric_stats_on_a_column_already_skipped_stops_after_tail_thresholds(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER_NAME)
    col = DataColumn("x", CONT)
    col.summary = make_summary()
    col.skip_learning = True
    col.skip_learning_reason = "refused"
    col.set_numeric_stats(5, 0.01)
    assert col.min == 0.0 and col.count == 11
    assert col.tail_thresholds == {"1%": 0.5, "99%": 9.5}
    assert col.skip_learning_reason == "refused"
    assert col.splits == []
    assert not hasattr(col, "bin_width")
    assert log_lines(caplog) == []


# ---------------------------------------------------------------- bucket limit and tails


@pytest.mark.parametrize(
    "bins, limit",
    [(5.0, 5), (4.2, 5), (5.0, 6)],
    ids=["equal-to-limit", "ceiling-equal-to-limit", "below-limit"],
)
def test_bucketed_over_full_range_without_tail_discarding(bins, limit, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER_NAME)
    col = continuous(make_summary(bins=bins), limit)
    assert col.is_tails_discarded is False
    assert col.skip_learning is False
    # bins boundaries, bins - 1 buckets
    assert isinstance(col.splits, np.ndarray)
    assert col.splits.tolist() == [0.0, 2.5, 5.0, 7.5, 10.0]
    assert col.bin_width == 2.5
    assert log_lines(caplog) == ["For column x: bins = 5, min = 0.0, max = 10.0"]


def test_float_bin_width_comes_from_the_grid_not_the_summary():
    # The summary's width is only used for the bucket count after tail discarding.
    col = continuous(make_summary(bins=3.0, bin_width=4.0), 5)
    assert col.splits.tolist() == [0.0, 5.0, 10.0]
    assert col.bin_width == 5.0


def test_tail_range_at_limit_is_bucketed_with_tails_re_added(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER_NAME)
    # 11 buckets over 0..100; over the tail range 2..95 with width 25 there are 4.
    col = continuous(make_summary(WIDE_SUMMARY), 4)
    assert col.skip_learning is False
    assert col.is_tails_discarded is True
    assert type(col.splits) is list
    assert col.splits == [0.0, 2.0, 33.0, 64.0, 95.0, 100.0]
    assert col.bin_width == 31.0
    assert log_lines(caplog) == [
        "For column x: bins = 11, min = 0.0, max = 100.0",
        "Discarding tails for column x since 11 bins > 4 limit",
        "For column x: bins = 4, min = 2.0, max = 95.0",
    ]


def test_tail_range_one_over_limit_skips_the_column(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER_NAME)
    # Over the tail range 2..95 with width 20 there are 5 buckets, one over the limit.
    col = continuous(make_summary(WIDE_SUMMARY, bin_width=20.0), 4, name="price")
    reason = (
        "Total bins[5] are more than the specified limit[4] even after discarding off tails. "
        + TAILS_HINT
    )
    assert col.skip_learning is True
    assert col.skip_learning_reason == reason
    assert col.sparse is False
    assert col.is_tails_discarded is False
    assert col.splits == []
    assert not hasattr(col, "bin_width")
    assert col.count == 1000 and col.min == 0.0
    assert col.tail_thresholds == {"1%": 2.0, "99%": 95.0}
    assert log_lines(caplog) == [
        "For column price: bins = 11, min = 0.0, max = 100.0",
        "Discarding tails for column price since 11 bins > 4 limit",
        "For column price: bins = 5, min = 2.0, max = 95.0",
        reason,
        "Not able to reduce bins for column price. Skipped learning.",
    ]


# ---------------------------------------------------------------- integer columns


def test_integer_column_uses_a_whole_bucket_width():
    col = continuous(make_summary(bin_width=2.4, bins=4.0), 5, spark_type="bigint")
    assert col.is_integer is True
    assert col.splits.dtype == np.int64
    # The last boundary is the first grid value at or above the max.
    assert col.splits.tolist() == [0, 3, 6, 9, 12]
    assert col.bin_width == 3 and is_whole(col.bin_width)


def test_integer_bin_width_is_read_through_loc():
    class LocOnlyWidth(pd.Series):
        """A summary whose plain subscript would give a wrong width."""

        def __getitem__(self, key):
            if key == "bin_width":
                return 100.0
            return super().__getitem__(key)

    summary = LocOnlyWidth(make_summary(bin_width=2.4, bins=4.0))
    col = continuous(summary, 5, spark_type="int")
    assert col.splits.tolist() == [0, 3, 6, 9, 12]


def test_integer_column_with_tails_re_added_holds_whole_numbers():
    summary = make_summary(WIDE_SUMMARY, **{"1%": 5.0, "99%": 80.0})
    col = continuous(summary, 4, spark_type="int")
    assert col.is_tails_discarded is True
    assert col.splits == [0, 5, 30, 55, 80, 100]
    assert all(is_whole(v) for v in col.splits)
    assert col.bin_width == 25 and is_whole(col.bin_width)


def test_splits_that_are_not_strictly_increasing():
    # These lists are kept as computed; the learner deals with them when it
    # builds the bucket columns.
    skewed = make_summary(WIDE_SUMMARY, bin_width=30.0, **{"1%": 0.0, "99%": 90.0})
    assert continuous(skewed, 4).splits == [0.0, 0.0, 45.0, 90.0, 100.0]

    narrow_int = make_summary(WIDE_SUMMARY)  # tail range 2..95, width 25
    assert continuous(narrow_int, 4, spark_type="bigint").splits == [0, 2, 27, 52, 77, 102, 100]


# ---------------------------------------------------------------- summary failures


def test_missing_summary_is_a_type_error_before_any_change():
    col = DataColumn("x", CONT)
    with pytest.raises(TypeError):
        col.compute_stats(FakeFrame([("x", "double")]), 1, 5)
    assert col.count == 0
    assert not hasattr(col, "min")
    assert col.tail_thresholds is None


def test_missing_label_fails_there_leaving_earlier_steps_applied():
    col = DataColumn("x", CONT)
    col.summary = make_summary(drop=("bins",))
    with pytest.raises(KeyError):
        col.set_numeric_stats(5, 0.01)
    assert col.count == 11 and col.min == 0.0 and col.percentiles == [2.5, 5.0, 7.5]
    assert col.sparse is False
    assert col.tail_thresholds == {"1%": 0.5, "99%": 9.5}
    assert col.splits == []


@pytest.mark.parametrize(
    "base, changes, error",
    [
        (BASE_SUMMARY, {"count": math.nan}, ValueError),
        (BASE_SUMMARY, {"bins": math.nan}, ValueError),
        (BASE_SUMMARY, {"bins": math.inf}, OverflowError),
        (WIDE_SUMMARY, {"bin_width": math.nan}, ValueError),
    ],
    ids=["count-nan", "bins-nan", "bins-inf", "tail-width-nan"],
)
def test_non_finite_values_where_an_integer_is_made(base, changes, error):
    col = DataColumn("x", CONT)
    col.summary = make_summary(base, **changes)
    with pytest.raises(error):
        col.set_numeric_stats(4, 0.01)
    assert col.splits == []


# ---------------------------------------------------------------- column documents


def test_fresh_categorical_column_writes_six_keys():
    doc = DataColumn("colour", CAT).to_json()
    assert list(doc.items()) == [
        ("name", "colour"),
        ("dtype", "categorical"),
        ("count", 0),
        ("approx_count_distinct", 0),
        ("sparse", False),
        ("skip_learning", False),
    ]


@pytest.mark.parametrize(
    "spark_type, bin_width, bin_type", [("double", 2.5, float), ("int", 3, int)]
)
def test_bucketed_column_writes_fourteen_plain_keys(spark_type, bin_width, bin_type):
    col = continuous(make_summary(bin_width=2.4, bins=5.0), 5, spark_type=spark_type)
    col.approx_count_distinct = np.int64(7)
    doc = col.to_json()
    assert list(doc) == DOC_BASE_KEYS + DOC_STATS_KEYS
    assert doc["dtype"] == "numeric_continuous"
    assert doc["approx_count_distinct"] == 7 and type(doc["approx_count_distinct"]) is int
    assert doc["count"] == 11 and type(doc["count"]) is int
    for key, value in [("min", 0.0), ("max", 10.0), ("mean", 5.0), ("std", 3.0)]:
        assert doc[key] == value and type(doc[key]) is float
    assert doc["percentiles"] == [2.5, 5.0, 7.5]
    assert all(type(v) is float for v in doc["percentiles"])
    assert doc["percentiles"] is not col.percentiles
    assert doc["bin_width"] == bin_width and type(doc["bin_width"]) is bin_type
    assert doc["is_tails_discarded"] is False
    # The dictionary itself is written, not a copy.
    assert doc["tail_thresholds"] is col.tail_thresholds
    assert "splits" not in doc and "is_integer" not in doc and "summary" not in doc


@pytest.mark.parametrize(
    "summary, reason",
    [
        (make_summary(p25=3.0, p75=3.0), SPARSE_REASON),
        (
            make_summary(WIDE_SUMMARY, bin_width=20.0),
            "Total bins[5] are more than the specified limit[4] even after discarding off tails. "
            + TAILS_HINT,
        ),
    ],
    ids=["sparse", "too-many-buckets"],
)
def test_skipped_continuous_column_writes_no_statistics(summary, reason):
    doc = continuous(summary, 4).to_json()
    assert list(doc) == DOC_BASE_KEYS + ["skip_learning_reason"]
    assert doc["skip_learning"] is True
    assert doc["skip_learning_reason"] == reason


def test_to_json_leaves_the_column_unchanged():
    col = continuous(make_summary(WIDE_SUMMARY), 4)
    before = dict(vars(col))
    col.to_json()
    assert list(vars(col)) == list(before)
    assert all(vars(col)[k] is v for k, v in before.items())


@pytest.mark.parametrize(
    "prepare, missing",
    [
        (lambda col: None, "min"),
        (
            lambda col: col.__dict__.update(
                min=0.0, max=1.0, mean=0.5, std=0.1, percentiles=[0.2, 0.5, 0.8]
            ),
            "bin_width",
        ),
    ],
    ids=["no-statistics", "no-bin-width"],
)
def test_to_json_of_unprepared_continuous_column_fails(prepare, missing):
    col = DataColumn("x", CONT)
    prepare(col)
    before = dict(vars(col))
    with pytest.raises(AttributeError, match=missing):
        col.to_json()
    assert vars(col) == before


def test_to_json_with_dtype_that_is_not_a_member_fails():
    with pytest.raises(AttributeError):
        DataColumn("x", "categorical").to_json()


def test_from_json_takes_absent_keys_as_none():
    col = DataColumn("x", CONT)
    col.is_tails_discarded = True
    col.tail_thresholds = kept = {"1%": 1.0}
    col.bin_width = 4.0
    col.approx_count_distinct = 3
    assert col.from_json(json_obj={"approx_count_distinct": 5}) is None
    for attr in ("count", "sparse", "skip_learning", "skip_learning_reason"):
        assert getattr(col, attr) is None
    for attr in ("min", "max", "mean", "std", "percentiles", "count_actual"):
        assert getattr(col, attr) is None
    assert col.is_tails_discarded is False
    assert col.tail_thresholds is kept
    assert col.bin_width == 4.0
    assert col.approx_count_distinct == 3


def test_from_json_uses_the_document_values_themselves():
    doc = continuous(make_summary(), 5).to_json()
    doc["count_actual"] = 12
    col = DataColumn("x", CONT)
    col.from_json(doc)
    assert col.percentiles is doc["percentiles"]
    assert col.tail_thresholds is doc["tail_thresholds"]
    assert col.count_actual == 12
    assert col.bin_width == 2.5


def test_from_json_reads_statistics_by_column_type():
    doc = {"count": 4, "sparse": False, "skip_learning": False, "min": 1.0, "count_actual": 9}
    discrete = DataColumn("d", DISC)
    discrete.from_json(doc)
    assert (discrete.min, discrete.count_actual, discrete.mean, discrete.percentiles) == (
        1.0,
        9,
        None,
        None,
    )

    categorical = DataColumn("c", CAT)
    categorical.from_json(doc)
    assert categorical.count == 4
    for attr in ("min", "mean", "percentiles", "count_actual"):
        assert not hasattr(categorical, attr)


@pytest.mark.parametrize("bad", [None, ["count"], "count"])
def test_from_json_without_get_fails_before_any_change(bad):
    col = DataColumn("x", CONT)
    before = dict(vars(col))
    with pytest.raises(AttributeError):
        col.from_json(bad)
    assert vars(col) == before


def _skipped_before(spark_session):
    col = DataColumn("x", CONT)
    col.skip_learning = True
    col.skip_learning_reason = "refused by the learner"
    col.compute_stats(object(), 17, 5)
    return col


def _counted(spark_session):
    col = DataColumn("d", DISC)
    col.summary = UntouchableSummary()
    df = spark_session.createDataFrame([(1,), (2,), (2,), (None,)], "d bigint")
    col.compute_stats(df, 4, 5)
    return col


def _sparse(spark_session):
    return continuous(make_summary(p25=3.0, p75=3.0), 5)


def _too_many(spark_session):
    return continuous(make_summary(WIDE_SUMMARY, bin_width=20.0), 4)


def _bucketed_float(spark_session):
    return continuous(make_summary(WIDE_SUMMARY), 4)


def _bucketed_int(spark_session):
    return continuous(make_summary(bin_width=2.4), 5, spark_type="int")


@pytest.mark.parametrize(
    "build, keys",
    [
        (_skipped_before, DOC_BASE_KEYS + ["skip_learning_reason"]),
        pytest.param(_counted, DOC_BASE_KEYS, marks=pytest.mark.spark),
        (_sparse, DOC_BASE_KEYS + ["skip_learning_reason"]),
        (_too_many, DOC_BASE_KEYS + ["skip_learning_reason"]),
        (_bucketed_float, DOC_BASE_KEYS + DOC_STATS_KEYS),
        (_bucketed_int, DOC_BASE_KEYS + DOC_STATS_KEYS),
    ],
    ids=["skipped-before", "counted", "sparse", "too-many-buckets", "bucketed-float", "bucketed-int"],
)
def test_document_round_trip(build, keys, request):
    spark_session = request.getfixturevalue("spark") if build is _counted else None
    col = build(spark_session)
    col.approx_count_distinct = 7
    doc = col.to_json()
    assert list(doc) == keys

    restored = DataColumn(doc["name"], ColumnType(doc["dtype"]))
    restored.from_json(doc)
    again = restored.to_json()
    assert list(again) == keys
    assert again == {**doc, "approx_count_distinct": 0}

    # Buckets and category counts are not stored.
    assert restored.splits == [] and restored.is_integer is False and restored.summary is None
    assert not hasattr(restored, "value_counts")
    assert restored.is_tails_discarded == col.is_tails_discarded


# ---------------------------------------------------------------- Spark value counts


@pytest.mark.spark
def test_categorical_value_counts_skip_missing_values(spark):
    col = DataColumn("c", CAT)
    col.summary = UntouchableSummary()
    col.splits = splits = ["kept"]
    col.is_integer = "kept"
    df = spark.createDataFrame([("b",), ("a",), (None,), ("a",)], "c string")
    assert col.compute_stats(df, 99, 1) is None
    vc = col.value_counts
    assert isinstance(vc, pd.Series)
    assert vc.name == "frequency"
    assert vc.index.name == "c"
    assert list(vc.items()) == [("a", 2), ("b", 1)]
    assert col.count == 3 and type(col.count) is int
    # Value counting leaves the continuous fields alone.
    assert col.splits is splits and col.is_integer == "kept"
    assert col.tail_thresholds is None


@pytest.mark.spark
def test_all_missing_column_has_empty_value_counts(spark):
    col = DataColumn("c", CAT)
    df = spark.createDataFrame([(None,), (None,)], "c string")
    col.compute_stats(df, 2, 1)
    assert len(col.value_counts) == 0
    assert col.value_counts.name == "frequency"
    assert col.count == 0 and type(col.count) is int


@pytest.mark.spark
def test_discrete_column_is_counted_in_numeric_order(spark):
    col = DataColumn("n", DISC)
    col.summary = UntouchableSummary()
    df = spark.createDataFrame([(10,), (9,), (None,), (10,), (2,)], "n int")
    col.compute_stats(df, 5, 1)
    assert list(col.value_counts.items()) == [(2, 1), (9, 1), (10, 2)]
    assert col.count == 4
    assert col.is_integer is False
    assert not hasattr(col, "min")


@pytest.mark.spark
def test_missing_categorical_column_is_a_spark_error_leaving_counts_untouched(spark):
    from pyspark.errors import AnalysisException

    col = DataColumn("missing", CAT)
    df = spark.createDataFrame([("a",)], "c string")
    with pytest.raises(AnalysisException):
        col.compute_stats(df, 1, 1)
    assert col.count == 0
    assert not hasattr(col, "value_counts")


@pytest.mark.spark
def test_is_integer_from_spark_schema(spark):
    schema = "i int, b bigint, s smallint, t tinyint, d double, f float, m decimal(10,2)"
    df = spark.createDataFrame([], schema)
    found = {}
    for name in ["i", "b", "s", "t", "d", "f", "m"]:
        col = DataColumn(name, CONT)
        col.summary = make_summary()
        col.compute_stats(df, 0, 5)
        found[name] = col.is_integer
    assert found == {"i": True, "b": True, "s": True, "t": True, "d": False, "f": False, "m": False}

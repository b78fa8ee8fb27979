import datetime
import enum
import itertools
import json
import math
import random
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

from quorvel_tandrel_utils.drift.batch.util.constants import (
    ColumnType,
    ConstraintKind,
    ConstraintName,
    DriftTableColumnType,
)
from quorvel_tandrel_utils.drift.batch.util.rule_toolkit import (
    check_user_override,
    get_constraint_id,
    get_limits_with_buffer,
    get_max_bins_for_column,
    get_primitive_value,
    get_processed_key,
    get_tail_thresholds,
)

SINGLE = "single_column"
PAIR = "two_column"


# ---------------------------------------------------------------------------
# get_constraint_id
# ---------------------------------------------------------------------------


class _OddValues(enum.Enum):
    SPACED = "span rule"
    COLON = "a:b"
    EMPTY = ""
    ACCENTED = "é"
    TRAILING_NEWLINE = "ok\n"
    NUMBER = 3
    WORDY = "Rule_2"


@pytest.mark.parametrize(
    "name, columns, expected",
    [
        (ConstraintName.FREQUENCY_RULE, ["age"], 'frequency_rule:["age"]'),
        (ConstraintName.SPAN_RULE, ["a", "b"], 'span_rule:["a","b"]'),
        (ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT, ["x", "y"], 'pair_frequency_rule:["x","y"]'),
        (ConstraintName.CAT_NUM_RANGE_CONSTRAINT, [], "grouped_span_rule:[]"),
        (ConstraintName.FREQUENCY_RULE, None, "frequency_rule:null"),
        (_OddValues.WORDY, ["x"], 'Rule_2:["x"]'),
        # Values that are not a plain word cannot be used as a prefix safely.
        (_OddValues.SPACED, ["x"], '["span rule",["x"]]'),
        (_OddValues.COLON, ["x"], '["a:b",["x"]]'),
        (_OddValues.EMPTY, ["x"], '["",["x"]]'),
        (_OddValues.TRAILING_NEWLINE, ["x"], '["ok\\n",["x"]]'),
        (_OddValues.NUMBER, ["x"], '[3,["x"]]'),
        (None, [], "[null,[]]"),
        (None, None, "[null,null]"),
        ("span rule", ["a"], '["span rule",["a"]]'),
    ],
)
def test_constraint_id_format(name, columns, expected):
    assert get_constraint_id(constraint_name=name, columns=columns) == expected


def test_non_ascii_enum_value_is_not_treated_as_a_word():
    cid = get_constraint_id(constraint_name=_OddValues.ACCENTED, columns=["x"])
    assert json.loads(cid) == ["é", ["x"]]


@pytest.mark.parametrize("name", ["frequency_rule", "span_rule", "custom"])
def test_plain_text_name_is_encoded_as_pair_and_differs_from_member(name):
    # A bare string must not be mistaken for the enum member carrying the same
    # text, otherwise two different keys would share one stored id.
    text_id = get_constraint_id(constraint_name=name, columns=["age"])
    assert text_id == json.dumps([name, ["age"]], separators=(",", ":"))
    member = ConstraintName._value2member_map_.get(name)
    if member is not None:
        assert text_id != get_constraint_id(constraint_name=member, columns=["age"])


@pytest.mark.parametrize(
    "columns",
    [
        ['a"b', "c:d", "e,f"],
        ["[", "]", "\\", "\u00e9\u4e2d\U0001f600"],
        ["", " ", "null"],
    ],
)
def test_column_part_round_trips_through_json(columns):
    cid = get_constraint_id(constraint_name=ConstraintName.SPAN_RULE, columns=columns)
    prefix, _, rest = cid.partition(":")
    assert prefix == "span_rule"
    assert json.loads(rest) == columns


_ADVERSARIAL_PIECES = ["a", "b", "a,b", ":", '"', ",", "[", "]", '","', '":"', "\\", "é", "中", "", " ", "null", "a:b"]

_NAMES = [None, "span rule", "x:y", '"', "[null", *ConstraintName, *ConstraintKind, *ColumnType, *DriftTableColumnType]


def _random_pairs(count, seed):
    rng = random.Random(seed)
    pairs = []
    for _ in range(count):
        name = rng.choice(_NAMES)
        if rng.random() < 0.05:
            columns = None
        else:
            columns = [
                "".join(rng.choice(_ADVERSARIAL_PIECES) for _ in range(rng.randint(0, 3)))
                for _ in range(rng.randint(0, 3))
            ]
        pairs.append((name, columns))
    return pairs


def _pair_key(pair):
    name, columns = pair
    # Enum members and plain values must stay apart even if their text matches.
    name_key = (type(name).__name__, name.name) if isinstance(name, enum.Enum) else ("plain", name)
    return name_key, None if columns is None else tuple(columns)


def test_constraint_ids_distinct_exactly_when_pairs_distinct():
    pairs = _random_pairs(4000, seed=20240611)
    # Hand-picked join/split tricks on top of the random ones.
    for name in (ConstraintName.FREQUENCY_RULE, None):
        pairs += [
            (name, ["a,b"]), (name, ["a", "b"]), (name, ['a","b']), (name, ["a:b"]),
            (name, ["a", "", "b"]), (name, ["", ""]), (name, [""]), (name, []), (name, None),
            (name, ["null"]),
        ]
    ids = {}
    for pair in pairs:
        cid = get_constraint_id(constraint_name=pair[0], columns=pair[1])
        assert isinstance(cid, str)
        ids.setdefault(cid, set()).add(_pair_key(pair))
    collisions = {cid: keys for cid, keys in ids.items() if len(keys) > 1}
    assert not collisions
    # Same pair asked again yields the same id (ids are stored and compared later).
    for pair in pairs[:200]:
        assert get_constraint_id(constraint_name=pair[0], columns=list(pair[1]) if pair[1] is not None else None) in ids


def test_constraint_id_does_not_modify_columns():
    columns = ["b", "a"]
    get_constraint_id(constraint_name=ConstraintName.SPAN_RULE, columns=columns)
    assert columns == ["b", "a"]


# ---------------------------------------------------------------------------
# get_primitive_value
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected, expected_type",
    [
        (np.int64(3), 3, int),
        (np.int32(-7), -7, int),
        (np.uint64(2**64 - 1), 2**64 - 1, int),
        (np.float64(0.1), 0.1, float),
        (np.float32(0.1), float(np.float32(0.1)), float),
        (np.bool_(True), True, bool),
        (np.bool_(False), False, bool),
    ],
)
def test_numpy_scalars_become_python_values(value, expected, expected_type):
    result = get_primitive_value(value)
    assert type(result) is expected_type
    assert result == expected


def test_numpy_nan_stays_nan_float():
    result = get_primitive_value(np.float64("nan"))
    assert type(result) is float and math.isnan(result)


@pytest.mark.parametrize(
    "value",
    [3, 2.5, True, 10**30, "x", None, datetime.date(2020, 1, 1), object(), [1, 2]],
    ids=repr,
)
def test_non_numpy_values_returned_unchanged(value):
    assert get_primitive_value(value) is value


# ---------------------------------------------------------------------------
# get_processed_key
# ---------------------------------------------------------------------------

_rng = np.random.default_rng(7)
_RANDOM_FLOATS = list(_rng.standard_normal(300) * 10.0 ** _rng.integers(-20, 20, 300))

_SERIES = {
    "int64": pd.Series([3, -7, 0, 2**62, -(2**63), 3], dtype="int64"),
    "float64": pd.Series(
        [0.1, 1e16, 5.0, 1e-05, np.nan, 1.5, 1e15, 1e-4, 123456789.123, 0.30000000000000004,
         2.5e-7, 1e22, np.inf, -np.inf, -0.0, 5e-324, 9999999999999998.0, 0.1],
        dtype="float64",
    ),
    "float64_random": pd.Series(_RANDOM_FLOATS, dtype="float64"),
    "float32": pd.Series([0.1, 1.5, 16777217, 1e-05, np.nan, 3.4e38, 1e16, 5.0, 0.3, 0.1], dtype="float32"),
    "float32_random": pd.Series(_RANDOM_FLOATS[:100], dtype="float32"),
    "bool": pd.Series([True, False, True], dtype="bool"),
    "str": pd.Series(["a", "", " b ", "é", "None", "nan", "1", "a"], dtype=object),
    "date": pd.Series([datetime.date(2020, 1, 2), datetime.date(1, 1, 1), datetime.date(9999, 12, 31)]),
    "object": pd.Series(
        [7, 2.5, "x", None, datetime.date(2020, 1, 1), 1e16, np.int64(3), np.float32(0.1), False, 7],
        dtype=object,
    ),
}


def _is_nan(value):
    return isinstance(value, (float, np.floating)) and np.isnan(value)


def _positions_of(series, category):
    """Rows of the series whose payload value equals the category."""
    positions = []
    for position, value in enumerate(series.to_numpy()):
        if category is None or value is None:
            same = category is value
        elif _is_nan(category) or _is_nan(value):
            same = _is_nan(category) and _is_nan(value)
        else:
            same = bool(value == category)
        if same:
            positions.append(position)
    return positions


@pytest.mark.parametrize("dtype_name", list(_SERIES))
def test_processed_key_matches_pandas_text_of_array_elements(dtype_name):
    series = _SERIES[dtype_name]
    texts = series.astype(str)
    for position, value in enumerate(series.to_numpy()):
        key = get_processed_key(value)
        assert type(key) is str
        assert key == texts.iloc[position], (position, value)


@pytest.mark.parametrize("dtype_name", list(_SERIES))
def test_processed_key_matches_pandas_text_of_value_counts_categories(dtype_name):
    series = _SERIES[dtype_name]
    texts = series.astype(str)
    categories = series.value_counts(dropna=False).index
    for i in range(len(categories)):
        category = categories[i]
        positions = _positions_of(series, category)
        assert positions, category
        key = get_processed_key(category)
        for position in positions:
            assert key == texts.iloc[position], (category, position)


# ---------------------------------------------------------------------------
# get_limits_with_buffer
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "low, high, expected",
    [
        (0, 10, (-0.5, 10.5)),
        (-3, -1, (-3.1, -0.9)),
        (5, 5, (5.0, 5.0)),
        (-2.5, -2.5, (-2.5, -2.5)),
        (np.int64(0), np.int64(10), (-0.5, 10.5)),
        (0, float("inf"), (float("-inf"), float("inf"))),
    ],
)
def test_limits_with_buffer_table(low, high, expected):
    result = get_limits_with_buffer(low, high)
    assert isinstance(result, tuple) and len(result) == 2
    assert all(type(x) is float for x in result)
    assert result == pytest.approx(expected, rel=1e-15, abs=0)


def test_limits_with_buffer_are_computed_in_float64():
    rng = random.Random(3)
    samples = [(np.float32(0.1), np.float32(0.3)), (np.int64(2), np.int64(2**62)), (0.1, 0.3), (2**63 + 1, 2**64)]
    for _ in range(500):
        a = rng.uniform(-1e6, 1e6) * 10 ** rng.randint(-8, 8)
        b = rng.uniform(-1e6, 1e6) * 10 ** rng.randint(-8, 8)
        samples.append((min(a, b), max(a, b)))
    for low, high in samples:
        lo, hi = float(low), float(high)
        width = hi - lo
        assert get_limits_with_buffer(low, high) == (lo - 0.05 * width, hi + 0.05 * width)


@pytest.mark.parametrize("low, high", [(float("nan"), 1.0), (1.0, float("nan")), (np.nan, np.nan)])
def test_limits_with_buffer_propagate_nan(low, high):
    lower, upper = get_limits_with_buffer(low, high)
    assert math.isnan(lower) and math.isnan(upper)


# ---------------------------------------------------------------------------
# get_tail_thresholds
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "threshold, expected",
    [
        (0.01, ("1%", "99%")),
        (0.07, ("7%", "93%")),
        (0.005, ("0.5%", "99.5%")),
        (0.1, ("10%", "90%")),
        (0.0, ("0%", "100%")),
        (0, ("0%", "100%")),
        (0.0125, ("1.25%", "98.75%")),
        (1e-7, ("0.00001%", "99.99999%")),
        (np.float64(0.03), ("3%", "97%")),
    ],
)
def test_tail_threshold_labels(threshold, expected):
    assert get_tail_thresholds(threshold) == expected


def _decimal_text(value):
    return format(value.normalize(), "f")


@pytest.mark.parametrize("steps", [1000, 10000])
def test_tail_threshold_labels_are_free_of_binary_noise_over_grid(steps):
    # Thresholds such as 0.07 are not exact in binary; the labels must still be
    # the short decimal text, otherwise Spark reports a different percentile row.
    scale = Decimal(steps) / Decimal(100)
    for i in range(steps // 10 + 1):
        lower, upper = get_tail_thresholds(i / steps)
        pct = Decimal(i) / scale
        assert (lower, upper) == (_decimal_text(pct) + "%", _decimal_text(100 - pct) + "%"), i
        # Must never clash with the quartile rows a summary always carries.
        assert not {lower, upper} & {"25%", "50%", "75%"}


@pytest.mark.parametrize(
    "a, b",
    [
        (0.01, np.float64(0.01)),
        (0.01, 0.1 / 10),
        (0.03, 3 * 0.01),
        (0, 0.0),
        (0.0, -0.0),
    ],
)
def test_equal_thresholds_give_equal_labels(a, b):
    assert a == b
    assert get_tail_thresholds(a) == get_tail_thresholds(b)


@pytest.mark.parametrize("threshold", [0.11, -0.01, 0.25, 0.1000000000000001, 1, float("nan"), float("inf")])
def test_tail_threshold_out_of_range_rejected(threshold):
    with pytest.raises(ValueError):
        get_tail_thresholds(threshold)


@pytest.mark.spark
def test_spark_summary_accepts_tail_labels(spark):
    thresholds = [0.01, 0.005, 0.0, 0.1]
    labels = [label for t in thresholds for label in get_tail_thresholds(t)]
    df = spark.createDataFrame([(float(i),) for i in range(1, 1001)], ["x"])
    rows = df.summary(*labels).collect()
    assert [row["summary"] for row in rows] == labels
    values = {row["summary"]: float(row["x"]) for row in rows}
    assert values["0%"] == 1.0 and values["100%"] == 1000.0
    for t in thresholds:
        lower, upper = get_tail_thresholds(t)
        assert values[lower] <= values[upper]


# ---------------------------------------------------------------------------
# get_max_bins_for_column
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "count, modifier, expected",
    [
        (1234, 0.01, 13),
        (50, 0.01, 1),
        (0, 0.01, 1),
        (100, 0.01, 1),
        (101, 0.01, 2),
        (700, 0.01, 7),
        (100, 0.07, 8),  # 0.07 * 100 is 7.000000000000001 in floating point
        (300, {"a": 0.5}, 150),
        (301, {"a": 0.5}, 151),
        (1234, {"b": 0.5}, 13),
        (1234, {}, 13),
        (1234, 1, 1234),
        (1234, 0, 1),
        (np.int64(1234), np.float64(0.01), 13),
    ],
)
def test_max_bins_table(count, modifier, expected):
    result = get_max_bins_for_column("a", {"a": count, "other": 10**6}, modifier)
    assert type(result) is int
    assert result == expected


def test_max_bins_matches_ceil_of_product():
    modifiers = [0.01, 0.07, 0.1, 0.29, 0.57, 1 / 3, 0.015, 1.1, 2, 3]
    for modifier, count in itertools.product(modifiers, range(0, 1500)):
        expected = max(1, math.ceil(modifier * count))
        assert get_max_bins_for_column("c", {"c": count}, modifier) == expected
        assert get_max_bins_for_column("c", {"c": count}, {"c": modifier, "z": 99}) == expected


def test_max_bins_per_column_modifiers_do_not_leak():
    counts = {"a": 1000, "b": 1000, "c": 1000}
    modifiers = {"a": 0.5, "b": 0.1}
    assert [get_max_bins_for_column(c, counts, modifiers) for c in "abc"] == [500, 100, 10]


def test_max_bins_missing_count_raises_key_error():
    with pytest.raises(KeyError):
        get_max_bins_for_column("missing", {"a": 10}, 0.01)


# ---------------------------------------------------------------------------
# check_user_override
# ---------------------------------------------------------------------------


def _single(features, **flags):
    return {"constraint_type": "single", "features": features, **flags}


def _double(features, **flags):
    return {"constraint_type": "double", "features": features, **flags}


T, F = True, False
OFF_RANGE = {"learn_range_constraint": False}
OFF_DIST = {"learn_distribution_constraint": False}


@pytest.mark.parametrize(
    "kind, columns, overrides, expected",
    [
        pytest.param(SINGLE, ["age"], [], (T, T), id="no-overrides"),
        pytest.param(SINGLE, ["age"], None, (T, T), id="none-overrides"),
        pytest.param(SINGLE, ["age"], [_single(["AGE", "income"], **OFF_RANGE)], (T, F), id="single-case-insensitive"),
        pytest.param(SINGLE, ["Age"], [_single(["age"], **OFF_RANGE)], (T, F), id="single-caller-case"),
        pytest.param(SINGLE, ["age"], [_single(["income"], **OFF_RANGE)], (T, T), id="single-other-column"),
        pytest.param(SINGLE, ["age"], [{"constraint_type": "Single", "features": ["age"], **OFF_RANGE}], (T, T), id="type-is-case-sensitive"),
        pytest.param(SINGLE, ["age"], [{"features": ["age"], **OFF_RANGE}], (T, T), id="missing-type-skipped"),
        pytest.param(SINGLE, ["age"], [_single(["age"], **OFF_DIST), _single(["age"], **OFF_RANGE)], (F, T), id="single-first-wins"),
        pytest.param(SINGLE, ["age"], [_single(["age"]), _single(["age"], **OFF_RANGE)], (T, T), id="single-first-wins-without-flags"),
        pytest.param(SINGLE, ["age"], [_double([["age"]], **OFF_RANGE)], (T, T), id="pair-entry-ignored-for-single"),
        pytest.param(SINGLE, ["age", "zzz"], [_single(["age"], **OFF_RANGE)], (T, T), id="single-needs-all-names"),
        pytest.param(SINGLE, [], [_single([], **OFF_RANGE)], (T, F), id="empty-names-covered"),
        pytest.param(SINGLE, [], [_double([], **OFF_RANGE), _single(["x"], **OFF_DIST)], (F, T), id="empty-names-first-single"),
        pytest.param(SINGLE, ["straße"], [_single(["STRASSE"], **OFF_RANGE)], (T, F), id="unicode-upper-sharp-s"),
        pytest.param(SINGLE, ["ﬁle"], [_single(["file"], **OFF_RANGE)], (T, F), id="unicode-upper-ligature"),
        pytest.param(PAIR, ["income", "age"], [_double([["AGE", "INCOME"]], **OFF_DIST)], (F, T), id="pair-exact-unordered"),
        pytest.param(PAIR, ["age", "income"], [_double([["income", "age"]], **OFF_RANGE)], (T, F), id="pair-group-order"),
        pytest.param(PAIR, ["age", "city"], [_double([["age"]], **OFF_RANGE)], (T, F), id="pair-one-name-group"),
        pytest.param(PAIR, ["age", "income"], [_double([["age", "city"], ["income", "city"]], **OFF_RANGE)], (T, T), id="pair-partial-groups"),
        pytest.param(PAIR, ["age", "income"], [_double([["AGE", "age"]], **OFF_RANGE)], (T, T), id="pair-duplicate-group"),
        pytest.param(PAIR, ["age", "age"], [_double([["age", "AGE"]], **OFF_RANGE)], (T, F), id="pair-same-column-twice"),
        pytest.param(PAIR, ["age", "income"], [_double([[]], **OFF_RANGE)], (T, T), id="pair-empty-group"),
        pytest.param(PAIR, ["age", "income"], [_double([["age", "income", "city"]], **OFF_RANGE)], (T, T), id="pair-three-name-group"),
        pytest.param(PAIR, ["age", "income"], [_single(["age", "income"], **OFF_RANGE)], (T, T), id="single-entry-ignored-for-pair"),
        pytest.param(
            PAIR, ["age", "income"],
            [_double([["age", "income"]], **OFF_DIST), _double([["income"]], **OFF_RANGE)],
            (F, T), id="pair-first-wins",
        ),
        pytest.param(
            PAIR, ["age", "income"],
            [_double([["city"]], **OFF_RANGE), _double([["INCOME"]], **OFF_DIST)],
            (F, T), id="pair-nonmatching-entry-skipped",
        ),
        pytest.param(
            PAIR, ["age", "income"],
            [_double([["income"]]), _double([["age", "income"]], **OFF_RANGE)],
            (T, T), id="pair-first-wins-without-flags",
        ),
        pytest.param("SINGLE_COLUMN", ["age"], [_single(["age"], **OFF_RANGE)], (T, T), id="other-kind-text-is-pair"),
        pytest.param(None, ["age"], [_double([["age"]], **OFF_RANGE)], (T, F), id="none-kind-is-pair"),
    ],
)
def test_check_user_override_table(kind, columns, overrides, expected):
    result = check_user_override(columns, kind, overrides)
    assert type(result) is tuple
    assert [type(flag) for flag in result] == [bool, bool]
    assert result == expected


@pytest.mark.parametrize(
    "flag, expected",
    [
        (None, True),
        (True, True),
        (1, True),
        (1.0, True),
        (np.True_, True),
        (np.int64(1), True),
        (False, False),
        (0, False),
        (np.False_, False),
        ("", False),
        ("true", False),
        ("false", False),
        (2, False),
        (0.5, False),
    ],
    ids=repr,
)
def test_flag_values_are_coerced_to_bool(flag, expected):
    overrides = [_single(["a"], learn_distribution_constraint=flag, learn_range_constraint=flag)]
    result = check_user_override(["a"], SINGLE, overrides)
    assert [type(x) for x in result] == [bool, bool]
    assert result == (expected, expected)


def test_keyword_call_and_caller_list_untouched():
    columns = ["age", "straße"]
    overrides = [_double([["AGE", "STRASSE"]], **OFF_DIST)]
    assert check_user_override(column_names=columns, constraint_kind=PAIR, user_overrides=overrides) == (F, T)
    assert columns == ["age", "straße"]
    assert overrides == [_double([["AGE", "STRASSE"]], **OFF_DIST)]


@pytest.mark.parametrize("overrides", [None, []])
def test_no_overrides_does_not_look_at_column_names(overrides):
    assert check_user_override(None, SINGLE, overrides) == (T, T)


class _TextKind(str, enum.Enum):
    SINGLE = "single_column"


@pytest.mark.parametrize(
    "args, message",
    [
        ((("age",), SINGLE, None), "Argument 'column_names' has incorrect type (expected list, got tuple)"),
        (("age", SINGLE, None), "Argument 'column_names' has incorrect type (expected list, got str)"),
        ((("age",), 5, 7), "Argument 'column_names' has incorrect type (expected list, got tuple)"),
        ((["age"], ConstraintKind.SINGLE_COLUMN, None), "Argument 'constraint_kind' has incorrect type (expected str, got ConstraintKind)"),
        ((["age"], _TextKind.SINGLE, None), "Argument 'constraint_kind' has incorrect type (expected str, got _TextKind)"),
        ((["age"], 5, 7), "Argument 'constraint_kind' has incorrect type (expected str, got int)"),
        ((["age"], SINGLE, ({},)), "Argument 'user_overrides' has incorrect type (expected list, got tuple)"),
        ((["age"], SINGLE, {}), "Argument 'user_overrides' has incorrect type (expected list, got dict)"),
        ((["age"], SINGLE, False), "Argument 'user_overrides' has incorrect type (expected list, got bool)"),
    ],
)
def test_argument_type_errors(args, message):
    with pytest.raises(TypeError) as excinfo:
        check_user_override(*args)
    assert str(excinfo.value) == message


@pytest.mark.parametrize(
    "columns, kind, overrides, error, match",
    [
        (None, SINGLE, [_single(["x"])], TypeError, "'NoneType' object is not iterable"),
        (["age"], SINGLE, [{"constraint_type": "single"}], TypeError, None),
        (["age"], PAIR, [{"constraint_type": "double"}], TypeError, None),
        ([1], SINGLE, [_single(["x"])], AttributeError, None),
        (["age"], SINGLE, [_single([1])], AttributeError, None),
    ],
)
def test_malformed_input_errors(columns, kind, overrides, error, match):
    with pytest.raises(error, match=match):
        check_user_override(columns, kind, overrides)


def test_entry_without_features_is_fine_when_kind_differs():
    assert check_user_override(["age"], SINGLE, [{"constraint_type": "double"}]) == (T, T)


def test_missing_argument_rejected():
    with pytest.raises(TypeError):
        check_user_override(["a"], SINGLE)

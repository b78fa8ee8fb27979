"""Generated payload frames of every column type the checks meet (object mixes, nullable, Arrow
backed, categorical, tz-aware datetimes, narrow floats, uint64 extremes) in every layout (strided,
read-only, shuffled, duplicate and MultiIndex labels), checked by each of the four kinds and by the
manager. Each check gives the marks and counts of the plain pandas reading in tests/reference, or
fails with a plain Python exception where that reading fails."""
import logging
import warnings

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
from quorvel_tandrel_utils.drift.batch.constraints.manager import DataConstraintMgr
from reference import checks
from reference.counts import check_payload

FUZZ = settings(max_examples=150, deadline=None, derandomize=True, database=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

N_MAX = 12
TEXTS = ["a", "b", "1", "2", "1.0", "True", "False", "nan", "None", "", "é", "日本", " a",
         "2020-01-01", "2020-01-01 00:00:00"]
NUMBERS = [0, 1, 2, 5, 10, 20, 49, 50, -1, -10, 127, -128, 255]
STAMPS = [pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-01 12:30"), pd.Timestamp("2021-06-30")]


@pytest.fixture(autouse=True)
def quiet_counts_log():
    logging.disable(logging.CRITICAL)
    yield
    logging.disable(logging.NOTSET)


def gaps(draw, values, allow=True):
    if not allow:
        return values
    holes = draw(st.lists(st.booleans(), min_size=len(values), max_size=len(values)))
    return [None if hole else v for v, hole in zip(values, holes)]


def pick(draw, pool, n):
    return draw(st.lists(st.sampled_from(pool), min_size=n, max_size=n))


# Each column type: how to draw n values of it. Arrow-backed numbers are "arrow" so that the
# categorical-numeric range kind can leave them to its own test.
def _texts(draw, n):
    return pd.Series(gaps(draw, pick(draw, TEXTS, n)), dtype=object)


def _object_mix(draw, n):
    pool = TEXTS[:6] + [1, 2, 1.0, 2.5, True, False, -0.0, np.nan, None, np.int64(1), np.str_("a"),
                        10**20, pd.Timestamp("2020-01-01")]
    return pd.Series(pick(draw, pool, n), dtype=object)


def _ints(dtype, pool):
    return lambda draw, n: pd.Series(pick(draw, pool, n), dtype=dtype)


def _nullable(dtype, pool):
    return lambda draw, n: pd.Series(gaps(draw, pick(draw, pool, n)), dtype=dtype)


def _floats(dtype):
    pool = [0.0, -0.0, 0.5, 1.0, 2.0, 2.5, 10.0, 20.0, 49.0, 50.0, 1e20, np.nan, np.inf, -np.inf]
    return lambda draw, n: pd.Series(pick(draw, pool, n), dtype=dtype)


def _uint64_extremes(draw, n):
    pool = [0, 1, 2, 10, 2**53 + 1, 2**63, 2**64 - 1]
    return pd.Series(np.array(pick(draw, pool, n), dtype=np.uint64))


def _categorical(draw, n):
    values = gaps(draw, pick(draw, TEXTS[:5], n))
    return pd.Series(values, dtype="category")


def _int_categorical(draw, n):
    return pd.Series(pick(draw, [1, 2, 10], n), dtype="category")


def _datetimes(tz):
    def make(draw, n):
        values = gaps(draw, pick(draw, STAMPS, n))
        series = pd.Series(values, dtype="datetime64[ns]")
        return series.dt.tz_localize(tz) if tz else series
    return make


def _dates(draw, n):
    return pd.Series([None if v is None else v.date() for v in gaps(draw, pick(draw, STAMPS, n))],
                     dtype=object)


COLUMN_TYPES = {
    "object-texts": _texts,
    "object-mix": _object_mix,
    "int64": _ints("int64", NUMBERS + [2**62, -(2**63)]),
    "int8": _ints("int8", [-128, -1, 0, 1, 2, 127]),
    "uint8": _ints("uint8", [0, 1, 2, 255]),
    "uint64-extremes": _uint64_extremes,
    "bool": lambda draw, n: pd.Series(pick(draw, [True, False], n), dtype=bool),
    "float64": _floats("float64"),
    "float32": _floats("float32"),
    "float16": _floats("float16"),
    "Int64": _nullable("Int64", NUMBERS),
    "Int8": _nullable("Int8", [-128, 0, 1, 127]),
    "UInt64": _nullable("UInt64", [0, 1, 2**64 - 1]),
    "Float64": _nullable("Float64", [0.0, 0.5, 1.0, 2.0, 20.0, 50.0]),
    "boolean": _nullable("boolean", [True, False]),
    "string": _nullable("string", TEXTS),
    "string[pyarrow]": _nullable("string[pyarrow]", TEXTS),
    "category": _categorical,
    "int-category": _int_categorical,
    "datetime": _datetimes(None),
    "datetime-utc": _datetimes("UTC"),
    "datetime-berlin": _datetimes("Europe/Berlin"),
    "date-objects": _dates,
    "arrow-int64": _nullable("int64[pyarrow]", NUMBERS),
    "arrow-double": _nullable("double[pyarrow]", [0.0, 0.5, 2.0, 20.0, 50.0]),
    "arrow-bool": _nullable("bool[pyarrow]", [True, False]),
    "arrow-string": _nullable(pd.ArrowDtype(pa.string()), TEXTS),
}
LAYOUTS = ["plain", "strided", "reversed", "read-only", "shuffled", "text-labels",
           "duplicate-labels", "multiindex"]


def laid_out(frame, layout, draw):
    n = len(frame)
    if layout == "strided":
        # every column a view with a step of two rows
        doubled = pd.concat([frame, frame]).sort_index(kind="stable")
        return doubled.iloc[::2]
    if layout == "reversed":
        return frame.iloc[::-1]
    if layout == "read-only":
        columns = {}
        for name, series in frame.items():
            if isinstance(series.dtype, np.dtype):
                values = series.to_numpy(copy=True)
                values.flags.writeable = False
                series = pd.Series(values, index=series.index, copy=False)
            columns[name] = series
        return pd.DataFrame(columns, copy=False)
    if layout == "shuffled":
        return frame.set_axis(draw(st.permutations(range(100, 100 + n))))
    if layout == "text-labels":
        return frame.set_axis([f"row{i}" for i in draw(st.permutations(range(n)))])
    if layout == "duplicate-labels":
        return frame.set_axis([i % 3 for i in range(n)])
    if layout == "multiindex":
        return frame.set_axis(pd.MultiIndex.from_arrays([[i % 2 for i in range(n)], list(range(n))]))
    return frame


@st.composite
def payloads(draw):
    n = draw(st.integers(0, N_MAX))
    types = {name: draw(st.sampled_from(sorted(COLUMN_TYPES))) for name in ("c", "d", "x")}
    frame = pd.DataFrame({"rid": [f"r{i}" for i in range(n)]})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, type_name in types.items():
            frame[name] = COLUMN_TYPES[type_name](draw, n).set_axis(frame.index)
    layout = draw(st.sampled_from(LAYOUTS))
    event(f"layout {layout}")
    return laid_out(frame, layout, draw), types


def texts_of(series):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return sorted(set(series.dropna().astype(str))) or ["a"]


@st.composite
def range_records(draw):
    lo = draw(st.sampled_from([0, 0.0, 1, 2.0, 10, 19.5, 45, -1e300, 2**53]))
    hi = lo + draw(st.sampled_from([0, 1, 10, 20.0, 1e300]))
    return {"min": lo, "max": hi, "count": 1}


@st.composite
def constraint_sets(draw, payload, types):
    """One constraint of each kind on the payload's columns, its keys drawn partly from the
    payload's own texts so that both verdicts occur."""
    c_texts, d_texts, x_texts = (texts_of(payload[k]) for k in ("c", "d", "x"))
    keys = st.sampled_from(TEXTS)

    def some(texts, most=4):
        return draw(st.lists(st.one_of(st.sampled_from(texts), keys), max_size=most))

    records = [
        {"name": "frequency_rule", "id": "freq_c", "kind": "single_column", "columns": ["c"],
         "content": {"frequency_distribution": {k: 1 for k in some(c_texts)}}},
        {"name": "frequency_rule", "id": "freq_x", "kind": "single_column", "columns": ["x"],
         "content": {"frequency_distribution": {k: 1 for k in some(x_texts)}}},
        {"name": "span_rule", "id": "span_x", "kind": "single_column", "columns": ["x"],
         "content": {"ranges": draw(st.lists(range_records(), max_size=3))}},
        {"name": "pair_frequency_rule", "id": "pair_cd", "kind": "two_column", "columns": ["c", "d"],
         "content": {"source_column": "c", "target_column": "d",
                     "rare_pairs": {k: some(d_texts, 3) for k in some(c_texts, 3)}}},
    ]
    records.append(
        {"name": "grouped_span_rule", "id": "grouped_cx", "kind": "two_column",
         "columns": ["c", "x"],
         "content": {"source_column": "c", "target_column": "x",
                     "ranges": {k: draw(st.lists(range_records(), max_size=2))
                                for k in some(c_texts, 3)}}})
    constraint_set = DataConstraintSet()
    constraint_set.from_json({"version": "0.02_batch", "constraints": records})
    return constraint_set


def outcome(call):
    try:
        return call(), None
    except Exception as error:  # noqa: BLE001 - any refusal is compared below
        assert not isinstance(error, SystemError), repr(error)
        return None, error


def assert_same(fast, plain, compare):
    (fast_value, fast_error), (plain_value, plain_error) = fast, plain
    if plain_error is not None:
        assert fast_error is not None, f"marked where the plain reading fails with {plain_error!r}"
        event(f"both fail: {type(plain_error).__name__} {str(plain_error)[:60]}")
        return
    assert fast_error is None, f"{fast_error!r} where the plain reading gives marks"
    compare(fast_value, plain_value)


@FUZZ
@given(data=st.data())
def test_each_kind_marks_any_payload_like_the_plain_reading(data):
    payload, types = data.draw(payloads())
    event(f"c {types['c']}")
    constraint_set = data.draw(constraint_sets(payload, types))
    before = payload.copy(deep=True)
    for constraint in constraint_set.constraints.values():
        fast_result = pd.DataFrame({constraint.id: 0}, index=payload.index, dtype="int64")
        plain_result = fast_result.copy()
        assert_same(
            outcome(lambda: constraint.check_violations(payload, fast_result)),
            outcome(lambda: checks.check(constraint, payload, plain_result)),
            lambda *_: pd.testing.assert_frame_equal(fast_result, plain_result, obj=constraint.id))
    # a check reads the payload and never changes it
    pd.testing.assert_frame_equal(payload, before)


class Counter:
    def add(self, counts):
        self.counts = counts


@FUZZ
@given(data=st.data())
def test_the_manager_marks_and_counts_any_payload_like_the_plain_reading(data):
    payload, types = data.draw(payloads())
    constraint_set = data.draw(constraint_sets(payload, types))
    features = ["c", "d", "x", "C"]
    counter = Counter()

    def fast():
        result = DataConstraintMgr.check_violations(3, constraint_set, payload, counter, "rid",
                                                    feature_columns=list(features))
        return result, counter.counts

    def compare(fast_value, plain_value):
        pd.testing.assert_frame_equal(fast_value[0], plain_value[0])
        assert fast_value[1] == plain_value[1]

    assert_same(outcome(fast), outcome(lambda: check_payload(constraint_set, payload, "rid", features)),
                compare)

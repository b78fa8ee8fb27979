"""pandas' nullable, Arrow-backed, categorical, Arrow dictionary-encoded and sparse dtypes on the
service path: learning from a frame in such dtypes gives the document that the same data in numpy
dtypes gives (float64 with NaN for a missing number, object for text and for booleans with a
missing value, the dense or decoded values), and checking a payload in such dtypes gives the marks
and violation information of the numpy payload, for each of the four kinds. Dates, times,
decimals, periods, intervals and Arrow binary values are learnt and checked as their texts. A
missing value (None, pd.NA, NaN) violates nothing wherever it stands, every learnt document is
JSON-writable, and a set read back from its document marks what the learnt set marks."""
import ast
import decimal
import json

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from quorvel_tandrel_utils.drift.sentinel_builder import DriftTrainer
from service.core.constraints.entity import DataConstraintSet
from service.core.constraints.manager import DataConstraintMgr
from service.core.constraints.pair_frequency_rule import CatCatDistributionConstraint

KINDS = {"span_rule", "shape_rule", "grouped_shape_rule", "pair_frequency_rule"}
FEATURES = ["c", "d", "e", "b", "bn", "x", "k"]


def _frame(rng, n, shift=0.0):
    """c: text with None; d: small ints; e: small whole floats with NaN; b: bool; bn: bool with
    None (object); x: continuous float with NaN; k: continuous ints. d, b and bn follow c, so
    that some of their pairs with it are rare."""
    c = rng.choice(np.array(["a", "b", "c"], dtype=object), n, p=[0.5, 0.35, 0.15])
    d = np.where(c == "a", rng.integers(0, 3, n), rng.integers(2, 5, n))
    e = rng.integers(0, 4, n).astype(float)
    x = rng.normal(50 + shift, 10 + shift, n)
    b = rng.random(n) < np.where(c == "c", 0.03, 0.7)
    bn = rng.random(n) < np.where(c == "b", 0.02, 0.4)
    frame = pd.DataFrame({"c": c, "d": d, "e": e, "b": b, "bn": bn.astype(object), "x": x,
                          "k": rng.integers(0, 1000, n)})
    for column, share in (("c", 0.05), ("e", 0.05), ("bn", 0.05), ("x", 0.05)):
        holes = rng.random(n) < share
        frame.loc[holes, column] = None if frame[column].dtype == object else np.nan
    return frame


@pytest.fixture(scope="module")
def training():
    return _frame(np.random.default_rng(3), 600)


@pytest.fixture(scope="module")
def payload():
    frame = _frame(np.random.default_rng(4), 300, shift=15.0)
    frame.loc[:9, "x"] = [500.0, -400.0, np.nan, 1e6, 55.0, 2000.0, -1.0, 0.0, 90.0, 300.0]
    frame.loc[:4, "k"] = [-500, 5000, 20000, 999, -1]
    frame.loc[10:29, "c"] = "a"
    frame.loc[10:29, "d"] = 3  # a pair that training holds rarely
    frame.loc[30:39, "c"] = "z"  # a category training never saw
    frame.loc[40:49, ["c", "b", "bn"]] = ["c", True, False]
    frame.loc[50:59, ["c", "b", "bn"]] = ["b", False, True]
    return frame.assign(scoring_id=np.arange(len(frame)) * 7)


def _object_holding(missing):
    def convert(series):
        return series.astype(object).where(series.notna(), missing)
    return convert


def _arrow_dictionary(indices, values):
    def convert(series):
        encoded = pa.array(series, type=values, from_pandas=True).dictionary_encode()
        return pd.Series(pd.arrays.ArrowExtensionArray(
            encoded.cast(pa.dictionary(indices, values))), index=series.index)
    return convert


def _day_texts(tz=None):
    """Small whole numbers as the texts of so many days after a date, NaN where one is missing."""
    def convert(series):
        days = pd.Timestamp("2021-03-01", tz=tz) + pd.to_timedelta(series, unit="D")
        return days.astype(object).where(days.notna(), np.nan).map(str, na_action="ignore")
    return convert


def _duration_texts(series):
    durations = pd.to_timedelta(series, unit="D")
    return durations.astype(object).where(durations.notna(), np.nan).map(str, na_action="ignore")


def _dates(to=None, tz=None):
    """The texts of dates as a datetime64 column, in the time zone `tz` or the dtype `to`."""
    def convert(series):
        dates = pd.to_datetime(series)
        if tz is not None:
            dates = dates.dt.tz_convert(tz)
        return dates if to is None else dates.astype(to)
    return convert


def _date_texts(series):
    """Small whole numbers as the texts of so many days after a date (no time), NaN where one is
    missing."""
    days = pd.Timestamp("2021-03-01") + pd.to_timedelta(series, unit="D")
    return days.dt.date.astype(object).where(days.notna(), np.nan).map(str, na_action="ignore")


def _objects(convert, missing=None):
    """The values `convert` makes of a column of texts, one by one in an object column, with
    `missing` where a value is missing."""
    def objects(series):
        values = convert(series)
        return values.astype(object).where(values.notna(), missing)
    return objects


def _texts_of(make):
    """The texts of the values `make` turns a column into, NaN where one is missing."""
    def convert(series):
        values = make(series)
        return values.astype(object).where(values.notna(), np.nan).map(str, na_action="ignore")
    return convert


def _intervals(series):
    """Small numbers n as the intervals (n, n + 1]."""
    return pd.Series([np.nan if pd.isna(v) else pd.Interval(v, v + 1) for v in series],
                     index=series.index)


def _parsed_intervals(texts):
    def interval(text):
        left, right = (json.loads(bound) for bound in text[1:-1].split(", "))
        return pd.Interval(left, right)
    return pd.Series([np.nan if pd.isna(t) else interval(t) for t in texts], index=texts.index)


def _encoded(series):
    return series.map(lambda v: str(v).encode(), na_action="ignore")


def _arrow_binary(texts):
    values = [None if pd.isna(t) else ast.literal_eval(t) for t in texts]
    return pd.Series(pd.arrays.ArrowExtensionArray(pa.array(values, pa.binary())),
                     index=texts.index)


def _cent_texts(series):
    return series.map(lambda v: f"{v:.2f}", na_action="ignore").astype(object)


def _arrow_decimals(series):
    values = [None if pd.isna(v) else decimal.Decimal(v) for v in series]
    return pd.Series(pd.arrays.ArrowExtensionArray(pa.array(values, pa.decimal128(6, 2))),
                     index=series.index)


# Each case: per column, the dtype (or conversion) of the numpy frame (None: the training frame's
# own) and the dtype (or conversion of the numpy frame's column) of the frame under test. A case
# marked check_only compares checks alone: an object column of numbers is categorical when learnt,
# unlike its float64 equivalent. The frames' "bn" is a boolean column with gaps, as object.
CASES = {
    "Int64": {"d": (None, "Int64"), "e": (None, "Int64"), "k": (None, "Int64")},
    "Int8": {"d": ("int8", "Int8")},
    "UInt8": {"d": ("uint8", "UInt8")},
    "UInt64": {"k": ("uint64", "UInt64")},
    "Float64": {"x": (None, "Float64"), "e": (None, "Float64")},
    "Float32": {"x": ("float32", "Float32")},
    "boolean": {"b": (None, "boolean"), "bn": (None, "boolean")},
    "string": {"c": (None, "string")},
    "string[pyarrow]": {"c": (None, "string[pyarrow]")},
    "arrow-string": {"c": (None, pd.ArrowDtype(pa.string()))},
    "category": {"c": (None, "category"), "bn": (None, "category")},
    "int-category": {"d": (None, "category"), "e": (None, "category")},
    "arrow-int64": {"d": (None, "int64[pyarrow]"), "e": (None, "int64[pyarrow]"),
                    "k": (None, "int64[pyarrow]")},
    "arrow-double": {"x": (None, "double[pyarrow]")},
    "arrow-bool": {"b": (None, "bool[pyarrow]"), "bn": (None, "bool[pyarrow]")},
    "object-None": {"x": (None, _object_holding(None)), "k": (None, _object_holding(None))},
    "object-NA": {"x": (None, _object_holding(pd.NA)), "k": (None, _object_holding(pd.NA))},
    "object-text-NA": {"c": (None, _object_holding(pd.NA)), "bn": (None, _object_holding(pd.NA))},
    "arrow-dictionary-int8": {"c": (None, _arrow_dictionary(pa.int8(), pa.string()))},
    "arrow-dictionary-int32": {"c": (None, _arrow_dictionary(pa.int32(), pa.string())),
                               "bn": (None, _arrow_dictionary(pa.int32(), pa.bool_()))},
    "arrow-dictionary-numbers": {"d": (None, _arrow_dictionary(pa.int8(), pa.int64())),
                                 "e": (None, _arrow_dictionary(pa.int32(), pa.float64())),
                                 "k": (None, _arrow_dictionary(pa.int32(), pa.int64()))},
    "sparse-int": {"d": (None, pd.SparseDtype("int64", 0)), "k": (None, pd.SparseDtype("int64", 0))},
    "sparse-float-nan-fill": {"x": (None, pd.SparseDtype("float64", np.nan)),
                              "e": (None, pd.SparseDtype("float64", np.nan))},
    "sparse-float-0-fill": {"x": (None, pd.SparseDtype("float64", 0.0)),
                            "e": (None, pd.SparseDtype("float64", 0.0))},
    "datetime": {"d": (_day_texts(), _dates()), "e": (_day_texts(), _dates())},
    "datetime-tz": {"d": (_day_texts("Europe/Paris"), _dates(tz="Europe/Paris")),
                    "e": (_day_texts("Europe/Paris"), _dates(tz="Europe/Paris"))},
    "arrow-timestamp": {"d": (_day_texts(), _dates("timestamp[ns][pyarrow]")),
                        "e": (_day_texts(), _dates("timestamp[us][pyarrow]"))},
    "timedelta": {"d": (_duration_texts, pd.to_timedelta), "e": (_duration_texts, pd.to_timedelta)},
    "arrow-decimal": {"d": (_cent_texts, _arrow_decimals), "e": (_cent_texts, _arrow_decimals)},
    "period": {"d": (_date_texts, lambda s: s.astype("period[D]")),
               "e": (_date_texts, lambda s: s.astype("period[D]"))},
    "interval": {"d": (_texts_of(_intervals), _parsed_intervals),
                 "e": (_texts_of(_intervals), _parsed_intervals)},
    "arrow-binary": {"d": (_texts_of(_encoded), _arrow_binary),
                     "e": (_texts_of(_encoded), _arrow_binary)},
    "object-timestamps": {"d": (_day_texts(), _objects(_dates())),
                          "e": (_day_texts("Europe/Paris"),
                                _objects(_dates(tz="Europe/Paris"), pd.NaT))},
    "object-dates": {"d": (_date_texts, _objects(lambda s: pd.to_datetime(s).dt.date))},
    "object-decimals": {"d": (_cent_texts, _objects(lambda s: s.map(decimal.Decimal,
                                                                    na_action="ignore"))),
                        "e": (_cent_texts, _objects(lambda s: s.map(decimal.Decimal,
                                                                    na_action="ignore"),
                                                    pd.NA))},
}
CHECK_ONLY = {"object-None", "object-NA"}


def _in_dtypes(frame, case):
    """The frame in numpy dtypes and the same frame in the case's dtypes."""
    numpy_frame, other = frame.copy(), frame.copy()
    for column, (numpy_dtype, dtype) in case.items():
        if callable(numpy_dtype):
            numpy_frame[column] = numpy_dtype(frame[column])
        elif numpy_dtype is not None:
            numpy_frame[column] = frame[column].astype(numpy_dtype)
        other[column] = dtype(numpy_frame[column]) if callable(dtype) else \
            numpy_frame[column].astype(dtype)
    return numpy_frame, other


def _learn(frame):
    return DataConstraintMgr().learn_constraints(frame, list(FEATURES), progress_bar=False)


def _document(constraint_set):
    document = constraint_set.to_json()
    document.pop("id", None)
    return json.loads(json.dumps(document))


def _check(constraint, payload):
    result = pd.DataFrame({"scoring_id": payload["scoring_id"], constraint.id: 0})
    info = constraint._check_violations(payload, result)
    return info, result[constraint.id].tolist()


@pytest.mark.parametrize("labels", ["0..n-1", "shuffled"])
@pytest.mark.parametrize("name", CASES)
def test_learns_and_checks_as_the_numpy_dtype(name, labels, training, payload):
    case = CASES[name]
    if labels == "shuffled":  # rows are read by position and marked by label
        payload = payload.set_axis(np.random.default_rng(5).permutation(len(payload)) * 3 + 2)
    numpy_training, training_in_dtype = _in_dtypes(training, case)
    expected = _learn(numpy_training)
    dtypes = list(training_in_dtype.dtypes)
    document = _document(_learn(training_in_dtype))  # JSON-writable whatever the dtypes
    assert list(training_in_dtype.dtypes) == dtypes  # the caller's frame stays as it was
    if name not in CHECK_ONLY:
        assert document == _document(expected)

    numpy_payload, payload_in_dtype = _in_dtypes(payload, case)
    reloaded = DataConstraintSet()
    reloaded.from_json(json.loads(json.dumps(expected.to_json())))
    marked = set()
    for constraint in expected.constraints.values():
        if not set(constraint.columns) & set(case):
            continue
        info, marks = _check(constraint, payload_in_dtype)
        assert (info, marks) == _check(constraint, numpy_payload), constraint.id
        # the set read back from its document checks the payload as the learnt set does
        assert _check(reloaded.constraints[constraint.id], payload_in_dtype) == (info, marks), \
            constraint.id
        if any(marks):
            marked.add(constraint.name.value)
    # every kind that reads the case's columns was learnt and marked rows
    columns = set(case)
    reads = {"span_rule", "shape_rule", "grouped_shape_rule"} if columns & {"x", "k"} else \
        {"grouped_shape_rule", "pair_frequency_rule"}
    assert marked >= reads


@pytest.mark.parametrize("name", ["Int64", "Float64", "boolean", "string[pyarrow]", "category",
                                  "arrow-double", "arrow-dictionary-int32",
                                  "arrow-dictionary-numbers", "sparse-int", "sparse-float-nan-fill",
                                  "datetime-tz", "arrow-decimal"])
def test_drift_trainer_learns_as_the_numpy_dtype(name, training):
    numpy_training, training_in_dtype = _in_dtypes(training, CASES[name])
    expected = _document(_learn(numpy_training))
    trainer = DriftTrainer(training_in_dtype.assign(label=np.arange(len(training)) % 2),
                           {"problem_type": "binary", "label_column": "label",
                            "feature_columns": list(FEATURES)})
    trainer.learn_constraints(progress_bar=False)
    assert trainer.constraints and _document(trainer.constraints) == expected


@pytest.mark.parametrize("labels", ["0..n-1", "shuffled"])
def test_a_float32_pair_target_matches_as_pandas_compares_it(labels, plain):
    # numpy compares a float32 column with a Python float in float32: 0.1 matches the stored 0.1
    rng = np.random.default_rng(6)
    n = 200
    numpy_payload = pd.DataFrame({
        "s": rng.choice(np.array(["a", "b"], dtype=object), n),
        "t": rng.choice(np.array([0.1, 0.7, 2.0, np.nan]), n).astype(np.float32),
        "scoring_id": np.arange(n) * 7})
    if labels == "shuffled":
        numpy_payload = numpy_payload.set_axis(rng.permutation(n) * 3 + 2)
    pairs = CatCatDistributionConstraint()
    pairs.from_json({"name": "pair_frequency_rule", "id": "p", "kind": "two_column",
                     "columns": ["s", "t"],
                     "content": {"source_column": "s", "target_column": "t", "rare_combinations": [
                         {"source_value": "a", "target_values": [0.1, 2]},
                         {"source_value": "b", "target_values": [0.7]}]}})
    for payload in (numpy_payload.astype({"t": "Float32"}), numpy_payload):
        result = pd.DataFrame({"scoring_id": payload["scoring_id"], "p": 0})
        expected = result.copy()
        info = pairs._check_violations(payload, result)
        assert info == plain.pair(pairs, payload, expected)
        pd.testing.assert_frame_equal(result, expected)
        assert 0 < result["p"].sum() < n

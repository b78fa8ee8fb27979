"""A pandas column as the same data in a numpy dtype, the reading the service path makes of a
column before it learns or checks: a nullable or Arrow-backed number column in its numpy dtype
(float64 once a value is missing), booleans as bool (object once one is missing), texts as
object; a categorical column as its categories' values, an Arrow dictionary-encoded column as its
dictionary's values, a sparse column as its dense values; values a document cannot hold as they
are (dates, times, durations, decimals, complex numbers, and in an object column bytes, tuples,
fractions or any other object) as the key text of each value; a missing value in an object column
is NaN."""
import datetime
import json

import numpy as np
import pandas as pd
import pyarrow as pa

_PLAIN_NUMPY = (np.bool_, np.integer, np.float16, np.float32)


def held_as_is(value):
    """Whether a document holds the value as it is: text, none, boolean, integer, float (numpy's
    duration derives from its integers, and is none of these)."""
    return value is None or (isinstance(value, (str, int, float) + _PLAIN_NUMPY)
                             and not isinstance(value, np.timedelta64))


def key_text(value):
    """The text a document writes for a category value, and the spelling a check reads an object
    column's values in: texts as they are, plain values as a JSON writer spells them, instants and
    durations as pandas spells them whichever holder has them, anything else as its str()."""
    if isinstance(value, str):
        return str.__str__(value)
    if held_as_is(value):
        return json.dumps(value.item() if isinstance(value, np.generic) else value)
    for kinds, holder in (((datetime.datetime, np.datetime64), pd.Timestamp),
                          ((datetime.timedelta, np.timedelta64), pd.Timedelta)):
        if isinstance(value, kinds):
            try:
                return str(holder(value))
            except Exception:
                return str(value)
    return str(value)


def _as_texts(series, every=True):
    missing = series.isna().to_numpy()
    texts = [np.nan if gap else key_text(value) if every or not held_as_is(value) else value
             for value, gap in zip(series.astype(object), missing)]
    return pd.Series(np.array(texts, dtype=object), index=series.index, name=series.name)


def numpy_equivalent(series):
    dtype = series.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        categories = dtype.categories.dtype
        if isinstance(categories, np.dtype):
            return numpy_equivalent(pd.Series(np.asarray(series), index=series.index,
                                              name=series.name))
        return numpy_equivalent(series.astype(categories))
    if isinstance(dtype, pd.SparseDtype):
        return numpy_equivalent(series.sparse.to_dense())
    if isinstance(dtype, pd.ArrowDtype) and pa.types.is_dictionary(dtype.pyarrow_dtype):
        return numpy_equivalent(series.astype(pd.ArrowDtype(dtype.pyarrow_dtype.value_type)))
    if isinstance(dtype, np.dtype):
        if dtype.kind in "Mmc":
            return _as_texts(series)
        if dtype == object and not all(held_as_is(v) or v is pd.NA for v in series):
            return _as_texts(series, every=False)
        if dtype != object or not any(v is None or v is pd.NA for v in series):
            return series
        return series.where(series.notna(), np.nan)
    if isinstance(dtype, pd.StringDtype) or getattr(dtype, "kind", None) == "U":
        target = object
    else:
        target = getattr(dtype, "numpy_dtype", None)
        if target is None or target.kind not in "iufb":
            return _as_texts(series)
        if series.hasnans:
            target = {"i": np.float64, "u": np.float64, "b": object}.get(target.kind, target)
    return pd.Series(series.to_numpy(dtype=target, na_value=np.nan), index=series.index,
                     name=series.name)


def keys_dtype(series):
    """The dtype a stored key of the column is read as: bool for an object column of booleans
    and missing values, the column's own dtype otherwise."""
    if series.dtype == object and pd.api.types.infer_dtype(series, skipna=True) == "boolean":
        return np.dtype(bool)
    return series.dtype

"""A pandas column as the same data in a numpy dtype, the reading the service path makes of a
column before it learns or checks: a nullable or Arrow-backed number column in its numpy dtype
(float64 once a value is missing), booleans as bool (object once one is missing), texts as
object; a categorical column as its categories' values, an Arrow dictionary-encoded column as its
dictionary's values, a sparse column as its dense values; dates, times, durations and decimals as
the text of each value; a missing value in an object column is NaN."""
import numpy as np
import pandas as pd
import pyarrow as pa


def _as_texts(series):
    missing = series.isna().to_numpy()
    texts = [np.nan if gap else str(value)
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
        if dtype.kind in "Mm":
            return _as_texts(series)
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

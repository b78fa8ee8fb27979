"""A pandas column as the same data in a numpy dtype, the reading the service path makes of a
column before it learns or checks: a nullable or Arrow-backed number column in its numpy dtype
(float64 once a value is missing), booleans as bool (object once one is missing), texts as
object, a categorical column as its categories' values; a missing value in an object column is
NaN."""
import numpy as np
import pandas as pd


def numpy_equivalent(series):
    dtype = series.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        categories = dtype.categories.dtype
        if isinstance(categories, np.dtype):
            return numpy_equivalent(pd.Series(np.asarray(series), index=series.index,
                                              name=series.name))
        return numpy_equivalent(series.astype(categories))
    if isinstance(dtype, np.dtype):
        if dtype != object or not any(v is None or v is pd.NA for v in series):
            return series
        return series.where(series.notna(), np.nan)
    if isinstance(dtype, pd.StringDtype) or getattr(dtype, "kind", None) == "U":
        target = object
    else:
        target = getattr(dtype, "numpy_dtype", None)
        if target is None or target.kind not in "iufb":
            return series
        if series.hasnans:
            target = {"i": np.float64, "u": np.float64, "b": object}.get(target.kind, target)
    return pd.Series(series.to_numpy(dtype=target, na_value=np.nan), index=series.index,
                     name=series.name)

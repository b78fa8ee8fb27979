"""The range clustering of the service statistics (`get_numeric_ranges`) read with numpy: sorted
values split where the gap to the previous one exceeds buffer times the spread (rounded up for
integers), clusters of at most half a percent of the values left out."""
import numpy as np


def numeric_ranges(series, buffer):
    values = series.dropna().sort_values().to_numpy()
    integer = np.issubdtype(values.dtype, np.integer)
    if integer:
        wide = values.astype(np.uint64 if np.issubdtype(values.dtype, np.unsignedinteger) else np.int64)
    else:
        wide = values.astype(np.float64)
    threshold = buffer * (wide[-1] - wide[0])
    if integer:
        threshold = np.ceil(threshold)
    ndiff = np.insert(np.diff(wide), 0, 0)
    pieces = np.split(values, np.nonzero(ndiff > threshold)[0])
    n = len(values)
    return [
        {"min": piece.min().item(), "max": piece.max().item(), "count": len(piece)}
        for piece in pieces
        if len(piece) > 0.005 * n
    ]

"""The checks read numpy columns through one typed view: strided and read-only buffers give the
marks of the plain contiguous column, for every dtype the views take."""
import numpy as np
import pandas as pd
import pytest

from quorvel_tandrel_utils.drift.batch.constraints.frequency_rule import (
    CategoricalDistributionConstraint,
)
from quorvel_tandrel_utils.drift.batch.constraints.grouped_span_rule import (
    CategoricalNumericRangeConstraint,
)
from quorvel_tandrel_utils.drift.batch.constraints.span_rule import NumericRangeConstraint

DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "bool",
          "float64", "object"]


def values_of(dtype, n=64):
    raw = np.arange(n) % 7
    if dtype == "bool":
        return raw % 2 == 0
    if dtype == "object":
        return np.array([str(v) for v in raw], dtype=object)
    return raw.astype(dtype)


def layouts(values):
    doubled = np.repeat(values, 2)
    strided = doubled[::2]
    assert not strided.flags.c_contiguous
    read_only = values.copy()
    read_only.setflags(write=False)
    return {"strided": strided, "read_only": read_only}


def built(cls, record):
    constraint = cls()
    constraint.from_json(record)
    return constraint


def constraints():
    return [
        built(CategoricalDistributionConstraint, {
            "id": "freq", "kind": "single_column", "columns": ["src"],
            "content": {"frequency_distribution": {"1": 1, "3": 1, "True": 1, "5": 1}}}),
        built(NumericRangeConstraint, {
            "id": "span", "kind": "single_column", "columns": ["tgt"],
            "content": {"ranges": [{"min": 1.0, "max": 3.0, "count": 1}]}}),
        built(CategoricalNumericRangeConstraint, {
            "id": "grp", "kind": "two_column", "columns": ["src", "tgt"],
            "content": {"source_column": "src", "target_column": "tgt",
                        "ranges": {"1": [{"min": 0.0, "max": 2.0, "count": 1}],
                                   "True": [{"min": 4.0, "max": 9.0, "count": 1}]}}}),
    ]


def marks(payload):
    result = pd.DataFrame(0, index=payload.index, columns=["freq", "span", "grp"])
    for constraint in constraints():
        constraint.check_violations(payload, result)
    return result


@pytest.mark.parametrize("dtype", DTYPES)
def test_strided_and_read_only_columns_mark_like_contiguous_ones(dtype):
    values = values_of(dtype)
    target = (np.arange(len(values)) % 11).astype("float64")
    expected = marks(pd.DataFrame({"src": values, "tgt": target}))
    assert expected.to_numpy().any()
    for layout, source in layouts(values).items():
        for target_layout in layouts(target).values():
            payload = pd.DataFrame({"src": source, "tgt": target_layout}, copy=False)
            assert np.shares_memory(payload["src"].to_numpy(), source)
            pd.testing.assert_frame_equal(marks(payload), expected, obj=f"{dtype} {layout}")

"""Documents and payloads that once gave wrong results without an error: each now fails cleanly
before anything is written, or gives the marks of a sound reading."""
import logging

import numpy as np
import pandas as pd
import pytest

from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
from quorvel_tandrel_utils.drift.batch.constraints.manager import DataConstraintMgr
from quorvel_tandrel_utils.drift.batch.constraints.schema import DriftedTransactionsSchema


class Counter:
    calls = 0

    def add(self, counts):
        self.calls += 1
        self.counts = counts


def constraint_set(*records):
    cs = DataConstraintSet()
    cs.from_json({"version": "0.02_batch", "constraints": list(records)})
    return cs


def frequency(ctr_id="f", columns=("c",), distribution=None):
    return {"name": "frequency_rule", "id": ctr_id, "kind": "single_column",
            "columns": list(columns) if not isinstance(columns, str) else columns,
            "content": {"frequency_distribution": {"a": 1} if distribution is None else distribution}}


def grouped(ctr_id="g"):
    return {"name": "grouped_span_rule", "id": ctr_id, "kind": "two_column", "columns": ["c", "x"],
            "content": {"source_column": "c", "target_column": "x",
                        "ranges": {"a": [{"min": 0.0, "max": 5.0, "count": 1}]}}}


def check(cs, payload, **kwargs):
    return DataConstraintMgr.check_violations(0, cs, payload, Counter(), "rid", **kwargs)


@pytest.fixture(autouse=True)
def quiet():
    logging.disable(logging.CRITICAL)
    yield
    logging.disable(logging.NOTSET)


def test_columns_given_as_text_fail_as_the_drop_step_does():
    # The text "cx" must not be read as the columns "c" and "x".
    payload = pd.DataFrame({"rid": ["r0", "r1"], "c": ["a", "b"], "x": [1.0, 2.0]})
    with pytest.raises(KeyError, match="cx"):
        check(constraint_set(frequency(columns="cx")), payload)


@pytest.mark.parametrize("content", ["ab", ["a", "b"]])
def test_a_distribution_that_is_not_a_mapping_fails_on_reading_its_keys(content):
    payload = pd.DataFrame({"rid": ["r0", "r1", "r2"], "c": ["a", "b", "z"]})
    with pytest.raises(AttributeError, match="keys"):
        check(constraint_set(frequency(distribution=content)), payload)


@pytest.mark.parametrize("dtype", ["Float64", "Int64", "float64[pyarrow]", "int64[pyarrow]",
                                   "double[pyarrow]"])
def test_extension_targets_of_the_categorical_numeric_check_mark_like_numpy_ones(dtype):
    values = [1, 20, 7, None, 3]
    payload = pd.DataFrame({"rid": [f"r{i}" for i in range(5)], "c": ["a", "b", "a", "a", "a"],
                            "x": pd.array(values, dtype=dtype)})
    numpy_payload = payload.assign(x=np.array([np.nan if v is None else v for v in values]))
    expected = check(constraint_set(grouped()), numpy_payload)["g"].tolist()
    assert expected == [0, 0, 1, 0, 0]
    assert check(constraint_set(grouped()), payload)["g"].tolist() == expected


@pytest.mark.parametrize("kwargs, column", [({}, "rid"), ({"record_timestamp_column": "ts"}, "ts")])
def test_a_constraint_id_named_like_the_record_columns_is_refused(kwargs, column):
    payload = pd.DataFrame({"rid": ["r0", "r1"], "ts": [1, 2], "c": ["a", "b"]})
    counter = Counter()
    with pytest.raises(ValueError, match=repr(column)):
        DataConstraintMgr.check_violations(0, constraint_set(frequency(ctr_id=column)), payload,
                                           counter, "rid", **kwargs)
    assert counter.calls == 0


def test_an_empty_timestamp_name_is_not_a_collision():
    payload = pd.DataFrame({"rid": ["r0", "r1"], "c": ["a", "b"]})
    result = check(constraint_set(frequency(ctr_id="")), payload, record_timestamp_column="")
    assert result[""].tolist() == [0, 1]


def test_a_payload_with_two_columns_of_a_constraint_s_name_is_refused():
    payload = pd.DataFrame([["r0", "a", "b", 1.0]], columns=["rid", "c", "c", "x"])
    with pytest.raises(ValueError, match="more than one column named 'c'"):
        check(constraint_set(frequency()), payload)
    # Repeated columns that no constraint reads are no concern.
    payload = pd.DataFrame([["r0", "a", 1.0, 2.0]], columns=["rid", "c", "x", "x"])
    assert check(constraint_set(frequency()), payload)["f"].tolist() == [0]


@pytest.mark.parametrize("value, error", [(0, ValueError), (-3, ValueError), (2.5, TypeError),
                                          (True, TypeError)])
def test_schema_refuses_a_max_per_column_changed_after_construction(value, error):
    schema = DriftedTransactionsSchema(max_constraints_per_column=5)
    schema.max_constraints_per_column = value
    with pytest.raises(error, match="max_constraints_per_column"):
        schema.generate("rid", None, constraint_set(frequency()))
    assert schema.columns == []

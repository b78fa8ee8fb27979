"""The partition-by-partition example (examples/partitioned_check.py) on the local Spark session:
its summed counts are those of one check over the whole payload."""
import importlib.util
import logging
from pathlib import Path

import pandas as pd
import pytest

from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
from quorvel_tandrel_utils.drift.batch.constraints.manager import DataConstraintMgr
from reference.counts import check_payload

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "partitioned_check.py"
FEATURES = ["colour", "k", "amount", "absent"]


def load_example():
    spec = importlib.util.spec_from_file_location("partitioned_check", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def constraint_set():
    ranges = [{"min": 0.0, "max": 30.0, "count": 10}, {"min": 60.0, "max": 100.0, "count": 10}]
    constraints = DataConstraintSet()
    constraints.from_json({"version": "0.02_batch", "id": "set-1", "constraints": [
        {"name": "frequency_rule", "id": "freq_colour", "kind": "single_column",
         "columns": ["colour"], "content": {"frequency_distribution": {"a": 5, "b": 5}}},
        {"name": "span_rule", "id": "span_amount", "kind": "single_column", "columns": ["amount"],
         "content": {"ranges": ranges}},
        {"name": "grouped_span_rule", "id": "grouped", "kind": "two_column",
         "columns": ["colour", "amount"],
         "content": {"source_column": "colour", "target_column": "amount",
                     "ranges": {"a": ranges[:1], "b": ranges[1:]}}},
        {"name": "pair_frequency_rule", "id": "pairs", "kind": "two_column",
         "columns": ["colour", "k"],
         "content": {"source_column": "colour", "target_column": "k", "rare_pairs": {"b": ["0"]}}},
    ]})
    return constraints


def payload_rows(n=60):
    colours = ["a", "b", "z", None]
    return pd.DataFrame({
        "rid": [f"r{i}" for i in range(n)],
        "colour": [colours[i % 4] if i % 7 else "a" for i in range(n)],
        "k": [i % 5 for i in range(n)],
        "amount": [float((i * 13) % 120) if i % 11 else None for i in range(n)],
    })


class Counter:
    def add(self, counts):
        self.counts = counts


@pytest.mark.spark
@pytest.mark.parametrize("partitions", [1, 4])
def test_summed_partition_counts_are_the_whole_payload_counts(spark, partitions):
    example = load_example()
    constraints = constraint_set()
    payload = spark.createDataFrame(payload_rows(), "rid string, colour string, k long, amount double")
    payload = payload.repartition(partitions)

    total, by_part = example.check_partitions(payload, constraints, "rid", FEATURES)

    whole = payload.toPandas()  # the frames the executors see, in one piece
    counter = Counter()
    logging.disable(logging.CRITICAL)
    try:
        DataConstraintMgr.check_violations(0, constraints, whole, counter, "rid",
                                           feature_columns=list(FEATURES))
    finally:
        logging.disable(logging.NOTSET)
    assert total == counter.counts
    assert total == check_payload(constraints, whole, "rid", FEATURES)[1]
    assert 0 < total["data_drift"]["count"] < len(whole)
    # a two-column violation counts against both of its features
    assert total["data_drift"]["features"]["k"] >= total["data_drift"]["constraints"]["pair_frequency_rule"]
    assert total["data_drift"]["features"]["absent"] == 0
    # each non-empty partition was checked once, under its own number
    assert set(by_part) <= set(range(partitions)) and len(by_part) == partitions
    assert sum(c["data_drift"]["count"] for c in by_part.values()) == total["data_drift"]["count"]


@pytest.mark.spark
def test_an_empty_payload_gives_zero_counts(spark):
    example = load_example()
    payload = spark.createDataFrame([], "rid string, colour string, k long, amount double")
    total, by_part = example.check_partitions(payload, constraint_set(), "rid", ["colour"])
    assert by_part == {}
    assert total == {"data_drift": {
        "count": 0,
        "constraints": {"frequency_rule": 0, "span_rule": 0, "pair_frequency_rule": 0,
                        "grouped_span_rule": 0},
        "features": {"colour": 0}}}

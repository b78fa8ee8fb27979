"""Checks a payload that is too big for one machine where it lies: partition by partition on Spark.

Each partition of the payload's Spark DataFrame goes through DataConstraintMgr.check_violations on
the executor that holds it, with the partition's number as its `part`; only the partition's drift
counts travel back, and the driver sums them. A row is counted in exactly one partition, so the
sums equal the counts of one check over the whole payload.

    python examples/partitioned_check.py [--rows N] [--partitions N]

(it learns a constraint set from the end-to-end example's sample data first, on a local session).
"""
import argparse
import json
import logging
import os
import sys

from pyspark.sql.types import IntegerType, StringType, StructField, StructType

from quorvel_tandrel_utils.drift.batch.constraints.manager import DataConstraintMgr
from quorvel_tandrel_utils.drift.batch.util.constants import ConstraintName

COUNTS_SCHEMA = StructType([StructField("part", IntegerType()), StructField("counts", StringType())])


def check_partitions(payload, constraint_set, record_id_column, feature_columns=(),
                     record_timestamp_column=None):
    """The summed drift counts of a Spark DataFrame payload, and the counts of each partition by
    its number."""
    # The set travels as its document: that is what a stored set is, and it needs nothing of the
    # driver's objects on the executors.
    document = json.dumps(constraint_set.to_json())
    features = list(feature_columns)

    def check_partition(batches):
        # Imported here: this function runs in the executors' Python workers.
        import pandas as pd
        from pyspark import TaskContext

        from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
        from quorvel_tandrel_utils.drift.batch.constraints.manager import DataConstraintMgr

        frames = list(batches)  # Arrow hands a partition over in batches; check it whole
        if not frames:
            return
        part = TaskContext.get().partitionId()
        constraints = DataConstraintSet()
        constraints.from_json(json.loads(document))

        class Counter:
            def add(self, counts):
                self.counts = counts

        counter = Counter()
        DataConstraintMgr.check_violations(
            part, constraints, pd.concat(frames, ignore_index=True), counter, record_id_column,
            record_timestamp_column, feature_columns=list(features))
        yield pd.DataFrame({"part": [part], "counts": [json.dumps(counter.counts)]})

    rows = payload.mapInPandas(check_partition, COUNTS_SCHEMA).collect()
    by_part = {row["part"]: json.loads(row["counts"]) for row in rows}
    total = zero_counts(feature_columns)
    for counts in by_part.values():
        add_counts(total, counts)
    return total, by_part


def zero_counts(feature_columns):
    return {"data_drift": {"count": 0,
                           "constraints": {member.value: 0 for member in ConstraintName},
                           "features": {feature: 0 for feature in feature_columns}}}


def add_counts(total, counts):
    """Adds one partition's counts into the running total, key by key."""
    for key, value in counts.items():
        if isinstance(value, dict):
            add_counts(total.setdefault(key, {}), value)
        else:
            total[key] = total.get(key, 0) + value


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=20_000, help="training and payload rows")
    parser.add_argument("--partitions", type=int, default=4, help="payload partitions")
    args = parser.parse_args(argv)

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from batch_drift import CATEGORICAL, FEATURES, drifted_payload, sample_frame
    from pyspark.sql import SparkSession

    logging.basicConfig(level=logging.WARNING, format="%(message)s")
    spark = (SparkSession.builder.master("local[2]").appName("partitioned-check-example")
             .config("spark.sql.shuffle.partitions", "2")
             .config("spark.ui.enabled", "false")
             .config("spark.ui.showConsoleProgress", "false")
             .getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    try:
        training = sample_frame(args.rows, seed=7)
        constraint_set = DataConstraintMgr.learn_constraints(
            spark.createDataFrame(training.astype(object).where(training.notna(), None)),
            FEATURES, CATEGORICAL, lambda *a, **k: None, max_ranges_modifier=0.1)
        payload = drifted_payload(args.rows, seed=8)
        payload_sdf = spark.createDataFrame(payload.astype(object).where(payload.notna(), None))
        total, by_part = check_partitions(payload_sdf.repartition(args.partitions), constraint_set,
                                          "record_id", FEATURES)
    finally:
        spark.stop()
    print(f"{len(by_part)} partitions checked")
    print(json.dumps(total, indent=2))


if __name__ == "__main__":
    main()

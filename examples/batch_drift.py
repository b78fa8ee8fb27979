"""End-to-end example of the batch path on embedded sample data and a local Spark session.

It builds a small training table, lets Spark count the rows of each (category, bucket) pair of a
numeric column, and merges each category's buckets into the value ranges that a range constraint
would keep. Later stages of the batch path extend this example as they arrive.
"""
import os
import sys

import numpy as np
import pandas as pd

from quorvel_tandrel_utils.drift.batch.constraints.interval_set import Range, merge_ranges
from quorvel_tandrel_utils.drift.batch.util.rule_toolkit import get_processed_key


def sample_training_data(rows=5000, seed=7):
    rng = np.random.default_rng(seed)
    segment = rng.choice(["retail", "corporate", "student"], size=rows, p=[0.6, 0.3, 0.1])
    centre = pd.Series(segment).map({"retail": 40_000, "corporate": 120_000, "student": 8_000})
    income = np.round(centre.to_numpy() * rng.lognormal(0.0, 0.25, size=rows), 2)
    return pd.DataFrame({"segment": segment, "income": income})


def main():
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark.sql import SparkSession
    from pyspark.ml.feature import Bucketizer

    spark = (
        SparkSession.builder.master("local[2]")
        .appName("batch-drift-example")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.ui.enabled", "false")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    try:
        training = spark.createDataFrame(sample_training_data())
        lo, hi = training.selectExpr("min(income)", "max(income)").first()
        splits = np.linspace(lo, hi, 41).tolist()
        bucketed = Bucketizer(splits=splits, inputCol="income", outputCol="income_buckets")
        counts = (
            bucketed.transform(training)
            .groupBy("segment", "income_buckets")
            .count()
            .toPandas()
        )
        for segment, rows in counts.groupby("segment", sort=True):
            ranges = [
                Range(bounds=(splits[int(b)], splits[int(b) + 1]), count=int(c))
                for b, c in zip(rows["income_buckets"], rows["count"])
            ]
            merged = merge_ranges(ranges, discard=True)
            print(f"{get_processed_key(segment)}: {[r.to_json() for r in merged]}")
    finally:
        spark.stop()


if __name__ == "__main__":
    main()

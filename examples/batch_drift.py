"""End-to-end example of the batch data-drift path on a generated sample and a local Spark session.

It learns a constraint set from a seeded sample training set, writes the constraint set document
and the drifted-transactions schema document to an output folder, checks a payload with injected
drift against the set and prints the drift counts.

    python examples/batch_drift.py [--output DIR] [--rows N] [--payload-rows N]
"""
import argparse
import json
import logging
import os
import sys
from pathlib import Path

import numpy as np
import pandas as pd

from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
from quorvel_tandrel_utils.drift.batch.constraints.manager import DataConstraintMgr

FEATURES = ["segment", "region", "tenure_years", "income", "age", "balance"]
CATEGORICAL = ["segment", "region"]


def sample_frame(rows, seed):
    """Customers of a bank: segment and region drive income and balance."""
    rng = np.random.default_rng(seed)
    segment = rng.choice(["retail", "corporate", "student"], size=rows, p=[0.6, 0.3, 0.1])
    region = np.where(
        segment == "student",
        rng.choice(["north", "south"], size=rows),
        rng.choice(["north", "south", "east", "west"], size=rows),
    )
    centre = pd.Series(segment).map({"retail": 40_000, "corporate": 120_000, "student": 8_000})
    income = np.round(centre.to_numpy() * rng.lognormal(0.0, 0.2, size=rows), 2)
    age = np.where(segment == "student", rng.integers(18, 28, rows), rng.integers(22, 80, rows))
    balance = np.round(income * rng.uniform(0.05, 0.5, rows), 2)
    balance[rng.random(rows) < 0.02] = np.nan
    return pd.DataFrame({
        "record_id": [f"r{seed}-{i}" for i in range(rows)],
        "segment": segment,
        "region": region,
        "tenure_years": rng.integers(0, 12, rows),
        "income": income,
        "age": age.astype(np.int64),
        "balance": balance,
    })


def drifted_payload(rows, seed):
    payload = sample_frame(rows, seed)
    rng = np.random.default_rng(seed + 1)
    drifted = rng.random(rows) < 0.05
    # Unseen categories, students in unseen regions, incomes far outside the learnt ranges.
    payload.loc[drifted & (rng.random(rows) < 0.3), "segment"] = "private"
    payload.loc[drifted & (payload["segment"] == "student"), "region"] = "west"
    payload.loc[drifted & (rng.random(rows) < 0.5), "income"] = 5_000_000.0
    return payload


class Counter:
    def __init__(self):
        self.parts = []

    def add(self, counts):
        self.parts.append(counts)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default="example_output", help="folder for the documents")
    parser.add_argument("--rows", type=int, default=20_000, help="training rows")
    parser.add_argument("--payload-rows", type=int, default=100_000, help="payload rows")
    args = parser.parse_args(argv)

    logging.basicConfig(level=logging.WARNING, format="%(message)s")
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    spark = (
        SparkSession.builder.master("local[2]")
        .appName("batch-drift-example")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    output = Path(args.output)
    output.mkdir(parents=True, exist_ok=True)
    try:
        training = sample_frame(args.rows, seed=7)
        training_sdf = spark.createDataFrame(training.astype(object).where(training.notna(), None))
        constraint_set = DataConstraintMgr.learn_constraints(
            training_sdf, FEATURES, CATEGORICAL, lambda *a, **k: None,
            max_ranges_modifier=0.1,
        )
    finally:
        spark.stop()

    set_document = constraint_set.to_json()
    (output / "constraints.json").write_text(json.dumps(set_document, indent=2))
    reloaded = DataConstraintSet()
    reloaded.from_json(json.loads((output / "constraints.json").read_text()))

    schema = DataConstraintMgr.generate_schema("record_id", constraint_set=reloaded)
    (output / "schema.json").write_text(json.dumps(schema.to_json(), indent=2))

    payload = drifted_payload(args.payload_rows, seed=8)
    counter = Counter()
    result = DataConstraintMgr.check_violations(
        0, reloaded, payload, counter, "record_id", feature_columns=FEATURES
    )
    (output / "violations_sample.csv").write_text(result.head(1000).to_csv(index=False))

    print(f"learnt {len(reloaded.constraints)} constraints on {len(reloaded.columns)} columns;"
          f" documents in {output}/")
    print(json.dumps(counter.parts[0], indent=2))


if __name__ == "__main__":
    main()

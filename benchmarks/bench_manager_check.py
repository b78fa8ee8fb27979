"""End-to-end timing of the batch violation check.

Learns a constraint set once on local Spark from a generated training set (20 numeric and 10
categorical columns), then checks a 1,000,000-row payload with injected drift through
DataConstraintMgr.check_violations and through a plain pandas implementation of the same checks and
counts (tests/reference). Asserts identical result frames and counts and
prints the ratio and the rows per second.

    python benchmarks/bench_manager_check.py [--rows N] [--payload-rows N]
"""
import argparse
import os
import sys
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

from quorvel_tandrel_utils.drift.batch.constraints.manager import DataConstraintMgr

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from reference.counts import check_payload  # noqa: E402

NUMERIC = [f"num_{i:02d}" for i in range(20)]
CATEGORICAL = [f"cat_{i:02d}" for i in range(10)]
FEATURES = CATEGORICAL + NUMERIC


def generate(rows, seed):
    rng = np.random.default_rng(seed)
    data = {"record_id": np.arange(rows).astype(str)}
    for i, name in enumerate(CATEGORICAL):
        levels = 3 + i
        data[name] = np.array([f"v{j}" for j in range(levels)], dtype=object)[
            rng.integers(0, levels, rows)]
    for i, name in enumerate(NUMERIC):
        if i % 2:
            data[name] = rng.normal(100 * (i + 1), 10 * (i + 1), rows)
        else:
            data[name] = rng.integers(0, 1000 * (i + 1), rows)
    return pd.DataFrame(data)


def inject_drift(payload, seed):
    rng = np.random.default_rng(seed)
    n = len(payload)
    for name in CATEGORICAL[:3]:
        payload.loc[rng.random(n) < 0.01, name] = "unseen"
    for name in NUMERIC[:6]:
        hit = rng.random(n) < 0.01
        payload.loc[hit, name] = payload[name].max() * 10
    for name in NUMERIC[6:8]:
        payload[name] = payload[name].astype(float)
        payload.loc[rng.random(n) < 0.01, name] = np.nan
    return payload


class Counter:
    def add(self, counts):
        self.counts = counts


def learn(rows):
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    spark = (SparkSession.builder.master("local[2]")
             .config("spark.sql.shuffle.partitions", "2")
             .config("spark.ui.enabled", "false")
             .config("spark.ui.showConsoleProgress", "false")
             .getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    try:
        # Cached, so that the per-column and per-pair learning jobs do not rebuild it from pandas.
        training = spark.createDataFrame(generate(rows, seed=1).drop(columns="record_id")).cache()
        training.count()
        return DataConstraintMgr.learn_constraints(
            training, FEATURES, CATEGORICAL, lambda *a, **k: None, max_ranges_modifier=0.05)
    finally:
        spark.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--payload-rows", type=int, default=1_000_000)
    args = parser.parse_args()

    start = time.perf_counter()
    constraint_set = learn(args.rows)
    print(f"learnt {len(constraint_set.constraints)} constraints in "
          f"{time.perf_counter() - start:.1f} s")
    payload = inject_drift(generate(args.payload_rows, seed=2), seed=3)

    counter = Counter()
    start = time.perf_counter()
    fast = DataConstraintMgr.check_violations(0, constraint_set, payload, counter, "record_id",
                                              feature_columns=FEATURES)
    fast_s = time.perf_counter() - start
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        start = time.perf_counter()
        slow, slow_counts = check_payload(constraint_set, payload, "record_id", FEATURES)
        slow_s = time.perf_counter() - start

    pd.testing.assert_frame_equal(fast, slow)
    assert counter.counts == slow_counts, (counter.counts, slow_counts)
    rows = len(payload)
    print(f"check_violations: {fast_s:.2f} s ({rows / fast_s:,.0f} rows/s); "
          f"pandas route: {slow_s:.2f} s ({rows / slow_s:,.0f} rows/s); ratio {slow_s / fast_s:.1f}x")
    print(f"drifted rows: {counter.counts['data_drift']['count']} of {rows}")


if __name__ == "__main__":
    main()

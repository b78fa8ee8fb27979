"""How the batch violation check scales, against a hand-written NumPy route and the memory floor.

Set-up: 30 seeded columns (10 categorical, 20 numeric), a constraint set learnt on local Spark from
100,000 rows (written once as a set document under the temp dir and read back on later runs), and a
1,000,000-row payload with injected drift. Three routes over the same payload and set:

- the project: DataConstraintMgr.check_violations;
- a vectorised NumPy route written here for the comparison: each categorical column factorised
  once, each constraint's keys mapped onto the codes, the marks written into one column-major int64
  block and the frame built once, with the same record ids and counts;
- the floor: one read pass over the input (a sum per numeric column, one hash look-up per category
  value) plus writing the int64 result block.

The whole set is checked twice: on the complete payload and on the same payload with 0.5 % of the
values missing in three categorical and four numeric columns.

It asserts identical result frames and counts and prints the ratios (best of --repeat runs), the
per-constraint time with 3 constraints and with the whole set, and the 1M/4M rows scaling
(--rows-4m, the project route only; its result block alone takes about 7 GB). The log line of each
check goes to stderr.

    python benchmarks/bench_check_scaling.py [--repeat 3] [--rows-4m] [--text-objects]
"""
import argparse
import gc
import json
import os
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
from quorvel_tandrel_utils.drift.batch.constraints.manager import DataConstraintMgr
from quorvel_tandrel_utils.drift.batch.util.constants import ConstraintName
from quorvel_tandrel_utils.drift.batch.util.rule_toolkit import get_limits_with_buffer

from memory import added_peak_mb

NUMERIC = [f"num_{i:02d}" for i in range(20)]
CATEGORICAL = [f"cat_{i:02d}" for i in range(10)]
FEATURES = CATEGORICAL + NUMERIC
TRAINING_ROWS = 100_000


def generate(rows, seed):
    rng = np.random.default_rng(seed)
    data = {"record_id": np.arange(rows)}
    for i, name in enumerate(CATEGORICAL):
        levels = 3 + i
        # One str object per level, shared among the rows, as pandas' readers give them.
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


def with_missing(payload, seed, share=0.005):
    """The payload with `share` of the values missing in some categorical columns (None, as
    readers give them) and some numeric ones (NaN; an integer column becomes float)."""
    rng = np.random.default_rng(seed)
    out = payload.copy()
    n = len(out)
    for name in CATEGORICAL[3:6]:
        out.loc[rng.random(n) < share, name] = None
    for name in NUMERIC[8:12]:
        out[name] = out[name].astype(float)
        out.loc[rng.random(n) < share, name] = np.nan
    return out


def distinct_text_objects(payload):
    """The categorical columns as JSON decoding gives them: a new str object per value."""
    out = payload.copy()
    for name in CATEGORICAL:
        out[name] = np.array(json.loads(json.dumps(out[name].tolist())), dtype=object)
    return out


class Counter:
    def add(self, counts):
        self.counts = counts


# ---------------------------------------------------------------------------------------------
# The constraint set: learnt once, then read from its document.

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
        training = spark.createDataFrame(generate(rows, seed=1).drop(columns="record_id")).cache()
        training.count()
        return DataConstraintMgr.learn_constraints(
            training, FEATURES, CATEGORICAL, lambda *a, **k: None, max_ranges_modifier=0.05)
    finally:
        spark.stop()


def constraint_set(document):
    if not os.path.exists(document):
        start = time.perf_counter()
        learnt = learn(TRAINING_ROWS)
        print(f"learnt {len(learnt.constraints)} constraints from {TRAINING_ROWS:,} rows in "
              f"{time.perf_counter() - start:.0f} s; document {document}")
        with open(document, "w") as f:
            json.dump(learnt.to_json(), f)
    with open(document) as f:
        loaded = DataConstraintSet()
        loaded.from_json(json.load(f))
    return loaded


def subset(full, ids):
    part = DataConstraintSet()
    for column in full.columns.values():
        part.add_cl(column)
    for key in ids:
        part.add_ctr(full.constraints[key])
    return part


# ---------------------------------------------------------------------------------------------
# The hand-written NumPy route of the same checks and output.

class Columns:
    """Per payload column, computed once: codes and texts of categories, float values, missing."""

    def __init__(self, payload):
        self.payload = payload
        self._codes = {}
        self._values = {}

    def codes(self, name):
        if name not in self._codes:
            codes, uniques = pd.factorize(self.payload[name], use_na_sentinel=True)
            self._codes[name] = (codes, np.array([str(u) for u in uniques], dtype=object))
        return self._codes[name]

    def values(self, name):
        if name not in self._values:
            self._values[name] = self.payload[name].to_numpy(dtype=np.float64, na_value=np.nan)
        return self._values[name]

    def missing(self, name):
        if self.payload[name].dtype == object:
            return self.codes(name)[0] < 0
        return np.isnan(self.values(name))


def key_of_row(columns, name, keys):
    codes, texts = columns.codes(name)
    position = {k: i for i, k in reversed(list(enumerate(keys)))}
    table = np.array([position.get(t, -1) for t in texts] + [-1], dtype=np.int64)
    return table[codes]  # code -1 (missing) reads the trailing -1


def outside(values, key, limits):
    """Rows whose key is >= 0 and whose value lies outside every range of the key."""
    width = max((len(r) for r in limits), default=0)
    if width == 0:
        return key >= 0
    lower = np.full((len(limits) + 1, width), np.inf)
    upper = np.full((len(limits) + 1, width), -np.inf)
    for k, ranges in enumerate(limits):
        for j, (lo, hi) in enumerate(ranges):
            lower[k, j], upper[k, j] = lo, hi
    inside = np.zeros(len(values), dtype=bool)
    for j in range(width):
        inside |= (values >= lower[key, j]) & (values <= upper[key, j])
    return (key >= 0) & ~inside


def numpy_marks(constraint, columns):
    name, content, cols = constraint.name, constraint.content, constraint.columns
    missing = np.zeros(len(columns.payload), dtype=bool)
    for column in cols:
        missing |= columns.missing(column)
    if name is ConstraintName.FREQUENCY_RULE:
        keys = [str(k) for k in content["frequency_distribution"]]
        return (key_of_row(columns, cols[0], keys) < 0) | missing
    if name is ConstraintName.SPAN_RULE:
        key = np.zeros(len(missing), dtype=np.int64)
        limits = [[get_limits_with_buffer(r["min"], r["max"]) for r in content["ranges"]]]
        return outside(columns.values(cols[0]), key, limits) & ~missing
    if name is ConstraintName.CAT_NUM_RANGE_CONSTRAINT:
        keys = list(content["ranges"])
        limits = [[get_limits_with_buffer(r["min"], r["max"]) for r in records]
                  for records in content["ranges"].values()]
        key = key_of_row(columns, cols[0], keys)
        return outside(columns.values(cols[1]), key, limits) & ~missing
    pairs = content["rare_pairs"]
    source = key_of_row(columns, cols[0], list(pairs))
    targets = sorted({t for ts in pairs.values() for t in ts})
    target = key_of_row(columns, cols[1], targets)
    table = np.zeros((len(pairs) + 1, len(targets) + 1), dtype=bool)
    for s, ts in enumerate(pairs.values()):
        for t in ts:
            table[s, targets.index(t)] = True
    return table[source, target] & ~missing


def numpy_check(constraint_set, payload, feature_columns):
    keys = list(constraint_set.constraints)
    position = {k: i for i, k in enumerate(keys)}
    block = np.zeros((len(payload), len(keys)), dtype=np.int64, order="F")
    columns = Columns(payload)
    for group in (constraint_set.single_column_constraints(),
                  constraint_set.two_column_constraints()):
        for constraint in group.values():
            block[:, position[constraint.id]] = numpy_marks(constraint, columns)
    results = pd.DataFrame(block, columns=keys, copy=False)
    results["record_id"] = payload["record_id"].to_numpy(copy=True)

    marked = block > 0

    def count(selection):
        if not selection:
            return 0
        return int(np.logical_or.reduce(marked[:, [position[k] for k in selection]], axis=1).sum())

    counts = {"data_drift": {
        "count": count(keys),
        "constraints": {m.value: count(list(constraint_set.get_constraints_for_name(m)))
                        for m in ConstraintName},
        "features": {f: count(list(constraint_set.get_constraints_for_column(f)))
                     for f in feature_columns},
    }}
    return results, counts


def pandas_frequency(constraint_set, payload):
    """The categorical distribution checks as pandas writes them: texts, then isin."""
    out = []
    for constraint in constraint_set.constraints.values():
        keys = [str(k) for k in constraint.content["frequency_distribution"]]
        out.append(~payload[constraint.columns[0]].astype(str).isin(keys))
    return out


# ---------------------------------------------------------------------------------------------
# The floor: read every input value once, write the result block once.

def floor(payload, m):
    total = 0.0
    for name in NUMERIC:
        total += float(np.nansum(payload[name].to_numpy()))
    for name in CATEGORICAL:
        pd.factorize(payload[name])
    block = np.empty((len(payload), m), dtype=np.int64, order="F")
    block[...] = 0
    return total, block


# ---------------------------------------------------------------------------------------------

def best_of(repeat, run):
    best, out = float("inf"), None
    for _ in range(repeat):
        out = None
        gc.collect()
        start = time.perf_counter()
        out = run()
        best = min(best, time.perf_counter() - start)
    return best, out


def project(constraints, payload):
    counter = Counter()
    frame = DataConstraintMgr.check_violations(0, constraints, payload, counter, "record_id",
                                               feature_columns=FEATURES)
    return frame, counter.counts


def compare(label, constraints, payload, repeat):
    m = len(constraints.constraints)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        project_s, (frame, counts) = best_of(repeat, lambda: project(constraints, payload))
        del frame
        numpy_s, (expected, expected_counts) = best_of(
            repeat, lambda: numpy_check(constraints, payload, FEATURES))
    frame, counts = project(constraints, payload)
    pd.testing.assert_frame_equal(frame, expected)
    assert counts == expected_counts, (counts, expected_counts)
    del frame, expected
    floor_s, _ = best_of(repeat, lambda: floor(payload, m))
    (frame, _), peak_mb = added_peak_mb(lambda: project(constraints, payload))
    frame_mb = frame.memory_usage(deep=False).sum() / 2**20
    del frame
    print(f"{label}: {len(payload):,} rows, {m} constraints: project {project_s:.2f} s, "
          f"NumPy route {numpy_s:.2f} s, floor {floor_s:.2f} s; NumPy/project "
          f"{numpy_s / project_s:.2f}x, project/floor {project_s / floor_s:.2f}x; "
          f"{1000 * project_s / max(m, 1):.1f} ms per constraint; peak memory "
          f"{peak_mb:,.0f} MB, {peak_mb / frame_mb:.2f}x its result frame")
    return project_s, counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--payload-rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--document", default=os.path.join(
        tempfile.gettempdir(), f"bench_check_scaling_set_{TRAINING_ROWS}.json"))
    parser.add_argument("--rows-4m", action="store_true", help="also check 4x the payload rows")
    parser.add_argument("--text-objects", action="store_true",
                        help="also check text columns of distinct str objects")
    parser.add_argument("--skip-scaling", action="store_true")
    args = parser.parse_args()

    full = constraint_set(args.document)
    by_name = {m.value: len(full.get_constraints_for_name(m)) for m in ConstraintName}
    print(f"constraint set: {len(full.constraints)} constraints {by_name}")
    payload = inject_drift(generate(args.payload_rows, seed=2), seed=3)

    whole_s, counts = compare("whole set", full, payload, args.repeat)
    print(f"drifted rows: {counts['data_drift']['count']:,} of {len(payload):,}")

    missing = with_missing(payload, seed=4)
    missing_s, _ = compare("whole set, 0.5 % missing values", full, missing, args.repeat)
    print(f"missing values / complete data: {missing_s / whole_s:.2f}x")
    del missing

    if not args.skip_scaling:
        # One constraint of each of the three common kinds.
        firsts = []
        for member in (ConstraintName.FREQUENCY_RULE, ConstraintName.SPAN_RULE,
                       ConstraintName.CAT_NUM_RANGE_CONSTRAINT):
            firsts += list(full.get_constraints_for_name(member))[:1]
        few_s, _ = compare("3 constraints", subset(full, firsts), payload, args.repeat)
        print(f"per constraint: {1000 * few_s / 3:.1f} ms with 3, "
              f"{1000 * whole_s / len(full.constraints):.1f} ms with {len(full.constraints)}")

    if args.text_objects:
        texts = distinct_text_objects(payload)
        frequency = subset(full, list(full.get_constraints_for_name(ConstraintName.FREQUENCY_RULE)))
        text_s, _ = compare("distinct str objects, categorical distribution", frequency, texts,
                            args.repeat)
        pandas_s, _ = best_of(args.repeat, lambda: pandas_frequency(frequency, texts))
        print(f"distinct str objects: pandas route {pandas_s:.2f} s, project {text_s:.2f} s; "
              f"{pandas_s / text_s:.1f}x")
        del texts

    if args.rows_4m:
        # The project route only: two 4M-row result frames at once would not fit beside the payload.
        big = pd.concat([payload] * 4, ignore_index=True)
        big["record_id"] = np.arange(len(big))
        del payload
        gc.collect()
        big_s, _ = best_of(1, lambda: project(full, big)[1])
        print(f"{len(big):,} rows: project {big_s:.2f} s; 4x rows / 1x rows: {big_s / whole_s:.2f}x")

if __name__ == "__main__":
    main()

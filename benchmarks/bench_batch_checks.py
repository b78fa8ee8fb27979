"""Times one constraint of each batch kind on a generated payload of 1,000,000 rows, complete and
with 0.5 % of the values missing, against the plain pandas route of the same check, asserts
identical results and prints the ratios: of the kind's own step alone (a C++ rendering of the
plain pandas step, so about 1x), and of the whole per-constraint check, which runs the
constraint's job (with the base's drop of incomplete rows and the integer conversion, which both
routes share). Last, the categorical-categorical kind on two identifier-like columns of
500,000 rows (every value distinct, text and int64), each route in a fresh process, with the peak
memory that the check adds to the process."""
import multiprocessing
import sys
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

from quorvel_tandrel_utils.drift.batch.constraints.frequency_rule import (
    CategoricalDistributionConstraint,
)
from quorvel_tandrel_utils.drift.batch.constraints.grouped_span_rule import (
    CategoricalNumericRangeConstraint,
)
from quorvel_tandrel_utils.drift.batch.constraints.pair_frequency_rule import (
    CatCatDistributionConstraint,
)
from quorvel_tandrel_utils.drift.batch.constraints.span_rule import NumericRangeConstraint

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from reference import checks  # noqa: E402

from memory import added_peak_mb  # noqa: E402

ROWS = 1_000_000


def loaded(cls, record):
    constraint = cls()
    constraint.from_json(record)
    return constraint


def frequency_constraint(keys):
    return loaded(CategoricalDistributionConstraint, {
        "id": "freq", "kind": "single_column", "columns": ["src"],
        "content": {"frequency_distribution": {k: 1 for k in keys}}})


def range_constraint(ranges):
    return loaded(CategoricalNumericRangeConstraint, {
        "id": "rng", "kind": "two_column", "columns": ["src", "tgt"],
        "content": {"source_column": "src", "target_column": "tgt", "ranges": ranges}})


def span_constraint(ranges):
    return loaded(NumericRangeConstraint, {
        "id": "span", "kind": "single_column", "columns": ["tgt"], "content": {"ranges": ranges}})


def pair_constraint(rare_pairs):
    return loaded(CatCatDistributionConstraint, {
        "id": "pair", "kind": "two_column", "columns": ["src", "other"],
        "content": {"source_column": "src", "target_column": "other", "rare_pairs": rare_pairs}})


def with_missing(payload, rng, share=0.005):
    out = payload.copy()
    for name in out.columns:
        out.loc[rng.random(len(out)) < share, name] = None
    return out


def timed(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def compare(label, constraint, reference, payload):
    fast_df = pd.DataFrame({constraint.id: np.zeros(len(payload), dtype=int)})
    slow_df = fast_df.copy()
    step_fast = timed(lambda: constraint._check_violations(payload, fast_df))
    fast = timed(lambda: constraint.check_violations(payload, fast_df))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        step_slow = timed(lambda: reference(constraint, payload, slow_df))
        slow = timed(lambda: checks.check(constraint, payload, slow_df, reference))
    assert fast_df[constraint.id].equals(slow_df[constraint.id]), label
    print(f"{label:<42} step {step_fast * 1e3:7.1f} ms vs {step_slow * 1e3:8.1f} ms "
          f"({step_slow / step_fast:6.1f}x)   whole check {fast * 1e3:7.1f} ms vs "
          f"{slow * 1e3:8.1f} ms ({slow / fast:6.1f}x)")


def main():
    rng = np.random.default_rng(11)
    ints = rng.integers(0, 60, ROWS)
    strs = np.array([f"cat_{i}" for i in range(60)], dtype=object)[ints]
    target = rng.normal(100, 30, ROWS)
    known = [str(i) for i in range(50)]
    known_text = [f"cat_{i}" for i in range(50)]

    compare("categorical, int64 column", frequency_constraint(known),
            checks.frequency_step, pd.DataFrame({"src": ints}))
    # Readers (pandas' parsers, Arrow) share one object among equal texts; JSON decoding does not.
    distinct_strs = np.array([f"cat_{i}" for i in ints], dtype=object)
    compare("categorical, str column", frequency_constraint(known_text),
            checks.frequency_step, pd.DataFrame({"src": strs}))
    compare("categorical, str column, distinct objects", frequency_constraint(known_text),
            checks.frequency_step, pd.DataFrame({"src": distinct_strs}))
    compare("categorical, float column (pandas route)", frequency_constraint(known),
            checks.frequency_step, pd.DataFrame({"src": ints.astype(float)}))

    ranges = {k: [{"min": 40.0, "max": 90.0, "count": 1}, {"min": 100.0, "max": 160.0, "count": 1}]
              for k in known}
    text_ranges = {f"cat_{k}": v for k, v in ranges.items()}
    compare("categorical-numeric, int source", range_constraint(ranges),
            checks.grouped_span_step, pd.DataFrame({"src": ints, "tgt": target}))
    compare("categorical-numeric, str source", range_constraint(text_ranges),
            checks.grouped_span_step, pd.DataFrame({"src": strs, "tgt": target}))

    limits = [{"min": 40.0, "max": 90.0, "count": 1}, {"min": 100.0, "max": 160.0, "count": 1}]
    compare("numeric range, float column", span_constraint(limits), checks.span_step,
            pd.DataFrame({"tgt": target}))
    others = np.array([f"o_{i}" for i in range(8)], dtype=object)[rng.integers(0, 8, ROWS)]
    rare = {f"cat_{i}": [f"o_{j}" for j in range(i % 3)] for i in range(0, 60, 2)}
    compare("categorical-categorical, str columns", pair_constraint(rare),
            checks.pair_frequency_step, pd.DataFrame({"src": strs, "other": others}))

    # 0.5 % of the values missing: None in the texts, NaN in the numbers.
    gaps = np.random.default_rng(12)
    compare("categorical, str column, missing values", frequency_constraint(known_text),
            checks.frequency_step, with_missing(pd.DataFrame({"src": strs}), gaps))
    compare("categorical-numeric, str source, missing", range_constraint(text_ranges),
            checks.grouped_span_step,
            with_missing(pd.DataFrame({"src": strs, "tgt": target}), gaps))
    compare("numeric range, float column, missing", span_constraint(limits), checks.span_step,
            with_missing(pd.DataFrame({"tgt": target}), gaps))


def high_cardinality_peak(dtype, route, queue):
    """Run in a fresh process: the seconds and the peak resident memory (MB) that one check adds
    to what building its payload took."""
    n = 500_000
    rng = np.random.default_rng(3)
    if dtype == "text":
        src = pd.Series([f"id{i}" for i in rng.permutation(n)], dtype=object)
        other = pd.Series([f"user{i}@x" for i in rng.permutation(n)], dtype=object)
    else:
        src = pd.Series(rng.permutation(n), dtype="int64")
        other = pd.Series(rng.permutation(n) + 2**40, dtype="int64")
    payload = pd.DataFrame({"src": src, "other": other})
    rare = {str(src[i]): [str(other[i])] for i in range(0, n, 1000)}
    constraint = pair_constraint(rare)
    result_df = pd.DataFrame({constraint.id: np.zeros(n, dtype=int)})

    def check():
        start = time.perf_counter()
        if route == "check":
            constraint.check_violations(payload, result_df)
        else:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                checks.check(constraint, payload, result_df)
        return time.perf_counter() - start

    seconds, peak_mb = added_peak_mb(check)
    queue.put((seconds, peak_mb, int(result_df[constraint.id].sum())))


def high_cardinality():
    context = multiprocessing.get_context("spawn")
    for dtype in ("text", "int64"):
        figures = {}
        for route in ("check", "pandas"):
            queue = context.Queue()
            child = context.Process(target=high_cardinality_peak, args=(dtype, route, queue))
            child.start()
            figures[route] = queue.get()
            child.join()
        assert figures["check"][2] == figures["pandas"][2] == 500, figures
        (fast, fast_mb, _), (slow, slow_mb, _) = figures["check"], figures["pandas"]
        print(f"{'categorical-categorical, distinct ' + dtype:<42} whole check {fast * 1e3:7.1f} ms "
              f"(+{fast_mb:6.1f} MB peak) vs {slow * 1e3:8.1f} ms (+{slow_mb:6.1f} MB peak)")


if __name__ == "__main__":
    main()
    high_cardinality()

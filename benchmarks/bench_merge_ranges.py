"""Times merge_ranges on plain float/int bounds (the core's route) against the general route on
Python objects, on the same inputs, and checks that both give the same ranges."""
import random
import time

from quorvel_tandrel_utils.drift.batch.constraints.interval_set import Range, merge_ranges


def make_ranges(rng, n, integer):
    ranges = []
    for _ in range(n):
        lo = rng.randrange(0, 10 * n) if integer else rng.uniform(0, 10 * n)
        width = rng.randrange(1, 20) if integer else rng.uniform(0, 20)
        ranges.append(Range(bounds=(lo, lo + width), count=rng.randrange(0, 1000)))
    return ranges


def best_of(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    rng = random.Random(3)
    for n in (100, 1_000, 20_000):
        for integer in (False, True):
            ranges = make_ranges(rng, n, integer)
            # Truth values that are not bools send the call down the general route.
            fast_t, fast = best_of(lambda: merge_ranges(ranges, discard=True, is_integer=integer))
            slow_t, slow = best_of(lambda: merge_ranges(ranges, discard=1, is_integer=int(integer)))
            assert [r.to_json() for r in fast] == [r.to_json() for r in slow]
            kind = "int  " if integer else "float"
            print(f"{n:>6} {kind} ranges: core {fast_t * 1e3:8.2f} ms, general "
                  f"{slow_t * 1e3:8.2f} ms, ratio {slow_t / fast_t:6.1f}x")


if __name__ == "__main__":
    main()

"""Times the base check of every constraint on a wide payload with and without the planned job,
asserts identical result frames, and prints the ratio (a caller checking constraints one by one
goes through the base check; the manager plans the package's kinds over the payload too).

The package's own kinds, with nothing replaced, check the payload itself by their job: they read
only their columns and drop no row from a copy. The route without it is the same kinds with the
drop step overridden by its plain Python equal, which makes the base take the drop step's copy of
every column and the kind its pandas step."""
import time

import numpy as np
import pandas as pd

from quorvel_tandrel_utils.drift.batch.constraints.entity import DataConstraintSet
from quorvel_tandrel_utils.drift.batch.constraints.frequency_rule import (
    CategoricalDistributionConstraint,
)
from quorvel_tandrel_utils.drift.batch.constraints.span_rule import NumericRangeConstraint

ROWS = 200_000
NUMERIC = 200
CATEGORICAL = 20


def payload_frame(rng):
    data = {"rid": np.arange(ROWS)}
    for i in range(NUMERIC):
        data[f"n{i}"] = rng.normal(50, 10, ROWS)
    for i in range(CATEGORICAL):
        data[f"c{i}"] = rng.choice(np.array(["a", "b", "c", "d", "unseen"], dtype=object), ROWS)
    return pd.DataFrame(data)


def document():
    constraints = []
    for i in range(NUMERIC):
        constraints.append({"name": "span_rule", "id": f"span{i}", "kind": "single_column",
                            "columns": [f"n{i}"],
                            "content": {"ranges": [{"min": 20.0, "max": 80.0, "count": 1}]}})
    for i in range(CATEGORICAL):
        constraints.append({"name": "frequency_rule", "id": f"freq{i}", "kind": "single_column",
                            "columns": [f"c{i}"],
                            "content": {"frequency_distribution": {"a": 1, "b": 1, "c": 1, "d": 1}}})
    return {"id": "bench", "version": "0.02_batch", "columns": [], "constraints": constraints,
            "user_inputs": {}}


def copying(cls):
    class Copying(cls):
        def _DataConstraint__preprocess(self, payload):
            return payload.dropna(subset=self.columns)

    Copying.__name__ = cls.__name__
    return Copying


def best_of(fn, repeat=3):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def check(constraint_set, payload):
    result = pd.DataFrame(np.zeros((len(payload), len(constraint_set.constraints)), dtype=np.int64),
                          columns=list(constraint_set.constraints))
    for constraint in constraint_set.constraints.values():
        constraint.check_violations(payload, result)
    return result


def main():
    payload = payload_frame(np.random.default_rng(7))
    shared_set = DataConstraintSet()
    shared_set.from_json(document())

    # The same records, each in the twin of its kind that always takes the drop step's copy.
    copying_set = DataConstraintSet()
    copying_set.from_json(document())
    kinds = {"span_rule": NumericRangeConstraint, "frequency_rule": CategoricalDistributionConstraint}
    for ctr in list(copying_set.constraints.values()):
        twin = copying(kinds[ctr.name.value])()
        twin.from_json(ctr.to_json())
        copying_set.constraints[ctr.id] = twin

    shared_time, shared_result = best_of(lambda: check(shared_set, payload))
    copy_time, copy_result = best_of(lambda: check(copying_set, payload))
    pd.testing.assert_frame_equal(shared_result, copy_result)
    print(f"{ROWS:,} rows, {NUMERIC + CATEGORICAL + 1} columns, {NUMERIC + CATEGORICAL} constraints")
    print(f"  planned job:    {shared_time:.2f} s")
    print(f"  drop-step copy: {copy_time:.2f} s")
    print(f"  ratio: {copy_time / shared_time:.1f}x")


if __name__ == "__main__":
    main()

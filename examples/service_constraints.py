"""The service path on scikit-learn's diabetes set: learn constraints from training rows, then
check a shifted slice of scored payload rows against each of them.

The manager only learns; a payload is checked constraint by constraint with each constraint's
`_check_violations`, which marks the violating rows of a result frame matched to the payload by
its "scoring_id" column.

    python examples/service_constraints.py [--shift BMI_POINTS]
"""
import argparse
import json

import numpy as np
import pandas as pd
from sklearn.datasets import load_diabetes
from sklearn.model_selection import train_test_split

from service.core.constraints.manager import DataConstraintMgr

CATEGORICAL = ["sex"]


def diabetes():
    """The ten baseline variables in their original units; sex is a category (1 or 2)."""
    frame = load_diabetes(as_frame=True, scaled=False).frame.drop(columns="target")
    return frame.astype({"sex": "int64"})


def check_payload(constraint_set, payload):
    """Runs every constraint's check on the payload; returns the result frame (the scoring ids and
    one 0/1 column per constraint id) and each violated constraint's violation information."""
    result = pd.DataFrame({"scoring_id": payload["scoring_id"]})
    for constraint_id in constraint_set.constraints:
        result[constraint_id] = 0
    violations = {}
    for constraint_id, constraint in constraint_set.constraints.items():
        info = constraint._check_violations(payload, result)
        if info:
            violations[constraint_id] = info
    return result, violations


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shift", type=float, default=12.0,
                        help="body-mass-index points added to the shifted slice")
    args = parser.parse_args(argv)

    frame = diabetes()
    features = list(frame.columns)
    training, held_out = train_test_split(frame, test_size=0.2, random_state=0)
    constraint_set = DataConstraintMgr().learn_constraints(
        training, features, CATEGORICAL, progress_bar=False)
    print(f"learnt {len(constraint_set)} constraints on {len(constraint_set.columns)} columns")

    # Payload rows carry a scoring id; the shifted slice has its body-mass index raised.
    payload = held_out.reset_index(drop=True)
    payload.insert(0, "scoring_id", [f"score-{i}" for i in range(len(payload))])
    shifted = payload.assign(bmi=payload["bmi"] + args.shift)

    counts = {}
    for name, rows in (("held-out", payload), ("shifted", shifted)):
        result, violations = check_payload(constraint_set, rows)
        marks = result.drop(columns="scoring_id")
        counts[name] = {cid: int(n) for cid, n in marks.sum().items() if n}
        print(f"\n{name} slice: {int(marks.any(axis=1).sum())} of {len(rows)} rows violate a"
              " constraint")
        for cid, n in counts[name].items():
            print(f"  {cid}: {n} rows; {json.dumps(violations[cid])}")
    return counts


if __name__ == "__main__":
    main()

"""The drift detection model on scikit-learn's breast-cancer set: train a monitored model, train
the drift detection model beside it, write the drift archive, read the model back and score a
held-out and a shifted slice, comparing the monitored model's true accuracy with the drift
detection model's prediction of it.

    python examples/drift_model.py [--output DIR]
"""
import argparse
import json
import pickle
import tarfile
from pathlib import Path

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from quorvel_tandrel_utils.drift.sentinel_builder import DriftTrainer

LABEL = "diagnosis"
PROBABILITIES = "probabilities"


def breast_cancer():
    data = load_breast_cancer(as_frame=True)
    frame = data.frame.drop(columns="target")
    frame[LABEL] = np.array(["malignant", "benign"], dtype=object)[data.target]
    return frame, list(data.feature_names)


def read_archive(path):
    """The members of a drift archive: the pickled model and the two JSON documents."""
    with tarfile.open(path, "r:gz") as archive:
        members = {m.name: archive.extractfile(m).read() for m in archive.getmembers()}
    model = pickle.loads(members["shift_sentinel.pkl"]) if "shift_sentinel.pkl" in members else None
    properties = json.loads(members["ddm_properties.json"])
    constraints = json.loads(members.get("data_drift_constraints.json", b"null"))
    return model, properties, constraints


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default="example_output", help="folder for the archive")
    args = parser.parse_args(argv)

    frame, features = breast_cancer()
    training, held_out = train_test_split(frame, test_size=0.3, random_state=0,
                                          stratify=frame[LABEL])
    # The monitored model, reached only through its score function.
    client = make_pipeline(StandardScaler(), LogisticRegression(C=0.01))
    client.fit(training[features], training[LABEL])

    def score(rows):
        return client.predict_proba(rows), client.predict(rows)

    trainer = DriftTrainer(training, {"problem_type": "binary", "label_column": LABEL,
                                      "feature_columns": features})
    trainer.generate_shift_sentinel(score, optimise=False, progress_bar=False)
    if trainer.shift_sentinel is None:
        raise SystemExit(trainer.ddm_message)
    trainer.learn_constraints(progress_bar=False)
    output = Path(args.output)
    trainer.create_archive(str(output), "drift_archive.tar.gz")
    model, properties, constraints = read_archive(output / "drift_archive.tar.gz")
    print(f"archive {output / 'drift_archive.tar.gz'}: {properties['drift_model_version']},"
          f" {len(constraints['constraints'])} data constraints")
    print(f"training: client accuracy {model.base_client_accuracy:.3f},"
          f" predicted {model.base_predicted_accuracy:.3f}")

    # A shifted slice: the tumours measured larger than they are.
    size = [f for f in features if f.endswith(("radius", "perimeter", "area"))]
    shifted = held_out.copy()
    shifted[size] = shifted[size] * 1.35
    accuracies = {}
    for name, rows in (("held-out", held_out), ("shifted", shifted)):
        payload = rows.reset_index(drop=True)
        payload[PROBABILITIES] = list(client.predict_proba(payload[features]))
        scored = model._predict(payload, PROBABILITIES)
        true = float((client.predict(payload[features]) == payload[LABEL]).mean())
        predicted = float(scored["prediction"].mean())
        accuracies[name] = (true, predicted)
        print(f"{name} slice, {len(scored)} rows: client accuracy {true:.3f},"
              f" predicted {predicted:.3f}")
    return accuracies


if __name__ == "__main__":
    main()

"""Explains 100 rows of a 20-feature data set (the first 20 features of scikit-learn's bundled
breast cancer set, a logistic model) with 5,000 perturbations each and reports the share of the
time spent outside LIME and CVXPY: the explainer's own work (data preparation, the pre-scored
prediction function, response shaping, serialisation) is to stay small next to LIME's.

The samples LIME draws are scored beforehand, as a caller does, and that scoring is not timed.
Runs two ways: one call per row (each with its own scoring response) and one call for all rows."""
import time
import types

import numpy as np
from lime import lime_tabular
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from quorvel_tandrel_utils.explainability.entity.constants import ProblemType
from quorvel_tandrel_utils.explainability.entity.insight_settings import (
    ExplainConfig,
    TrainingStats,
)
from quorvel_tandrel_utils.explainability.entity.transaction import Transaction
from quorvel_tandrel_utils.explainability.explainers import explainer as explainer_module
from quorvel_tandrel_utils.explainability.explainers.explainer import Explainer
from quorvel_tandrel_utils.explainability.explainers.lime import local_surrogate

ROWS, FEATURES, PERTURBATIONS = 100, 20, 5000
LABELS = ["malignant", "benign"]


def training_stats(X):
    """Quartile statistics of every feature, as LIME takes them with discretised features."""
    lime = {k: {} for k in ("means", "mins", "maxs", "stds", "feature_values",
                            "feature_frequencies", "bins")}
    maxs = {}
    for i in range(X.shape[1]):
        values = X[:, i]
        qts = np.unique(np.percentile(values, [25, 50, 75]))
        binned = np.searchsorted(qts, values)
        parts = [values[binned == b] for b in range(len(qts) + 1)]
        lime["bins"][i] = qts.tolist()
        lime["means"][i] = [float(p.mean()) if len(p) else 0.0 for p in parts]
        lime["stds"][i] = [float(p.std()) + 1e-11 if len(p) else 1e-11 for p in parts]
        lime["mins"][i] = [float(values.min())] + qts.tolist()
        lime["maxs"][i] = qts.tolist() + [float(values.max())]
        lime["feature_values"][i] = list(range(len(qts) + 1))
        lime["feature_frequencies"][i] = [len(p) for p in parts]
        maxs[i] = float(values.max())
    return TrainingStats(lime, maxs=maxs, class_labels=LABELS)


class Clock:
    def __init__(self):
        self.library = 0.0   # LIME's set-up and runs, CVXPY's solves inside them
        self.callback = 0.0  # our prediction function, called from inside LIME's runs
        self.reruns = 0


def timed_lime(clock):
    class TimedLime(lime_tabular.LimeTabularExplainer):
        def __init__(self, **settings):
            start = time.perf_counter()
            super().__init__(**settings)
            clock.library += time.perf_counter() - start

        def explain_instance(self, **arguments):
            clock.reruns += "model_regressor" in arguments
            start = time.perf_counter()
            try:
                return super().explain_instance(**arguments)
            finally:
                clock.library += time.perf_counter() - start

    return types.SimpleNamespace(LimeTabularExplainer=TimedLime)


def timed_explainer(clock):
    class TimedExplainer(local_surrogate.LimeTabularExplainer):
        def _LimeTabularExplainer__predict_proba(self, data):
            start = time.perf_counter()
            try:
                return local_surrogate.LimeTabularExplainer._LimeTabularExplainer__predict_proba(
                    self, data)
            finally:
                clock.callback += time.perf_counter() - start

    return TimedExplainer


def scored_response(config, rows, position, model):
    """The caller's scoring of the samples LIME draws around one row."""
    exp = local_surrogate.LimeTabularExplainer(config)
    record = exp._LimeTabularExplainer__prepare_data(data_rows=rows.iloc[[position]])
    record = record.to_dict(orient="records")[0]
    t = Transaction(config, record)
    drawn = {}

    def capture(samples):
        drawn["samples"] = samples
        return model.predict_proba(samples)

    exp._LimeTabularExplainer__get_lime_explainer("classification").explain_instance(
        data_row=t.row, predict_fn=capture, labels=t.get_labels(), num_samples=PERTURBATIONS)
    probabilities = model.predict_proba(drawn["samples"])
    return {"predictions": [LABELS[k] for k in probabilities.argmax(1)],
            "probabilities": probabilities.tolist()}


def measure(label, work):
    clock = Clock()
    saved = local_surrogate.lime_tabular, explainer_module.LimeTabularExplainer
    local_surrogate.lime_tabular = timed_lime(clock)
    explainer_module.LimeTabularExplainer = timed_explainer(clock)
    try:
        start = time.perf_counter()
        results = work()
        total = time.perf_counter() - start
    finally:
        local_surrogate.lime_tabular, explainer_module.LimeTabularExplainer = saved
    inside = clock.library - clock.callback
    errors = sum("error" in r for r in results)
    print(f"{label}: {len(results)} rows ({errors} errors, {clock.reruns} reruns with the signed "
          f"regressor) in {total:.2f} s; LIME and CVXPY {inside:.2f} s; outside "
          f"{total - inside:.3f} s = {100 * (total - inside) / total:.2f} % "
          f"(prediction function {clock.callback * 1e3:.1f} ms)")
    return results


def main():
    data = load_breast_cancer(as_frame=True)
    features = list(data.feature_names[:FEATURES])
    X = data.frame[features].to_numpy()
    model = make_pipeline(StandardScaler(), LogisticRegression()).fit(X, data.target)
    config = ExplainConfig(features, ProblemType.BINARY, training_stats(X),
                           perturbations_count=PERTURBATIONS)

    rows = data.frame[features].iloc[:ROWS].copy()
    probabilities = model.predict_proba(rows.to_numpy())
    rows["prediction"] = [LABELS[k] for k in probabilities.argmax(1)]
    rows["probability"] = [list(p) for p in probabilities]
    responses = [scored_response(config, rows, k, model) for k in range(ROWS)]

    per_row = measure("one call per row", lambda: [
        Explainer(config).explain(rows.iloc[[k]], responses[k])[0][0] for k in range(ROWS)])
    together = measure("one call for all rows",
                       lambda: Explainer(config).explain(rows, responses[0])[0])
    assert not any("error" in r for r in per_row + together)


if __name__ == "__main__":
    main()

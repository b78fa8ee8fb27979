"""LIME explanations of single predictions on scikit-learn's breast-cancer set.

The explainer scores nothing itself. The caller builds the training statistics LIME samples from,
scores the samples LIME draws around a row beforehand (LIME runs with a fixed random state, so
they are known, and with the default settings they are the same for every row) and hands the
model's outputs in as the scoring response.

    python examples/explain_rows.py [--rows N] [--samples N]
"""
import argparse

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from quorvel_tandrel_utils.explainability.entity.constants import ProblemType
from quorvel_tandrel_utils.explainability.entity.insight_settings import (
    ExplainConfig,
    TrainingStats,
)
from quorvel_tandrel_utils.explainability.explainers.explainer import Explainer
from quorvel_tandrel_utils.explainability.explainers.lime.local_surrogate import (
    LimeTabularExplainer,
)

CLASSES = ["malignant", "benign"]


def training_stats(training, features, categorical=(), class_labels=CLASSES):
    """The training statistics of `features`, each keyed by the feature's position in `features`:
    continuous features discretised at their quartiles (LIME's default); the `categorical` ones as
    codes, a value's code being its position among the feature's sorted training values."""
    lime = {key: {} for key in ("means", "mins", "maxs", "stds", "feature_values",
                                "feature_frequencies", "bins")}
    maxs, cat_col_indexes, cat_cols_encoding_map, categorical_counts = {}, [], {}, {}
    for i, feature in enumerate(features):
        if feature in categorical:
            counts = training[feature].value_counts().sort_index()
            cat_col_indexes.append(i)
            cat_cols_encoding_map[i] = counts.index.tolist()
            categorical_counts[i] = counts.to_dict()
            lime["feature_values"][i] = list(range(len(counts)))
            lime["feature_frequencies"][i] = counts.tolist()
            continue
        values = training[feature].to_numpy(dtype=float)
        quartiles = np.unique(np.percentile(values, [25, 50, 75]))
        bins = [values[np.searchsorted(quartiles, values) == b] for b in range(len(quartiles) + 1)]
        lime["bins"][i] = quartiles.tolist()
        lime["means"][i] = [float(b.mean()) for b in bins]
        lime["stds"][i] = [float(b.std()) + 1e-11 for b in bins]
        lime["mins"][i] = [float(values.min())] + quartiles.tolist()
        lime["maxs"][i] = quartiles.tolist() + [float(values.max())]
        lime["feature_values"][i] = list(range(len(bins)))
        lime["feature_frequencies"][i] = [len(b) for b in bins]
        maxs[i] = float(values.max())
    return TrainingStats(lime, cat_col_indexes=cat_col_indexes,
                         cat_cols_encoding_map=cat_cols_encoding_map,
                         categorical_counts=categorical_counts, maxs=maxs,
                         class_labels=class_labels)


def lime_samples(config, row):
    """The samples LIME draws around `row` (its categories as codes) for this configuration: the
    explainer's own LIME set-up run once with a prediction function that keeps what it is asked to
    score."""
    drawn = []

    def keep(samples):
        drawn.append(samples)
        return np.tile([0.5, 0.5], (len(samples), 1))

    lime = LimeTabularExplainer(config)._LimeTabularExplainer__get_lime_explainer("classification")
    lime.explain_instance(row.to_numpy(dtype=float), keep, num_samples=config.perturbations_count)
    return drawn[0]


def describe(feature):
    """A feature of an explanation as LIME names it: the bin its value fell into, or its
    category."""
    name, bounds = feature["feature_name"], feature.get("feature_range")
    if "feature_value" in feature:
        return f"{name}={feature['feature_value']}"
    if not bounds:
        return name
    if bounds["min"] is None:
        return f"{name} <= {bounds['max']}"
    if bounds["max"] is None:
        return f"{name} > {bounds['min']}"
    return f"{bounds['min']} < {name} <= {bounds['max']}"


def show(explanations):
    """Each row's prediction, then its features by decreasing absolute weight."""
    for i, explanation in enumerate(explanations):
        if "error" in explanation:
            print(f"row {i}: {explanation['error']['message']}")
            continue
        first = explanation["predictions"][0]
        print(f"row {i}: {first['value']} ({first['probability']:.3f})")
        for feature in first["explanation_features"]:
            print(f"  {feature['weight']:+.3f}  {describe(feature)}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=3, help="rows to explain")
    parser.add_argument("--samples", type=int, default=1000, help="samples LIME draws per row")
    args = parser.parse_args(argv)

    data = load_breast_cancer(as_frame=True)
    features = [f for f in data.feature_names if f.startswith("mean ")]
    training, payload = train_test_split(data.frame, test_size=0.3, random_state=0)
    model = make_pipeline(StandardScaler(), LogisticRegression())
    model.fit(training[features].to_numpy(), training["target"])

    def predict(matrix):
        probabilities = model.predict_proba(matrix)
        return probabilities, [CLASSES[k] for k in probabilities.argmax(axis=1)]

    config = ExplainConfig(features, ProblemType.BINARY, training_stats(training, features),
                           perturbations_count=args.samples, features_count=5)
    rows = payload[features].head(args.rows).reset_index(drop=True)
    probabilities, predictions = predict(rows.to_numpy())
    rows["prediction"] = predictions
    rows["probability"] = [list(p) for p in probabilities]

    sample_probabilities, sample_predictions = predict(lime_samples(config, rows[features].iloc[0]))
    scoring_response = {"probabilities": sample_probabilities.tolist(),
                        "predictions": sample_predictions}
    [explanations] = Explainer(config).explain(rows, scoring_response)

    show(explanations)
    return explanations


if __name__ == "__main__":
    main()

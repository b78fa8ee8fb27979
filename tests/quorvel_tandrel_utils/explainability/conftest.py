"""Training statistics and pre-scored LIME samples from real scikit-learn data sets, built the way
a caller of the explainer builds them."""

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_breast_cancer, load_diabetes
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from quorvel_tandrel_utils.explainability.entity.constants import (
    FeatureSelection,
    ProblemType,
)
from quorvel_tandrel_utils.explainability.entity.insight_settings import (
    ExplainConfig,
    TrainingStats,
)


def _training_stats(df, feature_columns, categorical_columns=(), class_labels=None,
                   discretize=True):
    """The statistics LIME and the explainer read, learnt from a training frame."""
    lime = {k: {} for k in ("means", "mins", "maxs", "stds", "feature_values",
                            "feature_frequencies")}
    bins, maxs, encoding, counts, cat_indexes = {}, {}, {}, {}, []
    for i, f in enumerate(feature_columns):
        col = df[f]
        if f in categorical_columns:
            cats = sorted(col.unique())
            cat_indexes.append(i)
            encoding[i] = cats
            counts[i] = col.value_counts().to_dict()
            lime["feature_values"][i] = list(range(len(cats)))
            lime["feature_frequencies"][i] = [int(counts[i][c]) for c in cats]
            continue
        values = col.to_numpy(dtype=float)
        maxs[i] = float(values.max())
        if not discretize:
            lime["means"][i], lime["stds"][i] = float(values.mean()), float(values.std())
            lime["mins"][i], lime["maxs"][i] = float(values.min()), float(values.max())
            continue
        qts = np.unique(np.percentile(values, [25, 50, 75]))
        binned = np.searchsorted(qts, values)
        bins[i] = qts.tolist()
        parts = [values[binned == b] for b in range(len(qts) + 1)]
        lime["means"][i] = [float(p.mean()) if len(p) else 0.0 for p in parts]
        lime["stds"][i] = [float(p.std()) + 1e-11 if len(p) else 1e-11 for p in parts]
        lime["mins"][i] = [float(values.min())] + qts.tolist()
        lime["maxs"][i] = qts.tolist() + [float(values.max())]
        lime["feature_values"][i] = list(range(len(qts) + 1))
        lime["feature_frequencies"][i] = [len(p) for p in parts]
    if discretize:
        lime["bins"] = bins
    return TrainingStats(lime, cat_col_indexes=cat_indexes, cat_cols_encoding_map=encoding,
                         categorical_counts=counts, maxs=maxs, class_labels=class_labels)


def _score_samples(explainer, record, mode, model_fn):
    """Scores the samples LIME draws around a prepared record (its random state is fixed), as a
    caller does before asking for the explanation."""
    from quorvel_tandrel_utils.explainability.entity.transaction import Transaction

    config = explainer.config
    transaction = Transaction(config, record)
    lime_explainer = explainer._LimeTabularExplainer__get_lime_explainer(mode)
    drawn = {}

    def capture(samples):
        drawn["samples"] = samples
        return model_fn(samples)

    kwargs = dict(data_row=transaction.row, predict_fn=capture,
                  num_features=len(config.feature_columns),
                  num_samples=config.perturbations_count)
    if mode == "classification":
        kwargs["labels"] = transaction.get_labels()
    lime_explainer.explain_instance(**kwargs)
    return drawn["samples"]


@pytest.fixture(scope="session")
def cancer():
    """Breast cancer (binary), with one feature turned into a text category."""
    data = load_breast_cancer(as_frame=True)
    df = data.frame.copy()
    features = list(data.feature_names[:6])
    df["size_band"] = pd.cut(df["mean area"], [0, 500, 1000, 10000],
                             labels=["small", "medium", "large"]).astype(str)
    features.append("size_band")
    codes = {c: k for k, c in enumerate(sorted(df["size_band"].unique()))}
    X = df[features].assign(size_band=df["size_band"].map(codes)).to_numpy(dtype=float)
    model = make_pipeline(StandardScaler(), LogisticRegression()).fit(X, data.target)
    labels = ["malignant", "benign"]
    return dict(df=df, features=features, categorical=["size_band"], model=model,
                labels=labels, codes=codes)


@pytest.fixture(scope="session")
def diabetes():
    data = load_diabetes(as_frame=True)
    df = data.frame.copy()
    features = list(data.feature_names)
    model = LinearRegression().fit(df[features].to_numpy(), data.target)
    return dict(df=df, features=features, model=model)


def _cancer_config(cancer, **settings):
    stats = _training_stats(cancer["df"], cancer["features"], cancer["categorical"],
                           class_labels=cancer["labels"],
                           discretize=settings.get("discretize_continuous", True))
    settings.setdefault("perturbations_count", 400)
    return ExplainConfig(cancer["features"], ProblemType.BINARY, stats,
                         categorical_columns=cancer["categorical"], **settings)


@pytest.fixture(scope="session")
def training_stats():
    return _training_stats


@pytest.fixture(scope="session")
def score_samples():
    return _score_samples


@pytest.fixture
def cancer_config(cancer):
    return lambda **settings: _cancer_config(cancer, **settings)


@pytest.fixture
def cancer_rows(cancer):
    """Rows of the breast cancer set as a caller sends them: features, the model's prediction and
    its probability vector."""
    def build(positions):
        rows = cancer["df"][cancer["features"]].iloc[positions].copy()
        X = rows.assign(size_band=rows["size_band"].map(cancer["codes"])).to_numpy(dtype=float)
        proba = cancer["model"].predict_proba(X)
        rows["prediction"] = [cancer["labels"][k] for k in proba.argmax(1)]
        rows["probability"] = [list(p) for p in proba]
        return rows
    return build

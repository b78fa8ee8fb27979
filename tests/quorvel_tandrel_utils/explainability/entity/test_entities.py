import enum
import json

import numpy as np
import pytest

from quorvel_tandrel_utils.explainability.entity.constants import (
    ExplanationType,
    FeatureSelection,
    InputDataType,
    ProblemType,
)
from quorvel_tandrel_utils.explainability.entity.insight_reply import (
    Error,
    ErrorTarget,
    LimeExplanation,
    LimeExplanationSchema,
    Prediction,
)
from quorvel_tandrel_utils.explainability.entity.insight_settings import (
    ExplainConfig,
    TrainingStats,
)
from quorvel_tandrel_utils.explainability.entity.transaction import Transaction

LIME_KEYS = {"means", "mins", "maxs", "stds", "feature_values", "feature_frequencies"}


def lime_stats(**extra):
    stats = {k: {"0": [0.0]} for k in LIME_KEYS}
    stats.update(extra)
    return stats


def test_enumerations_are_plain_enums():
    for cls in (ProblemType, InputDataType, ExplanationType, FeatureSelection):
        assert issubclass(cls, enum.Enum) and not issubclass(cls, str)
    assert ProblemType("binary") is ProblemType.BINARY
    assert FeatureSelection.LASSO_PATH.value == "lasso_path"
    assert ExplanationType.LIME.value == "lime"


def test_training_stats_key_feature_indexes_by_whole_number():
    stats = TrainingStats(lime_stats(bins={"1": [0.5]}), cat_col_indexes=["0"],
                          cat_cols_encoding_map={"0": ["a", "b"]},
                          categorical_counts={"0": {"a": 3, "b": 1}}, maxs={"1": 9.5},
                          class_labels=["no", "yes"])
    assert stats.cat_col_indexes == [0]
    assert stats.cat_cols_encoding_map == {0: ["a", "b"]}
    assert stats.categorical_counts[0] == {"a": 3, "b": 1}
    assert stats.maxs.get(1) == 9.5 and stats.maxs.get(0) is None
    first, second = stats.get_lime_stats(), stats.get_lime_stats()
    assert set(first) == LIME_KEYS | {"bins"} and first is not second
    assert first["means"] == {0: [0.0]} and first["bins"] == {1: [0.5]}
    assert set(TrainingStats(lime_stats()).get_lime_stats()) == LIME_KEYS


def test_training_stats_refuse_incomplete_lime_statistics():
    stats = lime_stats()
    del stats["stds"]
    with pytest.raises(ValueError, match="stds"):
        TrainingStats(stats)


def config(**settings):
    settings.setdefault("categorical_columns", ["c"])
    return ExplainConfig(["a", "c"], settings.pop("problem_type", ProblemType.BINARY),
                         TrainingStats(lime_stats()), **settings)


def test_config_defaults():
    cfg = config()
    assert cfg.input_data_type is InputDataType.STRUCTURED
    assert cfg.explanation_types == [ExplanationType.LIME]
    assert cfg.feature_selection is FeatureSelection.AUTO
    assert (cfg.features_count, cfg.perturbations_count) == (10, 5000)
    assert (cfg.prediction_column, cfg.probability_column) == ("prediction", "probability")
    assert cfg.discretize_continuous is True and cfg.discretizer == "quartile"


@pytest.mark.parametrize("settings, error, text", [
    (dict(problem_type="binary"), TypeError, "problem_type"),
    (dict(input_data_type="structured"), TypeError, "input_data_type"),
    (dict(feature_selection="lasso_path"), TypeError, "feature_selection"),
    (dict(features_count=0), ValueError, "features_count"),
    (dict(perturbations_count=2.5), ValueError, "perturbations_count"),
    (dict(categorical_columns=["z"]), ValueError, "'z'"),
])
def test_config_refuses_bad_settings(settings, error, text):
    with pytest.raises(error, match=text):
        config(**settings)


@pytest.mark.parametrize("columns", [[], "ab", ["a", "a"]])
def test_config_refuses_bad_feature_columns(columns):
    with pytest.raises(ValueError, match="feature_columns"):
        ExplainConfig(columns, ProblemType.REGRESSION, TrainingStats(lime_stats()))


def test_transaction_of_a_classification_row():
    record = {"a": 1.5, "c": 2, "prediction": "yes", "probability": [0.25, 0.75]}
    t = Transaction(config(), record)
    assert t.row.dtype == np.float64 and t.row.tolist() == [1.5, 2.0]
    assert t.prediction == "yes" and t.probability == 0.75
    assert t.probabilities is record["probability"]
    assert t.get_labels() == [1] and t.get_labels() is not t.get_labels()


def test_transaction_of_a_regression_row():
    t = Transaction(config(problem_type=ProblemType.REGRESSION), {"a": 1, "c": 0, "prediction": 3.5})
    assert t.prediction == 3.5 and t.probability is None and t.probabilities is None


@pytest.mark.parametrize("value, text", [
    (float("nan"), "The value of the feature 'a' is missing."),
    (None, "The value of the feature 'a' is missing."),
    ("x", "The value 'x' of the feature 'a' is not a number."),
])
def test_transaction_refuses_a_row_it_cannot_hand_to_lime(value, text):
    with pytest.raises(ValueError) as failure:
        Transaction(config(), {"a": value, "c": 0, "prediction": 1, "probability": [1.0]})
    assert str(failure.value) == text


def test_schema_dumps_predictions_as_plain_values():
    features = [{"feature_name": "a", "weight": np.float64(0.5), "importance": 1.0}]
    explanation = LimeExplanation(predictions=[
        Prediction(value=np.int64(1), explanation_features=features, probability=np.float64(0.8)),
        Prediction(value="Others", explanation_features=None, probability=0.2),
    ])
    dumped = LimeExplanationSchema().dump(explanation)
    assert dumped == {"predictions": [
        {"value": 1, "probability": 0.8, "explanation_features": features},
        {"value": "Others", "probability": 0.2, "explanation_features": None},
    ]}
    assert type(dumped["predictions"][0]["value"]) is int
    json.dumps(dumped)


def test_schema_dumps_an_error():
    error = Error(code="KVXES1001E", message="m", target=ErrorTarget("field", "lime"), vals=["v"])
    assert LimeExplanationSchema().dump(LimeExplanation(error=error)) == {"error": {
        "code": "KVXES1001E", "message": "m", "target": {"type": "field", "name": "lime"},
        "vals": ["v"]}}

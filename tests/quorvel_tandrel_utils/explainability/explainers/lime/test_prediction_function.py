import numpy as np
import pytest

from quorvel_tandrel_utils.explainability.entity.constants import ProblemType
from quorvel_tandrel_utils.explainability.entity.insight_settings import (
    ExplainConfig,
    TrainingStats,
)
from quorvel_tandrel_utils.explainability.explainers.lime.local_surrogate import (
    LimeTabularExplainer,
)

STATS = {k: {} for k in ("means", "mins", "maxs", "stds", "feature_values",
                         "feature_frequencies")}
CLASS_LABELS = ["no", "yes"]


def explainer(problem_type, response, prediction, probability=None, class_labels=CLASS_LABELS):
    cfg = ExplainConfig(["a"], problem_type, TrainingStats(STATS, class_labels=class_labels))
    exp = LimeTabularExplainer(cfg)
    exp.scoring_response = response
    exp.prediction = prediction
    exp.probability = probability
    return exp


def predict(exp, data=None):
    return exp._LimeTabularExplainer__predict_proba(data)


def test_regression_puts_the_rows_prediction_first():
    response = {"predictions": [1.0, 2.0, 3.0]}
    exp = explainer(ProblemType.REGRESSION, response, 9.5)
    result = predict(exp, np.zeros((7, 2)))
    assert result.ndim == 1 and result.tolist() == [9.5, 2.0, 3.0]
    assert response["predictions"] == [9.5, 2.0, 3.0]
    assert exp.possible_predictions == [] and exp.label_map == {}


def test_classification_with_the_callers_predictions():
    response = {"predictions": ["A", "B", "A"],
                "probabilities": [[0.5, 0.5], [0.3, 0.7], [0.6, 0.4]]}
    exp = explainer(ProblemType.MULTICLASS, response, "B", [0.2, 0.8])
    result = predict(exp)
    assert result.dtype == np.float64
    assert result.tolist() == [[0.2, 0.8], [0.3, 0.7], [0.6, 0.4]]
    assert response["predictions"] == ["B", "B", "A"]
    assert response["probabilities"] == result.tolist()
    assert exp.possible_predictions == ["A", "B"]
    assert exp.label_map == {"B": 1, "A": 0}


def test_classification_derives_predictions_when_the_caller_sent_none():
    response = {"probabilities": [[0.1, 0.9], [0.5, 0.5], [0.1, 0.9]]}
    exp = explainer(ProblemType.MULTICLASS, response, 0, [0.7, 0.3])
    predict(exp)
    assert exp.possible_predictions == [0, 1]
    assert exp.label_map == {0: 0, 1: 1}
    assert "predictions" not in response


@pytest.mark.parametrize("problem_type, possible", [
    (ProblemType.BINARY, CLASS_LABELS),
    (ProblemType.MULTICLASS, ["yes"]),
])
def test_a_single_predicted_value(problem_type, possible):
    response = {"predictions": ["yes", None, "yes"],
                "probabilities": [[0.1, 0.9], [0.2, 0.8], [0.3, 0.7]]}
    exp = explainer(problem_type, response, "yes", [0.4, 0.6])
    predict(exp)
    assert exp.possible_predictions == possible
    if problem_type is ProblemType.BINARY:
        assert exp.possible_predictions is exp.config.training_stats.class_labels
    # A none prediction is no possible prediction, yet its unique peak maps it.
    assert exp.label_map == {"yes": 1, None: 1}


# the training class labels, absent or other than those predicted, are only a fallback
@pytest.mark.parametrize("class_labels", [None, ["benign", "malignant"]])
def test_a_binary_problem_predicting_both_classes_keeps_the_predicted_values(class_labels):
    response = {"predictions": ["yes", "no", "yes"],
                "probabilities": [[0.1, 0.9], [0.8, 0.2], [0.3, 0.7]]}
    exp = explainer(ProblemType.BINARY, response, "no", [0.6, 0.4], class_labels=class_labels)
    predict(exp)
    assert exp.possible_predictions == ["no", "yes"]


@pytest.mark.parametrize("tied", [
    [0.4, 0.4, 0.2],
    [0.2, 0.4, 0.4],
    [1, 1.0, 0.0],  # equal by value
])
def test_a_sample_whose_top_probabilities_tie_stays_out_of_the_label_map(tied):
    response = {"predictions": ["A", "T", "B"],
                "probabilities": [[0.9, 0.1, 0.0], tied, [0.1, 0.2, 0.7]]}
    exp = explainer(ProblemType.MULTICLASS, response, "A", [0.9, 0.1, 0.0])
    predict(exp)
    assert exp.label_map == {"A": 0, "B": 2}


def test_label_map_keeps_the_later_sample_and_earlier_rows_entries():
    exp = explainer(ProblemType.MULTICLASS,
                    {"predictions": ["x", "A", "A"],
                     "probabilities": [[0.0, 0.0, 1.0], [0.9, 0.1, 0.0], [0.1, 0.2, 0.7]]},
                    "C", [0.0, 0.0, 1.0])
    predict(exp)
    assert exp.label_map == {"C": 2, "A": 2}
    exp.scoring_response = {"predictions": ["x", "A"], "probabilities": [[1.0, 0.0, 0.0]]}
    exp.prediction, exp.probability = "D", [0.1, 0.8, 0.1]
    predict(exp)  # lengths differ: the map is left alone, the possible predictions are not
    assert exp.label_map == {"C": 2, "A": 2}
    assert exp.possible_predictions == ["A", "D"]


@pytest.mark.parametrize("problem_type, response, error", [
    (ProblemType.REGRESSION, {}, TypeError),
    (ProblemType.REGRESSION, {"predictions": []}, IndexError),
    (ProblemType.BINARY, {"predictions": ["a"]}, TypeError),
    (ProblemType.BINARY, {"probabilities": []}, IndexError),
    (ProblemType.BINARY, {"probabilities": [[0.5, 0.5], ["x", 0.1]]}, TypeError),
    (ProblemType.BINARY, {"probabilities": [[0.5, 0.5], []]}, ValueError),
])
def test_failures_are_the_hosts_own(problem_type, response, error):
    exp = explainer(problem_type, response, "a", [0.5, 0.5])
    with pytest.raises(error):
        predict(exp)
    assert exp.label_map == {}

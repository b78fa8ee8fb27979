import numpy as np
import pandas as pd
import pytest

from quorvel_tandrel_utils.explainability.entity.constants import FeatureSelection, ProblemType
from quorvel_tandrel_utils.explainability.entity.insight_settings import (
    ExplainConfig,
    TrainingStats,
)
from quorvel_tandrel_utils.explainability.explainers.lime import local_surrogate
from quorvel_tandrel_utils.explainability.explainers.lime.local_surrogate import (
    LimeTabularExplainer,
)

ERROR_PREFIX = "There was an error while computing the explanation. "
NO_INSIGHT = ("Local explanation could not be generated. An attempt to learn the model behavior "
              "around the transaction did not provide any meaningful insights.")
LIME_STATS = {k: {} for k in ("means", "mins", "maxs", "stds", "feature_values",
                              "feature_frequencies")}
DOMINATED = [("a", 0.1), ("b", -0.5)]
BALANCED = [("a", 0.5), ("b", -0.1)]


class FakeExplanation:
    def __init__(self, weights):
        self.weights = weights

    def as_list(self, label=1):
        return list(self.weights)

    def available_labels(self):
        return [1]


class FakeLime:
    """Stands in for LIME's tabular module: records every explainer and run, and answers each
    run with the next scripted outcome (weights, or an exception to raise)."""

    def __init__(self, *outcomes):
        self.outcomes = list(outcomes)
        self.built = []
        self.runs = []

    def LimeTabularExplainer(self, **settings):
        self.built.append(settings)
        fake = self

        class Explainer:
            def explain_instance(self, **arguments):
                fake.runs.append(dict(arguments, feature_selection=settings["feature_selection"]))
                arguments["predict_fn"](np.zeros((5, 3)))
                outcome = fake.outcomes.pop(0)
                if isinstance(outcome, BaseException):
                    raise outcome
                return FakeExplanation(outcome)

        return Explainer()


def explainer(problem_type=ProblemType.BINARY, **settings):
    stats = TrainingStats(LIME_STATS, maxs={0: 1.0, 1: 1.0, 2: 1.0}, class_labels=["no", "yes"])
    return LimeTabularExplainer(ExplainConfig(["a", "b", "c"], problem_type, stats, **settings))


def frame(n=1, regression=False):
    data = {"a": [0.5] * n, "b": [0.1] * n, "c": [0.0] * n, "prediction": ["yes"] * n}
    if regression:
        data["prediction"] = [2.5] * n
    else:
        data["probability"] = [[0.3, 0.7]] * n
    return pd.DataFrame(data)


RESPONSE = {"predictions": ["yes", "no", "yes"], "probabilities": [[0.3, 0.7]] * 3}


def run(monkeypatch, exp, data, *outcomes, response=None):
    fake = FakeLime(*outcomes)
    monkeypatch.setattr(local_surrogate, "lime_tabular", fake)
    result = exp.explain(data, response or {k: list(v) for k, v in RESPONSE.items()})
    return result, fake


def weights_of(result):
    return [(f["feature_name"], f["weight"]) for f in result["predictions"][0]["explanation_features"]]


def test_a_balanced_classification_runs_lime_once(monkeypatch):
    exp = explainer(features_count=10)
    [result], fake = run(monkeypatch, exp, frame(), BALANCED)
    [only] = fake.runs
    assert only["labels"] == [1] and "model_regressor" not in only
    assert only["num_features"] == 3 and only["num_samples"] == 5000
    assert only["data_row"].tolist() == [0.5, 0.1, 0.0]
    assert result["predictions"][0]["value"] == "yes"
    assert result["predictions"][1] == {"value": "no", "probability": pytest.approx(0.3),
                                        "explanation_features": None}
    assert weights_of(result) == BALANCED
    assert exp.probability == [0.3, 0.7] and exp.prediction == "yes"


def test_dominating_negative_weights_rerun_with_the_signed_regressor(monkeypatch):
    still_dominated = [("a", 0.1), ("b", -0.9)]
    [result], fake = run(monkeypatch, explainer(), frame(), DOMINATED, still_dominated)
    first, retry = fake.runs
    assert isinstance(retry["model_regressor"], local_surrogate.PositiveCoefficientsRegressor)
    assert retry["labels"] == [1] and retry["feature_selection"] == "auto"
    assert weights_of(result) == still_dominated


@pytest.mark.parametrize("selection, outcomes, runs, used", [
    (FeatureSelection.LASSO_PATH, [DOMINATED, ValueError("x"), BALANCED], 3, BALANCED),
    (FeatureSelection.LASSO_PATH, [DOMINATED, ValueError("x"), ValueError("y")], 3, DOMINATED),
    (FeatureSelection.LASSO_PATH, [DOMINATED, [], []], 3, DOMINATED),
    (FeatureSelection.HIGHEST_WEIGHTS, [DOMINATED, ValueError("x")], 2, DOMINATED),
])
def test_failed_reruns_fall_back(monkeypatch, selection, outcomes, runs, used):
    [result], fake = run(monkeypatch, explainer(feature_selection=selection), frame(), *outcomes)
    assert len(fake.runs) == runs
    assert fake.runs[1]["feature_selection"] == selection.value
    if runs == 3:
        assert fake.runs[2]["feature_selection"] == "auto"
        assert isinstance(fake.runs[2]["model_regressor"],
                          local_surrogate.PositiveCoefficientsRegressor)
        assert fake.runs[2]["model_regressor"] is not fake.runs[1]["model_regressor"]
    assert "error" not in result and weights_of(result) == used


@pytest.mark.parametrize("outcomes", [
    [KeyboardInterrupt()],
    [DOMINATED, KeyboardInterrupt()],
    [DOMINATED, ValueError("x"), KeyboardInterrupt()],
])
def test_an_interrupt_is_never_swallowed(monkeypatch, outcomes):
    exp = explainer(feature_selection=FeatureSelection.LASSO_PATH)
    with pytest.raises(KeyboardInterrupt):
        run(monkeypatch, exp, frame(), *outcomes)


def test_a_failing_row_gets_its_error_result_in_its_place(monkeypatch):
    results, fake = run(monkeypatch, explainer(), frame(3), BALANCED, [("a", 0.0)], BALANCED)
    assert [weights_of(results[k]) for k in (0, 2)] == [BALANCED, BALANCED]
    assert results[1] == {"error": {
        "code": "KVXES1001E", "message": ERROR_PREFIX + NO_INSIGHT,
        "target": {"type": "field", "name": "lime"}, "vals": [NO_INSIGHT]}}


def test_a_row_lime_cannot_sample_around_gets_its_error_result(monkeypatch):
    exp = explainer()
    exp.config.training_stats.maxs.pop(1)  # no training maximum to fill "b" with
    data = frame(2)
    data.loc[0, "b"] = np.nan
    results, fake = run(monkeypatch, exp, data, BALANCED)
    assert results[0]["error"]["vals"] == ["The value of the feature 'b' is missing."]
    assert weights_of(results[1]) == BALANCED and len(fake.runs) == 1


@pytest.mark.parametrize("features_count, asked", [(10, 3), (3, 3), (2, 2)])
def test_number_of_features(monkeypatch, features_count, asked):
    _, fake = run(monkeypatch, explainer(features_count=features_count), frame(), BALANCED)
    assert fake.runs[0]["num_features"] == asked


def test_a_count_that_is_no_whole_number_fails_the_row(monkeypatch):
    exp = explainer()
    exp.config.features_count = 2.0
    [result], fake = run(monkeypatch, exp, frame(), BALANCED)
    assert result["error"]["code"] == "KVXES1001E" and not fake.runs


def test_a_regression_row_runs_once_without_labels(monkeypatch):
    exp = explainer(ProblemType.REGRESSION)
    exp.probability = "untouched"
    [result], fake = run(monkeypatch, exp, frame(regression=True), DOMINATED,
                         response={"predictions": [0.0, 1.0, 2.0]})
    [only] = fake.runs
    assert "labels" not in only and "model_regressor" not in only
    assert [p["value"] for p in result["predictions"]] == [2.5]
    assert exp.probability == "untouched"


def test_lime_explainer_settings(monkeypatch):
    exp = explainer(discretize_continuous=False, kernel_width=1.5,
                    feature_selection=FeatureSelection.LASSO_PATH)
    fake = FakeLime()
    monkeypatch.setattr(local_surrogate, "lime_tabular", fake)
    build = exp._LimeTabularExplainer__get_lime_explainer
    build("classification")
    build("regression", feature_selection="")
    build("classification", feature_selection="auto")
    first = fake.built[0]
    assert list(first) == ["training_data", "feature_names", "categorical_features",
                           "categorical_names", "mode", "random_state", "training_data_stats",
                           "discretize_continuous", "discretizer", "sample_around_instance",
                           "kernel", "kernel_width", "feature_selection"]
    assert first["training_data"].tolist() == [[0.0, 0.0, 0.0]]
    assert first["feature_names"].tolist() == ["a", "b", "c"]
    assert first["random_state"] == 10 and first["discretize_continuous"] is False
    assert first["training_data_stats"] is not fake.built[1]["training_data_stats"]
    assert [b["mode"] for b in fake.built] == ["classification", "regression", "classification"]
    assert [b["feature_selection"] for b in fake.built] == ["lasso_path", "lasso_path", "auto"]


def test_an_empty_frame_runs_no_lime(monkeypatch):
    results, fake = run(monkeypatch, explainer(), frame(0))
    assert results == [] and not fake.built


def test_a_failure_building_the_error_result_ends_the_call(monkeypatch):
    def broken(**_):
        raise RuntimeError("no error object")

    monkeypatch.setattr(local_surrogate, "Error", broken)
    with pytest.raises(RuntimeError, match="no error object"):
        run(monkeypatch, explainer(), frame(2), [("a", 0.0)], BALANCED)


# Real LIME runs on the bundled breast cancer and diabetes sets: the caller scores the samples LIME
# draws (its random state is fixed), and the explanation from those pre-scored outputs is LIME's
# explanation of the live model.

def live_weights(exp, record, mode, model_fn, **run):
    from quorvel_tandrel_utils.explainability.entity.transaction import Transaction

    t = Transaction(exp.config, record)
    lime = exp._LimeTabularExplainer__get_lime_explainer(mode)
    num_features = min(exp.config.features_count, len(exp.config.feature_columns))
    kwargs = dict(data_row=t.row, predict_fn=model_fn, num_features=num_features,
                  num_samples=exp.config.perturbations_count, **run)
    if mode == "classification":
        kwargs["labels"] = t.get_labels()
        return lime.explain_instance(**kwargs).as_list(label=t.get_labels()[0])
    return lime.explain_instance(**kwargs).as_list()


@pytest.mark.parametrize("known_labels", [True, False])
def test_real_classification(cancer, cancer_config, cancer_rows, score_samples, known_labels):
    exp = LimeTabularExplainer(cancer_config())
    if not known_labels:
        # the samples predict both classes: the other class is read from them, not from labels
        exp.config.training_stats.class_labels = None
    rows = cancer_rows([0])
    record = exp._LimeTabularExplainer__prepare_data(data_rows=rows).to_dict(orient="records")[0]
    samples = score_samples(exp, record, "classification", cancer["model"].predict_proba)
    probabilities = cancer["model"].predict_proba(samples)
    predictions = [cancer["labels"][k] for k in probabilities.argmax(1)]
    [result] = exp.explain(rows, {"predictions": predictions,
                                  "probabilities": probabilities.tolist()})
    first, second = result["predictions"]
    assert first["value"] == "malignant" and second["value"] == "benign"
    assert second["probability"] == pytest.approx(1 - first["probability"])
    expected = live_weights(exp, record, "classification", cancer["model"].predict_proba)
    got = [f["weight"] for f in first["explanation_features"]]
    np.testing.assert_allclose(got, [w for _, w in expected], rtol=1e-9)
    names = {f["feature_name"] for f in first["explanation_features"]}
    assert names == set(cancer["features"])
    band = next(f for f in first["explanation_features"] if f["feature_name"] == "size_band")
    assert band["feature_value"] == "large"


def test_real_regression(diabetes, training_stats, score_samples):
    features = diabetes["features"]
    cfg = ExplainConfig(features, ProblemType.REGRESSION, training_stats(diabetes["df"], features),
                        perturbations_count=300, features_count=4)
    exp = LimeTabularExplainer(cfg)
    rows = diabetes["df"][features].iloc[[5]].copy()
    rows["prediction"] = diabetes["model"].predict(rows.to_numpy())
    record = exp._LimeTabularExplainer__prepare_data(data_rows=rows).to_dict(orient="records")[0]
    samples = score_samples(exp, record, "regression", diabetes["model"].predict)
    [result] = exp.explain(rows, {"predictions": diabetes["model"].predict(samples).tolist()})
    [prediction] = result["predictions"]
    assert prediction["value"] == pytest.approx(rows["prediction"].iloc[0])
    assert len(prediction["explanation_features"]) == 4
    expected = live_weights(exp, record, "regression", diabetes["model"].predict)
    np.testing.assert_allclose([f["weight"] for f in prediction["explanation_features"]],
                               [w for _, w in expected], rtol=1e-9)


def test_real_rerun_with_the_signed_regressor(cancer, cancer_config, cancer_rows, score_samples,
                                              monkeypatch):
    fits = []

    class Recording(local_surrogate.PositiveCoefficientsRegressor):
        def fit(self, X, y, sample_weight=None):
            fits.append(self)
            return super().fit(X, y, sample_weight)

    monkeypatch.setattr(local_surrogate, "PositiveCoefficientsRegressor", Recording)
    exp = LimeTabularExplainer(cancer_config())
    rows = cancer_rows([11])  # its first explanation leans on negative weights
    record = exp._LimeTabularExplainer__prepare_data(data_rows=rows).to_dict(orient="records")[0]
    samples = score_samples(exp, record, "classification", cancer["model"].predict_proba)
    [result] = exp.explain(rows, {"probabilities": cancer["model"].predict_proba(samples).tolist()})
    [fitted] = fits
    assert sum(fitted.coef_) >= -1e-6
    weights = [f["weight"] for f in result["predictions"][0]["explanation_features"]]
    np.testing.assert_allclose(sorted(weights), sorted(fitted.coef_), atol=1e-9)

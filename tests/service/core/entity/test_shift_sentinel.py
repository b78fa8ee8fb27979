import inspect
import io
import json
import os
import pathlib
import pickle
import stat
import subprocess
import sys
import tarfile
import textwrap
import uuid
import warnings

import joblib
import numpy as np
import pandas as pd
import pytest
import sklearn
from sklearn.datasets import load_iris
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import RandomizedSearchCV, StratifiedKFold, train_test_split

from service.core.entity import shift_sentinel
from service.core.entity.shift_sentinel import (CustomRandomSearch, DriftDetectionModel,
                                                DriftException, DriftModelStage)

PROB = "Probability of Class '{}'"
DIFF = "Probability Difference Between Top Two Classes"
TAR_FAILED = "There was a problem creating tar file for drift detection model."
OVER = ("There are no incorrect predictions from the client model. The client model seems to be "
        "over-fitted. Please retry this configuration after re-training client model.")
UNDER = ("There are no correct predictions from the client model. The client model seems to be "
         "under-fitted. Please retry this configuration after re-training client model.")
NO_ROWS = ("There are no rows left in the training data after dropping missing values. Please fix "
           "the missing values in the training data.")


def model_with_labels(labels, predicted=None):
    model = DriftDetectionModel("y", ["a"])
    model.training_labels = np.array(labels) if not isinstance(labels, np.ndarray) else labels
    if predicted is not None:
        model.predicted_labels = list(predicted)
    return model


# ---------------------------------------------------------------------------
# a small trained model: iris with text labels, a client logistic regression
# ---------------------------------------------------------------------------

IRIS_NAMES = np.array(["setosa", "versicolor", "virginica"], dtype=object)


def iris_frame():
    x, y = load_iris(return_X_y=True, as_frame=True)
    frame = x.copy()
    frame["species"] = IRIS_NAMES[y]
    return frame


@pytest.fixture(scope="module")
def iris():
    frame = iris_frame()
    features = [c for c in frame.columns if c != "species"]
    # Trained on a third of the rows with few iterations, so it is wrong on some rows.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        client = LogisticRegression(max_iter=30).fit(frame[features].iloc[::3],
                                                     frame["species"].iloc[::3])

    def score(batch):
        return client.predict_proba(batch[features]), client.predict(batch[features])

    model = DriftDetectionModel("species", features)
    model.generate(score, frame, optimise=False, progress_bar=False)
    return frame, features, client, score, model


# ---------------------------------------------------------------------------
# loading, construction, serialised form
# ---------------------------------------------------------------------------


def test_loading_ignores_deprecation_warnings_and_seeds_the_global_generator():
    code = (
        "import warnings, numpy as np\n"
        "import service.core.entity.shift_sentinel\n"
        "warnings.warn('old', DeprecationWarning)\n"
        "first = np.random.rand(3)\n"
        "np.random.seed(111)\n"
        "assert (first == np.random.rand(3)).all(), first\n"
        "print('ok')\n")
    done = subprocess.run([sys.executable, "-W", "error::DeprecationWarning", "-c", code],
                          capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def test_module_binds_its_names():
    for name in ["io", "json", "os", "pickle", "sys", "tarfile", "time", "uuid", "warnings",
                 "Enum", "np", "pd", "sklearn", "GradientBoostingClassifier", "accuracy_score",
                 "ParameterSampler", "RandomizedSearchCV", "StratifiedKFold", "train_test_split",
                 "LabelEncoder", "tqdm"]:
        assert hasattr(shift_sentinel, name), name
    assert shift_sentinel.tqdm.__module__.startswith("tqdm")
    assert DriftDetectionModel.RANDOM_STATE == 111


@pytest.mark.parametrize("version, accepted", [
    ("1.9.0", True), ("1.9.1", True), ("1.9.12", True),
    ("1.8.2", False), ("1.10.0", False), ("1.9", False), ("0.24.2", False), ("11.9.1", False),
])
def test_version_gate_accepts_only_the_pinned_line(monkeypatch, version, accepted):
    monkeypatch.setattr(sklearn, "__version__", version)
    if accepted:
        DriftDetectionModel("y", ["a"])
        return
    with pytest.raises(DriftException) as caught:
        DriftDetectionModel("y", ["a"])
    assert str(caught.value) == (
        f"Unsupported version {version} of scikit-learn. Use a minor version of 1.9.x.")


def test_constructor_fields_and_introspection():
    features, categorical = ["a", "b"], ["b"]
    model = DriftDetectionModel("y", features, categorical)
    assert list(vars(model)) == ["label_column", "feature_columns", "categorical_columns",
                                 "categorical_map", "training_labels", "predicted_labels",
                                 "ddm_features", "dd_model", "base_client_accuracy",
                                 "base_predicted_accuracy"]
    assert model.feature_columns is features and model.categorical_columns is categorical
    assert (model.categorical_map, model.training_labels, model.predicted_labels,
            model.ddm_features, model.dd_model) == ({}, [], [], [], None)
    assert type(model.base_client_accuracy) is int and model.base_client_accuracy == 0
    assert type(model.base_predicted_accuracy) is int and model.base_predicted_accuracy == 0

    omitted, nothing = DriftDetectionModel("y", ["a"]), DriftDetectionModel("y", ["a"], None)
    assert omitted.categorical_columns == [] and nothing.categorical_columns == []
    assert omitted.categorical_columns is not DriftDetectionModel("y", ["a"]).categorical_columns

    assert DriftDetectionModel.__init__.__defaults__ == ([],)
    assert DriftDetectionModel.__init__.__kwdefaults__ is None
    assert list(inspect.signature(DriftDetectionModel.__init__).parameters) == [
        "self", "label_column", "feature_columns", "categorical_columns"]
    assert DriftDetectionModel(label_column="y", feature_columns=["a"]).label_column == "y"


@pytest.mark.parametrize("args, kwargs", [
    ((), {}), (("y",), {}), (("y", ["a"], [], "surplus"), {}), (("y", ["a"]), {"other": 1}),
])
def test_constructor_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        DriftDetectionModel(*args, **kwargs)


def test_stage_enumeration_and_error_type():
    names = ["READ_TRN_DATA", "SCORE_SPLIT_TRN_DATA", "SCORE_SPLIT_TEST_DATA", "CREATE_DRIFT_MODEL",
             "CREATE_OPTIMIZED_DRIFT_MODEL", "STORE_DRIFT_MODEL", "DRIFT_MODEL_COMPLETE",
             "DRIFT_MODEL_TRAINING_FAILED", "POORLY_TRAINED_DRIFT_MODEL"]
    assert [m.name for m in DriftModelStage] == names
    assert all(m.value == m.name for m in DriftModelStage)
    assert DriftModelStage("CREATE_DRIFT_MODEL") is DriftModelStage.CREATE_DRIFT_MODEL
    assert issubclass(DriftException, Exception) and DriftException.__doc__ is None
    with pytest.raises(Exception) as caught:
        raise DriftException("why")
    assert str(caught.value) == "why"


def test_trained_model_pickles_as_a_plain_object(iris, monkeypatch):
    frame, features, client, _, model = iris
    # Restoring runs no constructor, so not even a refused library version stops it.
    restored_bytes = pickle.dumps(model)
    monkeypatch.setattr(sklearn, "__version__", "0.1.0")
    restored = pickle.loads(restored_bytes)
    assert type(restored) is DriftDetectionModel
    assert list(vars(restored)) == list(vars(model))
    for name in ["label_column", "feature_columns", "categorical_columns", "predicted_labels",
                 "ddm_features", "base_client_accuracy", "base_predicted_accuracy"]:
        assert getattr(restored, name) == getattr(model, name), name
    np.testing.assert_array_equal(restored.training_labels, model.training_labels)
    payload = frame[features].copy()
    payload["probs"] = list(client.predict_proba(frame[features]))
    pd.testing.assert_frame_equal(restored._predict(payload, "probs"),
                                  model._predict(payload, "probs"))


# ---------------------------------------------------------------------------
# validation of score outputs
# ---------------------------------------------------------------------------

NOT_ARRAY = "The probabilities output of score function is not of type numpy.ndarray."
OUT_OF_RANGE = "The probabilities output of score function does not lie between 0 and 1."


@pytest.mark.parametrize("probabilities, message", [
    ([[0.2, 0.8], [0.5, 0.5]], NOT_ARRAY),
    (np.array([[0.2], [0.5]]),
     "The shape of probabilities output of score function is (2, 1) but should be (2, 2)"),
    (np.array([0.2, 0.5]),
     "The shape of probabilities output of score function is (2,) but should be (2, 2)"),
    (np.array([[0.2, 0.7, 0.1], [0.5, 0.4, 0.1]]),
     "The shape of probabilities output of score function is (2, 3) but should be (2, 2)"),
    (np.array([["0.2", "x"], ["0.5", "0.5"]], dtype=object),
     "The probabilities output of score function is of type `object` which can not be cast to "
     "float."),
    (np.array([["0.2", "x"], ["0.5", "0.5"]]),
     "The probabilities output of score function is of type `str96` which can not be cast to "
     "float."),
    (np.array([[0.2, 1.2], [0.5, 0.5]]), OUT_OF_RANGE),
    (np.array([[0.2, -0.1], [0.5, 0.5]]), OUT_OF_RANGE),
    (np.array([[0.2, np.nan], [0.5, 0.5]]), OUT_OF_RANGE),
])
def test_probabilities_are_refused(probabilities, message):
    with pytest.raises(Exception) as caught:
        model_with_labels([0, 1])._validate_score_probabilities(probabilities, 2)
    assert type(caught.value) is Exception
    assert str(caught.value) == message


def test_probabilities_cast_failure_keeps_the_conversion_error_as_context():
    with pytest.raises(Exception) as caught:
        model_with_labels([0, 1])._validate_score_probabilities(
            np.array([["a", "b"]], dtype=object), 1)
    assert isinstance(caught.value.__context__, ValueError)
    assert caught.value.__cause__ is None and not caught.value.__suppress_context__


@pytest.mark.parametrize("probabilities", [
    np.array([[0, 1], [1, 0]]), np.array([["0.25", "0.5"], ["1", "0"]]),
    np.array([[0.3, 0.3], [0.9, 0.9]], dtype=np.float32),
])
def test_probabilities_pass_as_float64(probabilities):
    cast = model_with_labels(["a", "b"])._validate_score_probabilities(probabilities, 2)
    assert cast.dtype == np.float64 and cast is not probabilities
    np.testing.assert_array_equal(cast, probabilities.astype(float))


PRED_NOT_ARRAY = "The predictions output of score function is not of type numpy.ndarray."


@pytest.mark.parametrize("labels, predictions, error, message", [
    ([0, 1], [0, 1], Exception, PRED_NOT_ARRAY),
    ([0, 1], np.array([[0], [1]]), Exception,
     "The shape of predictions output of score function is (2, 1) but should be (2,)"),
    ([0, 1], np.array([0, 1, 1]), Exception,
     "The shape of predictions output of score function is (3,) but should be (2,)"),
    ([0, 1], np.array(["0", "x"]), Exception,
     "The predictions output of score function is of type 'str32' and can not be cast to training "
     "labels' type 'int64'."),
    ([0, 1], np.array([0, 2]), DriftException,
     "The model predictions [0 2] are different from class names [0, 1] in the training data"),
    (np.array(["No", "Yes"], dtype=object), np.array(["maybe", "yes"], dtype=object),
     DriftException,
     "The model predictions ['maybe' 'yes'] are different from class names ['No', 'Yes'] in the "
     "training data"),
])
def test_predictions_are_refused(labels, predictions, error, message):
    with pytest.raises(Exception) as caught:
        model_with_labels(labels)._validate_score_predictions(predictions, 2)
    assert type(caught.value) is error
    assert str(caught.value) == message


@pytest.mark.parametrize("labels, predictions, expected", [
    # text labels: letter case is ignored, and the score function's own case comes back
    (np.array(["No", "Yes"], dtype=object), np.array(["yes", "NO"]), ["yes", "NO"]),
    (np.array(["0", "1"], dtype=object), np.array([1, 0]), ["1", "0"]),
    (np.array([0, 1]), np.array([1.0, 0.0]), [1, 0]),
    (np.array([0, 1, 2]), np.array([2, 2]), [2, 2]),  # some labels only
    (np.array([True, False]), np.array([1, 0]), [True, False]),
    # pandas' own string labels count as text
    (np.unique(pd.Series(["No", "Yes"], dtype="string")), np.array(["YES", "no"]), ["YES", "no"]),
])
def test_predictions_pass_cast_to_the_labels_type(labels, predictions, expected):
    cast = model_with_labels(labels)._validate_score_predictions(predictions, 2)
    assert cast.tolist() == expected


def test_validation_before_training_expects_no_class():
    model = DriftDetectionModel("y", ["a"])
    assert model._validate_score_probabilities(np.empty((3, 0)), 3).shape == (3, 0)
    assert model._validate_score_predictions(np.array([3, 1, 3]), 3).tolist() == [3.0, 1.0, 3.0]


# ---------------------------------------------------------------------------
# batch scoring
# ---------------------------------------------------------------------------


class Scorer:
    """Answers with the row's own value as the predicted class and a fixed probability."""

    def __init__(self, labels=(0, 1), broken_call=None):
        self.labels = list(labels)
        self.sizes = []
        self.frames = []
        self.broken_call = broken_call

    def __call__(self, batch):
        self.sizes.append(len(batch))
        self.frames.append(batch)
        rows = len(batch) - (1 if len(self.sizes) == self.broken_call else 0)
        probabilities = np.tile(np.linspace(0.1, 0.9, len(self.labels)), (rows, 1))
        return probabilities, batch["p"].to_numpy()


@pytest.mark.parametrize("rows, batch_size, sizes", [
    (11, 5, [5, 5, 1]), (10, 5, [5, 5]), (3, 5, [3]), (4, 1, [1, 1, 1, 1]),
    # whole numbers beyond 64 bits are valid sizes too
    (3, 2**63 - 1, [3]), (3, 2**63, [3]), (3, 2**70, [3]), (3, np.uint64(2**64 - 1), [3]),
])
def test_batches_in_row_order(rows, batch_size, sizes):
    frame = pd.DataFrame({"p": np.arange(rows) % 2}, index=np.arange(rows) * 10)
    score = Scorer()
    probabilities, predictions = model_with_labels([0, 1])._split_and_score(
        score, frame, batch_size, False)
    assert score.sizes == sizes
    assert probabilities.shape == (rows, 2) and probabilities.dtype == np.float64
    assert predictions.tolist() == (np.arange(rows) % 2).tolist()
    # the batches are positional slices keeping the frame's own row labels
    assert np.concatenate([f.index.to_numpy() for f in score.frames]).tolist() == list(
        frame.index)


def test_an_empty_frame_is_not_scored(capsys):
    score = Scorer()
    result = model_with_labels([0, 1])._split_and_score(score, pd.DataFrame({"p": []}), 5, True)
    assert result == (None, None) and score.sizes == []
    assert "Scoring training dataframe..." in capsys.readouterr().out


def test_text_predictions_of_different_widths_are_joined():
    frame = pd.DataFrame({"p": ["a", "a", "bbbb"]})
    _, predictions = model_with_labels(np.array(["a", "bbbb"], dtype=object))._split_and_score(
        Scorer(labels=["a", "bbbb"]), frame, 2, False)
    assert predictions.tolist() == ["a", "a", "bbbb"]


def test_a_refused_batch_names_its_own_shape():
    frame = pd.DataFrame({"p": [0, 1] * 4})
    with pytest.raises(Exception) as caught:
        model_with_labels([0, 1])._split_and_score(Scorer(broken_call=2), frame, 4, False)
    assert str(caught.value) == (
        "The shape of probabilities output of score function is (3, 2) but should be (4, 2)")


@pytest.mark.parametrize("result", [(np.ones((2, 2)),), (1, 2, 3)])
def test_a_score_result_must_unpack_into_two(result):
    with pytest.raises(ValueError):
        model_with_labels([0, 1])._split_and_score(lambda batch: result,
                                                   pd.DataFrame({"p": [0, 1]}), 5, False)


def test_progress_bar_goes_to_standard_output_only_when_asked(capsys):
    frame = pd.DataFrame({"p": [0, 1, 1]})
    model = model_with_labels([0, 1])
    model._split_and_score(Scorer(), frame, 2, False)
    assert capsys.readouterr() == ("", "")
    model._split_and_score(Scorer(), frame, 2, True)
    captured = capsys.readouterr()
    assert "Scoring training dataframe..." in captured.out and "3/3" in captured.out
    assert "rows" in captured.out and captured.err == ""


@pytest.mark.parametrize("batch_size", [0, -1, -2**70, 2.5, True, "5", None])
def test_a_batch_size_below_one_or_not_whole_is_refused_before_scoring(batch_size):
    score = Scorer()
    with pytest.raises(ValueError, match="batch_size"):
        model_with_labels([0, 1])._split_and_score(score, pd.DataFrame({"p": [0, 1]}),
                                                   batch_size, False)
    assert score.sizes == []


# ---------------------------------------------------------------------------
# predicted labels and the probability frame
# ---------------------------------------------------------------------------


def is_placeholder(label):
    if not (isinstance(label, str) and label.startswith("Missing Label ")):
        return False
    text = label[len("Missing Label "):]
    return str(uuid.UUID(text)) == text and uuid.UUID(text).version == 4


@pytest.mark.parametrize("labels, rows, predictions, expected", [
    ([0, 1], [[0.3, 0.7]], [1], [0, 1]),
    ([0, 1], [[0.5, 0.5], [0.8, 0.2]], [1, 1], [1, 0]),  # a tie is skipped
    (["a", "b", "c"], [[0.6, 0.3, 0.1], [0.2, 0.5, 0.3]], ["b", "c"], ["b", "c", "a"]),
    # a later row moves a label; the label listed elsewhere writes nothing
    (["a", "b", "c"], [[0.7, 0.2, 0.1], [0.8, 0.1, 0.1], [0.1, 0.1, 0.8]], ["a", "b", "b"],
     ["b", None, None]),
    (["a", "b", "c"], [[0.7, 0.2, 0.1], [0.8, 0.1, 0.1], [0.1, 0.1, 0.8], [0.1, 0.8, 0.1]],
     ["a", "b", "c", "a"], ["b", "a", "c"]),
    ([7], [[1.0], [1.0]], [7, 7], [7]),
])
def test_probability_columns_are_named_from_the_predictions(labels, rows, predictions, expected):
    result = model_with_labels(labels)._get_predicted_labels(np.array(rows), np.array(predictions))
    assert [None if is_placeholder(r) else r for r in result] == expected


def test_columns_without_a_name_get_distinct_placeholders():
    result = model_with_labels([0, 1])._get_predicted_labels(
        np.array([[0.5, 0.5], [0.5, 0.5]]), np.array([0, 1]))
    assert all(is_placeholder(r) for r in result) and result[0] != result[1]


def test_the_last_column_takes_the_unlisted_label_whatever_its_letter_case():
    labels = np.array(["Maybe", "No", "Yes"], dtype=object)
    result = model_with_labels(labels)._get_predicted_labels(
        np.array([[0.1, 0.2, 0.7], [0.6, 0.3, 0.1]]), np.array(["YES", "maybe"]))
    assert result == ["maybe", "No", "YES"]


def test_the_walk_stops_when_one_column_is_left():
    class Counting(np.ndarray):
        pass

    predictions = np.array([1, 0, 0]).view(Counting)
    seen = []
    original = Counting.__getitem__

    def spy(self, key):
        seen.append(key)
        return original(self, key)

    Counting.__getitem__ = spy
    result = model_with_labels([0, 1])._get_predicted_labels(
        np.array([[0.3, 0.7], [0.9, 0.1], [0.8, 0.2]]), predictions)
    assert result == [0, 1] and seen == [0]


def test_probability_frame():
    model = model_with_labels(["no", "yes"], predicted=["no", "yes"])
    frame = model._get_probability_dataframe(np.array([[0.2, 0.8], [0.5, 0.5]]))
    assert list(frame.columns) == [PROB.format("no"), PROB.format("yes"), DIFF]
    assert list(frame.index) == [0, 1]
    np.testing.assert_allclose(frame[DIFF], [0.6, 0.0])
    np.testing.assert_array_equal(frame[PROB.format("yes")], [0.8, 0.5])


def test_probability_frame_margin_matches_sorting():
    rng = np.random.default_rng(3)
    probabilities = rng.random((200, 4))
    model = model_with_labels([1, 2, 3, 4], predicted=[1, 2, 3, 4])
    frame = model._get_probability_dataframe(probabilities)
    ordered = np.sort(probabilities, axis=1)
    np.testing.assert_array_equal(frame[DIFF].to_numpy(), ordered[:, -1] - ordered[:, -2])
    assert list(frame.columns[:4]) == [PROB.format(i) for i in [1, 2, 3, 4]]


def test_probability_frame_of_one_column_takes_the_value_as_margin():
    frame = model_with_labels([1], predicted=[1])._get_probability_dataframe(
        np.array([[0.8], [1.0]]))
    assert frame[DIFF].tolist() == [0.8, 1.0]


def test_probability_frame_needs_one_label_per_column():
    with pytest.raises(ValueError):
        DriftDetectionModel("y", ["a"])._get_probability_dataframe(np.array([[0.2, 0.8]]))


# ---------------------------------------------------------------------------
# balancing
# ---------------------------------------------------------------------------


def reference_balance(train, train_y):
    """The balancing written out with pandas alone: sample the remainder, then whole copies."""
    correct, incorrect = int((train_y == 1).sum()), int((train_y == 0).sum())
    minority, majority_count, minority_count = (
        (0, correct, incorrect) if correct > incorrect else (1, incorrect, correct))
    rows = train.iloc[train_y.index[train_y == minority]]
    target = pd.Series([minority] * len(rows))
    multiplier = int(majority_count / minority_count)
    remainder = majority_count - minority_count * multiplier
    train = pd.concat([train, rows.sample(remainder)], ignore_index=True)
    train_y = pd.concat([train_y, target.sample(remainder)], ignore_index=True)
    if multiplier > 1:
        train = pd.concat([train] + [rows] * (multiplier - 1), ignore_index=True)
        train_y = pd.concat([train_y] + [target] * (multiplier - 1), ignore_index=True)
    return train, train_y


def outcomes(correct, incorrect, seed=0):
    rng = np.random.default_rng(seed)
    y = np.array([1] * correct + [0] * incorrect)
    rng.shuffle(y)
    frame = pd.DataFrame({"a": np.arange(len(y)), "b": rng.random(len(y))})
    return frame, pd.Series(y)


@pytest.mark.parametrize("correct, incorrect, rows", [
    (200, 200, 400), (300, 100, 600), (150, 100, 300), (100, 250, 500), (7, 3, 14),
])
def test_balancing_matches_the_plain_pandas_route(correct, incorrect, rows):
    train, train_y = outcomes(correct, incorrect)
    before = train.copy(), train_y.copy()
    np.random.seed(5)
    balanced, balanced_y = model_with_labels([0, 1])._balance_data(train, train_y)
    after_ours = np.random.rand()
    np.random.seed(5)
    expected, expected_y = reference_balance(train, train_y)
    assert np.random.rand() == after_ours  # the same draws, a draw of no rows included
    pd.testing.assert_frame_equal(balanced, expected)
    pd.testing.assert_series_equal(balanced_y, expected_y, check_dtype=False)
    assert len(balanced) == rows and balanced_y.sum() * 2 == rows
    assert list(balanced.index) == list(range(rows))
    pd.testing.assert_frame_equal(train, before[0])
    pd.testing.assert_series_equal(train_y, before[1])
    # every row keeps its own target
    assert (balanced["a"].map(dict(zip(train["a"], train_y))) == balanced_y).all()


def test_balancing_keeps_other_targets_in_front():
    train = pd.DataFrame({"a": range(5)})
    balanced, balanced_y = model_with_labels([0, 1])._balance_data(
        train, pd.Series([1, 1, 0, 2, 1]))
    assert balanced_y.tolist()[:5] == [1, 1, 0, 2, 1]
    assert (balanced_y == 0).sum() == (balanced_y == 1).sum() == 3


@pytest.mark.parametrize("target, message", [
    ([1, 1, 1], OVER), ([0, 0], UNDER), ([], OVER), ([2, 2], OVER),
])
def test_balancing_refuses_a_missing_outcome(target, message):
    with pytest.raises(DriftException) as caught:
        model_with_labels([0, 1])._balance_data(pd.DataFrame({"a": range(len(target))}),
                                                pd.Series(target, dtype="int64"))
    assert str(caught.value) == message


# ---------------------------------------------------------------------------
# training
# ---------------------------------------------------------------------------


def small_frame(rows=120, seed=0):
    """Two numeric features, a colour, a text label that the feature x decides."""
    rng = np.random.default_rng(seed)
    x = rng.random(rows)
    return pd.DataFrame({
        "x": x, "z": rng.random(rows),
        "colour": np.array(["red", "blue", "green"], dtype=object)[rng.integers(0, 3, rows)],
        "label": np.where(x > 0.5, "Yes", "No").astype(object),
        "other": rng.random(rows),
    })


class NoisyClient:
    """Predicts the label from x, wrong on about a fifth of the rows; notes what it receives."""

    def __init__(self, case=str.lower):
        self.case = case
        self.frames = []

    def __call__(self, batch):
        self.frames.append(batch.copy())
        right = batch["x"].to_numpy() > 0.5
        wrong = (batch["z"].to_numpy() * 10).astype(int) % 5 == 0
        yes = right ^ wrong
        p = np.where(yes, 0.8, 0.3)
        probabilities = np.column_stack([1 - p, p])
        return probabilities, np.array([self.case("Yes") if v else self.case("No") for v in yes])


@pytest.mark.parametrize("label_dtype", [object, "string"])
def test_generate_fills_the_fields(label_dtype):
    frame = small_frame()
    frame["label"] = frame["label"].astype(label_dtype)
    client = NoisyClient()
    model = DriftDetectionModel("label", ["x", "z", "colour"], ["colour"])
    before = frame.copy()
    model.generate(client, frame, optimise=False, progress_bar=False, batch_size=30)
    pd.testing.assert_frame_equal(frame, before)
    assert model.training_labels.tolist() == ["No", "Yes"]
    assert model.categorical_map["colour"].tolist() == ["blue", "green", "red"]
    # one column named by a prediction, the other by the training label left over
    assert [label.lower() for label in model.predicted_labels] == ["no", "yes"]
    assert model.ddm_features == ["x", "z", "colour", PROB.format(model.predicted_labels[0]),
                                  PROB.format(model.predicted_labels[1]), DIFF]
    assert isinstance(model.dd_model, GradientBoostingClassifier)
    # letter case does not make a prediction wrong: the client is right where z decides so
    assert type(model.base_client_accuracy) is float and 0.6 < model.base_client_accuracy < 1
    assert type(model.base_predicted_accuracy) is float
    assert 0 <= model.base_predicted_accuracy <= 1
    # the score function sees the feature columns only, raw, in batches, rows numbered from 0
    assert all(list(f.columns) == ["x", "z", "colour"] for f in client.frames)
    assert set(pd.concat(client.frames)["colour"]) == {"red", "blue", "green"}
    assert max(len(f) for f in client.frames) == 30
    assert client.frames[0].index[0] == 0
    assert sum(len(f) for f in client.frames) == len(frame)


@pytest.mark.parametrize("batch_size", [120, 2**63, 2**70])
def test_generate_scores_each_split_in_one_call_when_the_batch_size_covers_it(batch_size):
    client = NoisyClient()
    DriftDetectionModel("label", ["x", "z"]).generate(client, small_frame(), optimise=False,
                                                      progress_bar=False, batch_size=batch_size)
    assert [len(f) for f in client.frames] == [96, 24]


def test_generate_encodes_categories_and_builds_the_drift_frame(monkeypatch):
    frame = small_frame()
    model = DriftDetectionModel("label", ["colour", "x", "z"], ["colour"])
    seen = {}
    real = model._balance_data

    def spy(train, train_y):
        seen["train"], seen["y"] = train.copy(), train_y.copy()
        return real(train, train_y)

    model._balance_data = spy
    client = NoisyClient()
    model.generate(client, frame, optimise=False, progress_bar=False)
    train = seen["train"]
    assert list(train.columns) == model.ddm_features
    scored = pd.concat(client.frames[:1]).reset_index(drop=True)
    codes = {"blue": 0, "green": 1, "red": 2}
    assert train["colour"].tolist() == [codes[c] for c in scored["colour"]]
    yes = scored["x"].to_numpy() > 0.5
    wrong = (scored["z"].to_numpy() * 10).astype(int) % 5 == 0
    assert seen["y"].tolist() == (~wrong).astype(int).tolist()
    np.testing.assert_allclose(train[DIFF], np.abs(np.where(yes ^ wrong, 0.8, 0.3) * 2 - 1))


def test_generate_callback_stages_without_search():
    calls = []
    model = DriftDetectionModel("label", ["x", "z"])
    model.generate(NoisyClient(), small_frame(), optimise=False, progress_bar=False,
                   callback=lambda *args, **kwargs: calls.append((args, kwargs)))
    assert calls == [(("SCORE_SPLIT_TRN_DATA",), {}), (("CREATE_DRIFT_MODEL",), {}),
                     (("SCORE_SPLIT_TEST_DATA",), {})]


@pytest.fixture
def threads():
    """Cross-validation fits in threads: no worker processes to start for a few tiny fits."""
    with joblib.parallel_config(backend="threading"):
        yield


def test_generate_search_reports_each_candidate_and_stops_on_request(threads):
    calls = []

    def callback(*args, **kwargs):
        calls.append((args, kwargs))
        return bool(kwargs)  # stop after the first candidate

    model = DriftDetectionModel("label", ["x", "z"])
    model.generate(NoisyClient(), small_frame(90), callback=callback, progress_bar=False)
    assert [c[0] for c in calls] == [("SCORE_SPLIT_TRN_DATA",), ("CREATE_OPTIMIZED_DRIFT_MODEL",),
                                     ("SCORE_SPLIT_TEST_DATA",)]
    report = calls[1][1]
    assert report["progress_step"] == 1 and report["progress_total_count"] == 40
    assert isinstance(report["start_time"], float)
    first = list(shift_sentinel.ParameterSampler(search_grid(), 40, random_state=111))[0]
    params = model.dd_model.get_params()
    assert {k: params[k] for k in first} == first
    assert params["random_state"] == 111


def search_grid():
    return {
        "loss": ["log_loss"], "learning_rate": [0.1, 0.15, 0.2],
        "min_samples_split": np.linspace(0.005, 0.01, 5),
        "min_samples_leaf": np.linspace(0.0005, 0.001, 5), "max_leaf_nodes": [3, 5, 7, 9, 11],
        "max_features": ["log2", "sqrt"], "subsample": np.linspace(0.3, 0.9, 6),
        "n_estimators": list(range(100, 401, 50)),
    }


class FakeClassifier:
    """Records its settings; predicts every row correct."""
    made = []

    def __init__(self, **params):
        self.params = params
        FakeClassifier.made.append(self)

    def fit(self, x, y):
        self.fitted = (x.shape, len(y))
        return self

    def predict(self, x):
        return np.ones(len(x), dtype=int)


@pytest.mark.parametrize("columns, rate", [(100, 0.1), (99, 0.05)])
def test_fixed_classifier_learning_rate_follows_the_frame_size(monkeypatch, columns, rate):
    monkeypatch.setattr(shift_sentinel, "GradientBoostingClassifier", FakeClassifier)
    FakeClassifier.made = []
    model = DriftDetectionModel("label", ["x", "z"])
    big = pd.DataFrame(np.zeros((10000, columns)))
    model._balance_data = lambda train, train_y: (big, pd.Series(np.arange(10000) % 2))
    model.generate(NoisyClient(), small_frame(), optimise=False, progress_bar=False)
    (made,) = FakeClassifier.made
    assert made.params == {"random_state": 111, "learning_rate": rate, "n_estimators": 1500,
                           "verbose": 0, "n_iter_no_change": 5, "min_samples_split": 0.005,
                           "min_samples_leaf": 0.0005, "max_leaf_nodes": 10}
    assert made.fitted == ((10000, columns), 10000)
    assert model.dd_model is made and model.base_predicted_accuracy == 1.0


def test_generate_with_names_that_are_not_all_text(monkeypatch):
    frame = small_frame().rename(columns={"x": 0, "z": 1})

    def score(batch):
        return NoisyClient()(batch.rename(columns={0: "x", 1: "z"}))

    model = DriftDetectionModel("label", [0, 1])
    model.generate(score, frame, optimise=False, progress_bar=False)
    assert model.ddm_features[:2] == [0, 1]
    payload = frame[[0, 1]].copy()
    payload["probs"] = list(score(payload)[0])
    result = model._predict(payload, "probs")
    assert set(result["prediction"]) <= {0, 1}


def test_generate_refusals_leave_the_model_untouched():
    model = DriftDetectionModel("label", ["x", "z"])
    fields = dict(vars(model))
    with pytest.raises(Exception) as caught:
        model.generate(None, small_frame())
    assert str(caught.value) == (
        "The score function is invalid. Please send a valid function in input.")
    with pytest.raises(DriftException) as caught:
        model.generate(NoisyClient(), small_frame().assign(x=np.nan))
    assert str(caught.value) == NO_ROWS
    with pytest.raises(DriftException, match="single distinct label"):
        model.generate(NoisyClient(), small_frame().assign(label="Yes"))
    client = NoisyClient()
    with pytest.raises(ValueError, match="batch_size"):
        model.generate(client, small_frame(), batch_size=0)
    assert client.frames == []
    assert vars(model) == fields


def test_rows_missing_a_label_are_dropped_with_those_missing_features():
    frame = small_frame()
    frame.loc[:9, "label"] = None
    frame.loc[10:14, "x"] = np.nan
    frame.loc[15:19, "other"] = np.nan  # not a feature: the row stays
    client = NoisyClient()
    DriftDetectionModel("label", ["x", "z"]).generate(client, frame, optimise=False,
                                                      progress_bar=False)
    assert sum(len(f) for f in client.frames) == len(frame) - 15


def test_an_always_right_client_is_refused_after_scoring():
    def perfect(batch):
        yes = batch["x"].to_numpy() > 0.5
        return np.column_stack([~yes, yes]).astype(float), np.where(yes, "Yes", "No")

    model = DriftDetectionModel("label", ["x", "z"])
    with pytest.raises(DriftException) as caught:
        model.generate(perfect, small_frame(), optimise=False, progress_bar=False)
    assert str(caught.value) == OVER
    assert model.training_labels.tolist() == ["No", "Yes"] and model.dd_model is None


def test_a_label_with_one_row_fails_the_split():
    frame = small_frame()
    frame.loc[0, "label"] = "Maybe"
    model = DriftDetectionModel("label", ["x", "z"])
    with pytest.raises(ValueError):
        model.generate(NoisyClient(), frame, optimise=False, progress_bar=False)
    assert model.training_labels.tolist() == ["Maybe", "No", "Yes"]


def test_generate_holds_out_a_stratified_fifth_of_the_rows():
    frame = small_frame(150)
    client = NoisyClient()
    model = DriftDetectionModel("label", ["x", "z"])
    model.generate(client, frame, optimise=False, progress_bar=False, batch_size=len(frame))
    training, held_out = client.frames
    assert (len(training), len(held_out)) == (120, 30)
    split = train_test_split(frame[["x", "z"]], frame["label"], test_size=0.2,
                             stratify=frame["label"], random_state=111)
    pd.testing.assert_frame_equal(training, split[0].reset_index(drop=True))
    pd.testing.assert_frame_equal(held_out, split[1].reset_index(drop=True))


def test_two_trainings_give_the_same_split_and_client_accuracy():
    first = DriftDetectionModel("label", ["x", "z"])
    second = DriftDetectionModel("label", ["x", "z"])
    a, b = NoisyClient(), NoisyClient()
    first.generate(a, small_frame(), optimise=False, progress_bar=False)
    second.generate(b, small_frame(), optimise=False, progress_bar=False)
    pd.testing.assert_frame_equal(a.frames[0], b.frames[0])
    assert first.base_client_accuracy == second.base_client_accuracy


# ---------------------------------------------------------------------------
# parameter search
# ---------------------------------------------------------------------------

SMALL_GRID = {"n_estimators": [5, 10, 15], "max_depth": [1, 2], "learning_rate": [0.1, 0.3]}


def search_data():
    rng = np.random.default_rng(1)
    x = pd.DataFrame(rng.random((60, 3)), columns=["a", "b", "c"])
    y = pd.Series(((x["a"] + rng.random(60) * 0.5) > 0.7).astype(int))
    return x, y


def small_search(**kwargs):
    return CustomRandomSearch(GradientBoostingClassifier(random_state=111), SMALL_GRID,
                              n_iter=5, scoring="f1", n_jobs=2, random_state=111,
                              cv=StratifiedKFold(n_splits=3, shuffle=True, random_state=111),
                              return_train_score=True, **kwargs)


def test_search_class_surface():
    assert issubclass(CustomRandomSearch, RandomizedSearchCV)
    assert CustomRandomSearch._required_parameters == ["estimator", "param_distributions"]
    parameters = inspect.signature(CustomRandomSearch.__init__).parameters
    assert list(parameters) == [
        "self", "estimator", "param_distributions", "progress_bar", "callback", "n_iter",
        "scoring", "n_jobs", "refit", "cv", "verbose", "pre_dispatch", "random_state",
        "error_score", "return_train_score", "model_stage"]
    assert parameters["cv"].default is None and parameters["error_score"].default == "raise"
    search = CustomRandomSearch("est", {"a": [1]}, False, print, 3, model_stage="S")
    params = search.get_params(deep=False)
    assert params["progress_bar"] is False and params["callback"] is print
    assert params["n_iter"] == 3 and params["model_stage"] == "S"
    assert "CustomRandomSearch(" in repr(search)


def test_base_receives_the_library_settings_only(monkeypatch):
    received = []
    original = RandomizedSearchCV.__init__

    def spy(self, *args, **kwargs):
        received.append((args, kwargs))
        original(self, *args, **kwargs)

    monkeypatch.setattr(RandomizedSearchCV, "__init__", spy)
    CustomRandomSearch("est", {"a": [1]}, callback=print, model_stage="S")
    ((args, kwargs),) = received
    assert args == ()
    assert list(kwargs) == ["estimator", "param_distributions", "n_iter", "random_state",
                            "scoring", "n_jobs", "refit", "cv", "verbose", "pre_dispatch",
                            "error_score", "return_train_score"]


def test_search_callback_protocol_and_stop(threads):
    calls = []

    def callback(stage, **kwargs):
        calls.append((stage, kwargs))
        return len(calls) == 3

    x, y = search_data()
    search = small_search(callback=callback, progress_bar=False, model_stage="STAGE")
    search.fit(x, y)
    assert [c[0] for c in calls] == ["STAGE"] * 3
    assert [c[1]["progress_step"] for c in calls] == [1, 2, 3]
    assert {c[1]["progress_total_count"] for c in calls} == {5}
    starts = [c[1]["start_time"] for c in calls]
    assert starts == sorted(starts) and abs(starts[0] / 1000 - __import__("time").time()) < 600
    assert len(search.cv_results_["params"]) == 3


def test_search_without_callback_evaluates_all_candidates_alike(capsys, threads):
    x, y = search_data()
    together = small_search(progress_bar=True).fit(x, y)
    out = capsys.readouterr().out
    assert "Optimising Drift Detection Model..." in out and "5/5" in out and "models" in out
    one_by_one = small_search(callback=lambda *a, **k: None, progress_bar=False).fit(x, y)
    assert capsys.readouterr().out == ""
    assert together.cv_results_["params"] == one_by_one.cv_results_["params"]
    for key in ["mean_test_score", "mean_train_score", "rank_test_score"]:
        np.testing.assert_array_equal(together.cv_results_[key], one_by_one.cv_results_[key])
    assert together.best_params_ == one_by_one.best_params_
    np.testing.assert_array_equal(together.best_estimator_.predict_proba(x),
                                  one_by_one.best_estimator_.predict_proba(x))


def test_search_leaves_the_callback_behind_when_sent_to_workers():
    import threading
    import cloudpickle

    class Monitor:
        def __init__(self):
            self.lock = threading.Lock()

        def report(self, *args, **kwargs):
            return None

    monitor = Monitor()
    search = small_search(callback=monitor.report)
    with pytest.raises(TypeError):
        cloudpickle.dumps(monitor.report)
    copy = cloudpickle.loads(cloudpickle.dumps(search))
    assert copy.callback is None and copy.get_params()["n_iter"] == 5
    assert search.callback == monitor.report  # the caller's object is unchanged


def test_search_errors_pass_through(threads):
    def callback(stage, **kwargs):
        raise KeyError("stop")

    x, y = search_data()
    with pytest.raises(KeyError):
        small_search(callback=callback, progress_bar=False).fit(x, y)


# ---------------------------------------------------------------------------
# run-time scoring
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def categorical_model():
    model = DriftDetectionModel("label", ["x", "z", "colour"], ["colour"])
    model.generate(NoisyClient(), small_frame(150), optimise=False, progress_bar=False)
    return model


def payload_frame(model):
    frame = pd.DataFrame({
        "x": [0.2, np.nan, 0.7, 0.9],
        "z": [0.5, 0.5, 0.1, 0.3],
        "colour": ["red", "blue", "green", "blue"],
        "probs": [[0.7, 0.3], [0.5, 0.5], [0.25, 0.75], [0.1, 0.9]],
        "client_prediction": ["no", "no", "yes", None],  # missing outside the features: kept
    }, index=[10, 11, 12, 13])
    return frame


def test_predict_scores_rows_with_all_features(categorical_model):
    model = categorical_model
    payload = payload_frame(model)
    before = payload.copy()
    result = model._predict(payload, "probs")
    pd.testing.assert_frame_equal(payload, before)
    assert list(result.index) == [0, 1, 2]
    assert list(result.columns) == list(payload.columns) + [
        PROB.format(model.predicted_labels[0]), PROB.format(model.predicted_labels[1]), DIFF,
        "prediction", "prediction_confidence"]
    assert result["colour"].tolist() == ["red", "green", "blue"]
    assert result["client_prediction"].tolist() == ["no", "yes", None]
    np.testing.assert_allclose(result[DIFF], [0.4, 0.5, 0.8])
    assert set(result["prediction"]) <= {0, 1}
    assert (result["prediction_confidence"] >= 0.5).all()
    encoded = pd.DataFrame({"x": [0.2, 0.7, 0.9], "z": [0.5, 0.1, 0.3], "colour": [2, 1, 0]})
    stacked = np.array([[0.7, 0.3], [0.25, 0.75], [0.1, 0.9]])
    expected_input = pd.concat([encoded, model._get_probability_dataframe(stacked)], axis=1)
    np.testing.assert_array_equal(result["prediction"], model.dd_model.predict(expected_input))


def test_predict_overwrites_result_columns_in_place(categorical_model):
    payload = payload_frame(categorical_model).assign(prediction="old",
                                                      prediction_confidence="old")
    result = categorical_model._predict(payload, "probs")
    assert list(result.columns).count("prediction") == 1
    assert list(result.columns).index("prediction") == 5
    assert set(result["prediction"]) <= {0, 1}


def test_predict_margin_of_three_classes(iris):
    frame, features, _, _, model = iris
    payload = frame[features].iloc[:1].copy()
    payload["probs"] = [[0.25, 0.625, 0.125]]
    result = model._predict(payload, "probs")
    assert result[[PROB.format(label) for label in model.predicted_labels]].iloc[0].tolist() == [
        0.25, 0.625, 0.125]
    assert result[DIFF].iloc[0] == 0.375
    assert len(result.columns) == len(payload.columns) + 3 + 3


@pytest.mark.parametrize("change, error", [
    (lambda p: p.drop(columns="colour"), KeyError),
    (lambda p: p.assign(colour="purple"), ValueError),
    (lambda p: p.assign(x=np.nan), ValueError),
])
def test_predict_errors_pass_through(categorical_model, change, error):
    with pytest.raises(error):
        categorical_model._predict(change(payload_frame(categorical_model)), "probs")


# ---------------------------------------------------------------------------
# the drift archive
# ---------------------------------------------------------------------------


def members(path):
    with tarfile.open(path, "r:gz") as archive:
        return [(info, archive.extractfile(info).read()) for info in archive.getmembers()]


def test_archive_with_model_only_in_the_working_directory(iris, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    model = iris[4]
    DriftDetectionModel.create_model_tar(model)
    assert os.listdir(tmp_path) == ["shift_sentinel.tar.gz"]
    content = members("shift_sentinel.tar.gz")
    assert [info.name for info, _ in content] == ["shift_sentinel.pkl", "ddm_properties.json"]
    for info, data in content:
        assert (info.mode, info.uid, info.gid, info.mtime, info.uname, info.gname) == (
            0o644, 0, 0, 0, "", "")
        assert info.isfile() and info.size == len(data)
    assert json.loads(content[1][1]) == {
        "drift_model_version": "scikit-learn-" + sklearn.__version__}
    assert content[1][1] == json.dumps(json.loads(content[1][1]), indent=4).encode()
    restored = pickle.loads(content[0][1])
    assert type(restored) is DriftDetectionModel and restored.ddm_features == model.ddm_features


@pytest.mark.parametrize("model, constraints, names", [
    (None, None, ["ddm_properties.json"]),
    (None, {}, ["ddm_properties.json"]),
    ("model", {"c": ["é", 1]}, ["shift_sentinel.pkl", "ddm_properties.json",
                                 "data_drift_constraints.json"]),
])
def test_archive_members_present_by_truth(tmp_path, model, constraints, names):
    DriftDetectionModel.create_model_tar(model, constraints, None, str(tmp_path / "out"), "a.tgz")
    content = members(tmp_path / "out" / "a.tgz")
    assert [info.name for info, _ in content] == names
    if constraints:
        assert content[-1][1] == json.dumps(constraints, indent=4).encode("utf8")
        assert content[-1][1].isascii()


def test_archive_properties_gain_the_version_in_place(tmp_path):
    properties = {"model_drift_enabled": "false", "drift_model_version": "old", "message": "m"}
    DriftDetectionModel.create_model_tar(None, None, properties, str(tmp_path), "a.tar.gz")
    assert list(properties) == ["model_drift_enabled", "drift_model_version", "message"]
    assert properties["drift_model_version"] == "scikit-learn-" + sklearn.__version__
    assert json.loads(members(tmp_path / "a.tar.gz")[0][1]) == properties


def test_archive_lands_inside_the_prefix(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    DriftDetectionModel.create_model_tar(None, path_prefix="deep/er")
    assert os.listdir(tmp_path) == ["deep"]
    assert os.listdir(tmp_path / "deep" / "er") == ["shift_sentinel.tar.gz"]


def prefix_is_a_file(tmp_path):
    (tmp_path / "file").write_text("x")
    return str(tmp_path / "file"), "a.tar.gz"


def archive_is_a_directory(tmp_path):
    (tmp_path / "a.tar.gz").mkdir()
    return str(tmp_path), "a.tar.gz"


def no_such_subdirectory(tmp_path):
    return str(tmp_path), "missing/a.tar.gz"


@pytest.mark.parametrize("place", [prefix_is_a_file, archive_is_a_directory, no_such_subdirectory])
def test_archive_operating_system_failures_are_reported(tmp_path, place):
    path_prefix, file_name = place(tmp_path)
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(Exception) as caught:
        DriftDetectionModel.create_model_tar("model", None, None, path_prefix, file_name)
    assert type(caught.value) is Exception and str(caught.value) == TAR_FAILED
    assert isinstance(caught.value.__context__, OSError) and caught.value.__cause__ is None
    assert sorted(os.listdir(tmp_path)) == before


def test_archive_empty_prefix_is_refused(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(Exception, match="There was a problem creating tar file"):
        DriftDetectionModel.create_model_tar("model", None, None, "")
    assert os.listdir(tmp_path) == []


class Unpicklable:
    def __init__(self, error):
        self.error = error

    def __reduce__(self):
        raise self.error


@pytest.mark.parametrize("model, constraints, error", [
    (Unpicklable(pickle.PicklingError("no")), None, Exception),
    (Unpicklable(TypeError("no")), None, TypeError),
    ("model", {"n": np.int64(1)}, TypeError),
])
def test_archive_failures_leave_an_existing_archive_untouched(tmp_path, model, constraints,
                                                              error):
    DriftDetectionModel.create_model_tar("old", None, None, str(tmp_path), "a.tar.gz")
    old = (tmp_path / "a.tar.gz").read_bytes()
    properties = {}
    with pytest.raises(Exception) as caught:
        DriftDetectionModel.create_model_tar(model, constraints, properties, str(tmp_path),
                                             "a.tar.gz")
    assert type(caught.value) is error
    if error is Exception:
        assert str(caught.value) == TAR_FAILED
        assert isinstance(caught.value.__context__, pickle.PicklingError)
    assert os.listdir(tmp_path) == ["a.tar.gz"]
    assert (tmp_path / "a.tar.gz").read_bytes() == old


def names_of_archive_bytes(data):
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as archive:
        return archive.getnames()


def test_archive_is_written_through_a_named_pipe(tmp_path):
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    # a reader holds the pipe open, so the writer's open does not wait; the archive fits into the
    # pipe's buffer
    reader = os.open(pipe, os.O_RDONLY | os.O_NONBLOCK)
    try:
        DriftDetectionModel.create_model_tar(None, {"k": 1}, None, str(tmp_path), "pipe")
        data = os.read(reader, 1 << 16)
    finally:
        os.close(reader)
    assert stat.S_ISFIFO(os.lstat(pipe).st_mode)
    assert names_of_archive_bytes(data) == ["ddm_properties.json", "data_drift_constraints.json"]
    assert os.listdir(tmp_path) == ["pipe"]


def test_archive_is_written_through_a_device(tmp_path):
    device = tmp_path / "null-copy"
    try:
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device node needs privileges")
    DriftDetectionModel.create_model_tar(None, {"k": 1}, None, str(tmp_path), "null-copy")
    assert stat.S_ISCHR(os.lstat(device).st_mode)
    assert os.listdir(tmp_path) == ["null-copy"]


@pytest.mark.parametrize("mode", [None, 0o600, 0o640, 0o755], ids=["new", "600", "640", "755"])
@pytest.mark.parametrize("through_link", [False, True], ids=["file", "link"])
def test_replacing_an_archive_keeps_its_permission_bits_and_links(tmp_path, mode, through_link):
    umask = os.umask(0o022)
    try:
        if mode is not None:
            DriftDetectionModel.create_model_tar("old", None, None, str(tmp_path), "a.tar.gz")
            os.chmod(tmp_path / "a.tar.gz", mode)
        name = "a.tar.gz"
        if through_link:
            os.symlink("a.tar.gz", tmp_path / "link")
            name = "link"
        DriftDetectionModel.create_model_tar(None, {"k": 1}, None, str(tmp_path), name)
    finally:
        os.umask(umask)
    assert sorted(os.listdir(tmp_path)) == (["a.tar.gz", "link"] if through_link else ["a.tar.gz"])
    assert os.path.islink(tmp_path / "link") == through_link
    assert stat.S_IMODE(os.lstat(tmp_path / "a.tar.gz").st_mode) == (mode or 0o644)
    assert [info.name for info, _ in members(tmp_path / "a.tar.gz")] == [
        "ddm_properties.json", "data_drift_constraints.json"]


@pytest.mark.parametrize("length", [216, 230, 255])
def test_archive_names_up_to_the_file_system_limit(tmp_path, length):
    name = "a" * (length - len(".tar.gz")) + ".tar.gz"
    DriftDetectionModel.create_model_tar("old", None, None, str(tmp_path), name)
    DriftDetectionModel.create_model_tar(None, None, None, str(tmp_path), name)
    assert os.listdir(tmp_path) == [name]
    assert [info.name for info, _ in members(tmp_path / name)] == ["ddm_properties.json"]


@pytest.mark.parametrize("args, kwargs", [
    ((), {}), ((1, 2, 3, 4, 5, 6), {}), ((None,), {"other": 1}),
])
def test_archive_argument_errors(args, kwargs, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError):
        DriftDetectionModel.create_model_tar(*args, **kwargs)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("through_link", [False, True], ids=["file", "link"])
def test_a_write_failing_midway_leaves_no_temporary_file_and_the_old_archive(
        tmp_path, monkeypatch, through_link):
    DriftDetectionModel.create_model_tar("old", None, None, str(tmp_path), "a.tar.gz")
    old = (tmp_path / "a.tar.gz").read_bytes()
    name = "a.tar.gz"
    if through_link:
        os.symlink("a.tar.gz", tmp_path / "link")
        name = "link"

    def disk_full(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(tarfile.TarFile, "addfile", disk_full)
    with pytest.raises(Exception) as caught:
        DriftDetectionModel.create_model_tar("new", {"k": 1}, None, str(tmp_path), name)
    assert type(caught.value) is Exception and str(caught.value) == TAR_FAILED
    assert caught.value.__context__.errno == 28
    assert sorted(os.listdir(tmp_path)) == (["a.tar.gz", "link"] if through_link else ["a.tar.gz"])
    assert os.path.islink(tmp_path / "link") == through_link
    assert (tmp_path / "a.tar.gz").read_bytes() == old


@pytest.mark.parametrize("existing", [None, "file", "prefix"])
def test_a_file_name_naming_a_directory_is_refused_and_creates_nothing(tmp_path, existing):
    prefix = tmp_path / "out"
    if existing:
        prefix.mkdir()
    if existing == "file":
        DriftDetectionModel.create_model_tar("old", None, None, str(prefix), "m.tar.gz")
    before = {p: p.read_bytes() if p.is_file() else None for p in tmp_path.rglob("*")}
    with pytest.raises(Exception) as caught:
        DriftDetectionModel.create_model_tar("model", {"k": 1}, None, str(prefix), "m.tar.gz/")
    assert type(caught.value) is Exception and str(caught.value) == TAR_FAILED
    assert isinstance(caught.value.__context__, OSError)
    assert {p: p.read_bytes() if p.is_file() else None for p in tmp_path.rglob("*")} == before


def tree_of(root):
    return {p: p.read_bytes() if p.is_file() else None for p in root.rglob("*")}


@pytest.mark.parametrize("name", ["m.tar.gz/.", "missing/../m.tar.gz"])
@pytest.mark.parametrize("prefix_exists", [True, False], ids=["prefix", "new-prefix"])
def test_a_name_that_opening_cannot_reach_is_refused_with_that_error(tmp_path, name,
                                                                     prefix_exists):
    prefix = tmp_path / "out"
    if prefix_exists:
        prefix.mkdir()
    before = tree_of(tmp_path)
    with pytest.raises(Exception) as caught:
        DriftDetectionModel.create_model_tar("model", {"k": 1}, None, str(prefix), name)
    assert type(caught.value) is Exception and str(caught.value) == TAR_FAILED
    context = caught.value.__context__
    assert type(context) is FileNotFoundError and context.filename == os.path.join(prefix, name)
    assert tree_of(tmp_path) == before
    # the same error that opening the path gives
    prefix.mkdir(exist_ok=True)
    with pytest.raises(FileNotFoundError):
        open(os.path.join(prefix, name), "wb")


@pytest.mark.parametrize("name, lands_in", [
    ("m.tar.gz", "out"),
    ("./m.tar.gz", "out"),
    (pathlib.Path("m.tar.gz"), "out"),
    (pathlib.Path("here", "m.tar.gz"), "out/here"),
    ("here/../m.tar.gz", "out"),
    # opening follows the link before going up, to the parent of the directory it names
    ("link/../m.tar.gz", "elsewhere"),
])
def test_names_that_opening_reaches_write_the_archive_there(tmp_path, name, lands_in):
    (tmp_path / "out" / "here").mkdir(parents=True)
    (tmp_path / "elsewhere" / "inner").mkdir(parents=True)
    os.symlink(tmp_path / "elsewhere" / "inner", tmp_path / "out" / "link")
    DriftDetectionModel.create_model_tar(None, {"k": 1}, None, str(tmp_path / "out"), name)
    written = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("m.tar.gz"))
    assert written == [pathlib.Path(lands_in, "m.tar.gz")]
    assert [info.name for info, _ in members(tmp_path / lands_in / "m.tar.gz")] == [
        "ddm_properties.json", "data_drift_constraints.json"]


@pytest.mark.parametrize("model, file_name, error", [
    (Unpicklable(pickle.PicklingError("no")), "m.tar.gz", Exception),
    ("model", b"m.tar.gz", TypeError),
    ("model", "m.tar.gz/.", Exception),
], ids=["unpicklable", "bytes-name", "unreachable-name"])
@pytest.mark.parametrize("prefix", ["out", "out/a/b", "new/a"])
def test_a_failed_write_leaves_no_directory_it_made(tmp_path, model, file_name, error, prefix):
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "kept").write_text("x")
    before = tree_of(tmp_path)
    with pytest.raises(Exception) as caught:
        DriftDetectionModel.create_model_tar(model, None, None, str(tmp_path / prefix), file_name)
    assert type(caught.value) is error
    assert tree_of(tmp_path) == before


# Writes an archive over each named file in a child that lacks the capabilities that let root
# write any file, so that the files' owners and permission bits decide as for any other caller;
# prints for each name whether opening it for writing is allowed and what the writer did.
WRITE_WITHOUT_OVERRIDES = textwrap.dedent("""
    import json, os, sys
    from service.core.entity.shift_sentinel import DriftDetectionModel

    directory, names = sys.argv[1], sys.argv[2:]
    outcomes = {}
    for name in names:
        try:
            open(os.path.join(directory, name), "ab").close()
            opens = True
        except PermissionError:
            opens = False
        try:
            DriftDetectionModel.create_model_tar(None, {"k": 1}, None, directory, name)
            wrote = None
        except Exception as error:
            wrote = [type(error).__name__, str(error), type(error.__context__).__name__]
        outcomes[name] = {"opens": opens, "writer": wrote}
    print(json.dumps(outcomes))
""")
NO_OVERRIDES = ["setpriv", "--inh-caps=-all", "--bounding-set",
                "-dac_override,-dac_read_search,-fowner,-chown,-linux_immutable"]
NOBODY = 65534


def write_without_overrides(directory, names):
    command = [sys.executable, "-c", WRITE_WITHOUT_OVERRIDES, str(directory), *names]
    if os.geteuid() == 0:
        command = NO_OVERRIDES + command
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        done = subprocess.run(command, capture_output=True, text=True, env=env)
    except FileNotFoundError:
        pytest.skip("setpriv is needed to write without the permission-override capabilities")
    if done.returncode != 0 and not done.stdout:
        pytest.skip(f"cannot drop the permission-override capabilities: {done.stderr[-300:]}")
    return json.loads(done.stdout)


def owned_file(path, owner, mode):
    path.write_bytes(b"precious " + path.name.encode())
    if owner is not None:
        os.chown(path, owner, owner)
    os.chmod(path, mode)


def linked_file(directory, name, owner, mode):
    owned_file(directory / f"{name} data", owner, mode)
    os.symlink(f"{name} data", directory / name)


# What stands at the archive's name, and whether opening it for writing is refused: the caller's
# own file, read-only or not, another user's file, and a link to another user's file or to the
# caller's own.
TARGETS = {
    "own read-only file": (lambda d, name: owned_file(d / name, None, 0o444), True),
    "another user's file": (lambda d, name: owned_file(d / name, NOBODY, 0o644), True),
    "link to another user's file": (lambda d, name: linked_file(d, name, NOBODY, 0o644), True),
    "own file": (lambda d, name: owned_file(d / name, None, 0o644), False),
    "link to an own file": (lambda d, name: linked_file(d, name, None, 0o600), False),
}


def state_of(directory):
    """Each entry: where a link points, else the file's owner, permission bits and bytes."""
    state = {}
    for entry in sorted(directory.iterdir()):
        if entry.is_symlink():
            state[entry.name] = os.readlink(entry)
        else:
            st = entry.stat()
            state[entry.name] = (st.st_uid, stat.S_IMODE(st.st_mode), entry.read_bytes())
    return state


@pytest.fixture(scope="module")
def written_without_overrides(tmp_path_factory):
    """Every target in one directory, each under its own name, written over by one child: the
    directory's entries before and after, and each name's outcome. Another user's files only
    where the caller may give them away (as root)."""
    directory = tmp_path_factory.mktemp("targets")
    directory.chmod(0o755)
    names = [t for t in TARGETS if os.geteuid() == 0 or "another user" not in t]
    for target in names:
        TARGETS[target][0](directory, target)
    before = state_of(directory)
    outcomes = write_without_overrides(directory, names)
    return before, state_of(directory), outcomes


@pytest.mark.parametrize("target", TARGETS)
def test_a_file_the_caller_may_not_open_for_writing_is_not_replaced(written_without_overrides,
                                                                    target):
    before, after, outcomes = written_without_overrides
    if target not in outcomes:
        pytest.skip("giving a file to another user needs root")
    refused = TARGETS[target][1]
    outcome = outcomes[target]
    if outcome["opens"] == refused:
        pytest.skip("the capabilities that let root write any file could not be dropped")
    file = target
    if "link" in target:
        assert after[target] == before[target]  # the link stays, naming the same file
        file = f"{target} data"
    if refused:
        assert outcome["writer"] == ["Exception", TAR_FAILED, "PermissionError"]
        assert after[file] == before[file]
        return
    # a file the caller may write is replaced as before, its owner and bits kept
    assert outcome["writer"] is None
    assert after[file][:2] == before[file][:2]
    assert names_of_archive_bytes(after[file][2]) == ["ddm_properties.json",
                                                      "data_drift_constraints.json"]


def test_nothing_but_the_targets_is_left_in_their_directory(written_without_overrides):
    before, after, _ = written_without_overrides
    assert after.keys() == before.keys()

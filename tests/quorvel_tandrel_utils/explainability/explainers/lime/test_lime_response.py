from types import SimpleNamespace

import pytest

from quorvel_tandrel_utils.explainability.entity.constants import ProblemType
from quorvel_tandrel_utils.explainability.explainers.lime import local_surrogate
from quorvel_tandrel_utils.explainability.explainers.lime.local_surrogate import (
    LimeTabularResponse,
)

NO_INSIGHT = ("Local explanation could not be generated. An attempt to learn the model behavior "
              "around the transaction did not provide any meaningful insights.")


class FakeExplanation:
    """What the response reads of LIME's explanation: lists per label, the labels, the scaled row."""

    def __init__(self, lists, scaled_row=(), available=(1,)):
        self.lists = lists
        self.asked = []
        self.available = list(available)
        self.domain_mapper = SimpleNamespace(scaled_row=list(scaled_row))

    def as_list(self, label=1):
        self.asked.append(label)
        return self.lists[label]

    def available_labels(self):
        return self.available


def transaction(prediction="no", probability=0.8, labels=(1,)):
    return SimpleNamespace(prediction=prediction, probability=probability,
                           get_labels=lambda: list(labels))


def config(problem_type=ProblemType.BINARY, discretize=True, features=("age", "income", "city"),
           categorical=("city",)):
    return SimpleNamespace(problem_type=problem_type, discretize_continuous=discretize,
                           feature_columns=list(features), categorical_columns=list(categorical))


def response(lists, txn=None, cfg=None, possible=("yes", "no"), label_map=None, **explanation):
    return LimeTabularResponse(FakeExplanation(lists, **explanation), txn or transaction(),
                               cfg or config(), list(possible), label_map or {})


def test_regression_reads_the_unlabelled_list_and_gives_one_prediction():
    lists = {1: [("age", 0.5)]}
    r = response(lists, transaction(probability=None, labels=()),
                 config(ProblemType.REGRESSION), label_map={"no": 7})
    assert r.lime_explanation.asked == [1]  # LIME's default label: no label was passed
    assert r.weighted_features == [("age", 0.5)]
    assert len(r.predictions) == 1
    assert (r.predictions[0].value, r.predictions[0].probability) == ("no", None)


@pytest.mark.parametrize("labels, label_map, available, chosen", [
    ((3,), {"no": 0}, (1,), 3),    # one requested label wins over the map
    ((), {"no": 0}, (1,), 0),      # the map decides; label 0 is a label
    ((0, 1), {"no": 1}, (0,), 1),
    ((), {}, (2, 1), 2),           # unmapped: LIME's first explained label
    ((), {"no": None}, (2,), 2),
])
def test_label_choice(labels, label_map, available, chosen):
    lists = {k: [("age", 0.1)] for k in range(4)}
    r = response(lists, transaction(labels=labels), label_map=label_map, available=available)
    assert r.lime_explanation.asked == [chosen]


def test_a_label_lime_did_not_explain():
    with pytest.raises(Exception) as failure:
        response({1: []}, transaction(labels=(3,)))
    assert type(failure.value) is Exception
    assert str(failure.value) == "Could not find explanation for the label 3"


def test_discretised_weights_are_limes_list_as_it_is():
    weights = [("age <= 30.00", 0.1), ("city=NY", -0.4)]
    assert response({1: weights}).weighted_features is weights


def test_continuous_weights_scale_by_the_rows_scaled_value_and_sort_by_magnitude():
    weights = [("city=NY", 0.3), ("age", 0.1), ("income", 0.4)]
    r = response({1: weights}, cfg=config(discretize=False), scaled_row=[2.0, -1.0, 0.5])
    assert r.weighted_features == [("income", -0.4), ("city=NY", 0.3), ("age", 0.2)]
    ties = response({1: [("age", 0.2), ("income", -0.2)]}, cfg=config(discretize=False),
                    scaled_row=[1.0, 1.0, 1.0])
    assert ties.weighted_features == [("age", 0.2), ("income", -0.2)]


@pytest.mark.parametrize("weights, discretize", [
    ([], True),
    ([("age", 0.0), ("city=NY", -0.0)], True),
    ([("age", 0.7)], False),  # the scaled value 0 zeroes LIME's own non-zero weight
])
def test_no_meaningful_weight_fails(weights, discretize):
    with pytest.raises(Exception) as failure:
        response({1: weights}, cfg=config(discretize=discretize), scaled_row=[0.0, 1.0, 1.0])
    assert str(failure.value) == NO_INSIGHT


@pytest.mark.parametrize("weights, dominate", [
    ([0.3, -0.3], False),
    ([0.1, 0.0, -0.2], True),
    ([0.2, 0.1], False),
    ([float("nan"), -0.1], True),
])
def test_negative_dominance(weights, dominate):
    r = response({1: [(f"f{k}", w) for k, w in enumerate(weights)]})
    assert r.negative_weights_dominate() is dominate


@pytest.mark.parametrize("problem_type, prediction, possible, probability, other, rest", [
    (ProblemType.BINARY, "no", ["yes", "no"], 0.8, "yes", 0.2),
    (ProblemType.BINARY, "no", ["no", "yes"], 1, "yes", 0.0),
    (ProblemType.BINARY, "maybe", ["yes", "no"], 0.5, "Others", 0.5),
    (ProblemType.BINARY, "no", ["no"], 0.5, "Others", 0.5),
    (ProblemType.MULTICLASS, "no", ["yes", "no"], 0.6, "Others", 0.4),
])
def test_the_second_prediction(problem_type, prediction, possible, probability, other, rest):
    r = response({1: [("age", 0.1)]}, transaction(prediction, probability),
                 config(problem_type), possible=possible)
    first, second = r.predictions
    assert (first.value, first.probability) == (prediction, probability)
    assert second.value == other and second.explanation_features is None
    assert type(second.probability) is float and second.probability == pytest.approx(rest)


def test_feature_names_decide_what_is_categorical(monkeypatch):
    calls = []

    class Parser:
        @staticmethod
        def get_feature_object(weighted_feature, is_categorical, discretize_continuous):
            calls.append((weighted_feature[0], is_categorical, discretize_continuous))
            return weighted_feature[0]

    monkeypatch.setattr(local_surrogate, "FeatureObjectParserUtil", Parser)
    cfg = config(features=("age", "city"), categorical=("city",))
    weights = [("city=NY", 0.4), ("city = NY", 0.3), ("age", 0.2), ("age <= 30.00", 0.1)]
    r = response({1: weights}, cfg=cfg)
    assert r.predictions[0].explanation_features == [w[0] for w in weights]
    # A discretised label names "age <", never a categorical column.
    assert calls == [("city=NY", True, True), ("city = NY", True, True), ("age", False, True),
                     ("age <= 30.00", False, True)]

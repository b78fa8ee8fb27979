import pandas as pd
import pytest

from quorvel_tandrel_utils.explainability.entity.constants import (
    ExplanationType,
    InputDataType,
    ProblemType,
)
from quorvel_tandrel_utils.explainability.entity.insight_settings import (
    ExplainConfig,
    TrainingStats,
)
from quorvel_tandrel_utils.explainability.explainers import explainer as explainer_module
from quorvel_tandrel_utils.explainability.explainers.explainer import Explainer
from quorvel_tandrel_utils.explainability.explainers.lime.local_surrogate import (
    LimeTabularExplainer,
)

LIME_STATS = {k: {} for k in ("means", "mins", "maxs", "stds", "feature_values",
                              "feature_frequencies")}


def config(**settings):
    return ExplainConfig(["a"], ProblemType.REGRESSION, TrainingStats(LIME_STATS, maxs={0: 1.0}),
                         **settings)


@pytest.mark.parametrize("settings", [
    dict(input_data_type=InputDataType.UNSTRUCTURED_IMAGE),
    dict(explanation_types=[]),
])
def test_no_applicable_explainer_explains_to_an_empty_list(settings):
    e = Explainer(config(**settings))
    assert e.explainers == []
    assert e.explain(None, None) == []


def test_the_lime_explainer_is_kept_and_gives_a_list_of_lists():
    cfg = config()
    e = Explainer(cfg)
    assert e.insight_settings is cfg
    [kept] = e.explainers
    assert isinstance(kept, LimeTabularExplainer) and kept.config is cfg
    rows = pd.DataFrame({"a": [], "prediction": []})
    first, second = e.explain(rows, {}), e.explain(rows, {})
    assert first == [[]] and first is not second


def test_explainers_are_chosen_once(monkeypatch):
    built = []

    class Candidate:
        def __init__(self, settings):
            built.append(settings)

        def is_valid(self):
            return 1

        def explain(self, data_rows, scoring_response):
            return (data_rows, scoring_response)

    monkeypatch.setattr(explainer_module, "LimeTabularExplainer", Candidate)
    cfg = config()
    e = Explainer(cfg)
    cfg.explanation_types = []
    assert e.explain("rows", "response") == [("rows", "response")]
    assert built == [cfg]

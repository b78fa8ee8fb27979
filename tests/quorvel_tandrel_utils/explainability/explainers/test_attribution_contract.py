import pytest

from quorvel_tandrel_utils.explainability.explainers.attribution_contract import BaseExplainer


def test_the_base_runs_and_explains_nothing():
    config = object()
    base = BaseExplainer(config)
    assert base.config is config
    assert base.explain([1], {"p": 1}) is None
    assert base.is_supported() is None and base.validate() is None
    assert BaseExplainer.explain_data.__isabstractmethod__
    with pytest.raises(TypeError):
        BaseExplainer()


def test_explain_runs_initialize_once_then_explain_data_by_keyword():
    calls = []

    class Recording(BaseExplainer):
        def initialize(self):
            calls.append("initialize")

        def explain_data(self, *, data_rows, scoring_response):
            calls.append((data_rows, scoring_response))
            return ["result"]

    rows, response = object(), object()
    assert Recording(None).explain(rows, response) == ["result"]
    assert calls == ["initialize", (rows, response)]


def test_a_subclass_leaving_initialize_gets_the_base_body():
    class OnlyData(BaseExplainer):
        def explain_data(self, data_rows, scoring_response):
            return (data_rows, scoring_response)

    assert OnlyData(None).explain(data_rows=1, scoring_response=2) == (1, 2)


def test_a_failing_initialize_stops_the_run():
    class Failing(BaseExplainer):
        def initialize(self):
            raise RuntimeError("not ready")

        def explain_data(self, data_rows, scoring_response):
            raise AssertionError("must not run")

    with pytest.raises(RuntimeError, match="not ready"):
        Failing(None).explain(1, 2)


def test_explain_data_parameters_must_bear_the_documented_names():
    class Renamed(BaseExplainer):
        def explain_data(self, rows, response):
            return rows

    with pytest.raises(TypeError):
        Renamed(None).explain(1, 2)

import math
import statistics

import numpy as np
import pandas as pd
import pytest

from service.runtime.indirect_bias.utils import association_finder, proxy_thresholds
from service.runtime.indirect_bias.utils.association_finder import CoRelationsUtil


def test_thresholds():
    assert (
        proxy_thresholds.MODEL_ACCURACY_THRESHOLD,
        proxy_thresholds.CO_RELATED_ATTR_COEFF_THRESHOLD,
        proxy_thresholds.CUMULATIVE_CO_RELATION_COEFF_THRESHOLD,
    ) == (0.75, 0.25, 0.75)
    assert all(type(getattr(proxy_thresholds, n)) is float for n in (
        "MODEL_ACCURACY_THRESHOLD", "CO_RELATED_ATTR_COEFF_THRESHOLD",
        "CUMULATIVE_CO_RELATION_COEFF_THRESHOLD"))


def test_class_is_plain_with_class_methods():
    assert CoRelationsUtil.__bases__ == (object,)
    assert CoRelationsUtil.__doc__.startswith("Class for utility methods related to finding")
    assert "logistic regression" in CoRelationsUtil.find_correlation_coefficient.__doc__
    assert CoRelationsUtil.find_co_related_attributes.__self__ is CoRelationsUtil


@pytest.fixture
def mixed_frame():
    return pd.DataFrame({
        "age": np.array([30, 40, 50, 60], dtype="int64"),
        "city": ["b", "a", None, "b"],
        "income": [1.5, 2.5, 3.5, 4.5],
        "member": [True, False, True, False],
        "label": np.array([0, 1, 0, 1], dtype="int64"),
    })


def test_pre_processing_orders_columns_by_dtype_and_codes_text(mixed_frame):
    before = mixed_frame.copy()
    final, headers, obj_headers = CoRelationsUtil.pre_processing_df(mixed_frame, "city", "label")
    assert final.columns.tolist() == ["age", "label", "income", "city"]
    assert headers == ["age", "city", "income", "member"]
    assert obj_headers == ["city"]
    assert final["city"].tolist() == [1, 0, -1, 1]
    assert final.index.equals(mixed_frame.index)
    pd.testing.assert_frame_equal(mixed_frame, before)


def test_pre_processing_refuses_a_missing_target(mixed_frame):
    with pytest.raises(ValueError):
        CoRelationsUtil.pre_processing_df(mixed_frame, "city", "nope")


@pytest.mark.parametrize("attribute, expected", [
    ("city", "categorical"), ("income", "continuous"), ("age", "continuous")])
def test_category_finder(attribute, expected):
    assert CoRelationsUtil.category_finder(attribute, ["city"]) == expected


def regression_frame(n=60, seed=0):
    rng = np.random.default_rng(seed)
    x1 = rng.normal(size=n)
    x2 = rng.normal(size=n)
    return pd.DataFrame({
        "x1": x1, "x2": x2,
        "pa_num": 3 * x1 + 0.1 * rng.normal(size=n),
        "pa_cat": (x1 > 0).astype("int8"),  # kept categorical below through codes
        "target": rng.normal(size=n),
    })


def test_continuous_weights_and_normalised_error_on_the_test_rows():
    frame = regression_frame()[["x1", "x2", "pa_num", "target"]]
    weights, score = CoRelationsUtil.find_correlation_coefficient(frame, "pa_num", "target",
                                                                  "continuous")
    from sklearn.linear_model import LinearRegression
    model = LinearRegression().fit(frame[["x1", "x2"]].to_numpy()[:48], frame["pa_num"][:48])
    np.testing.assert_allclose(weights, np.abs(model.coef_))
    predicted = model.predict(frame[["x1", "x2"]].to_numpy()[48:])
    test = frame["pa_num"][48:]
    expected = np.sqrt(np.mean((test - predicted) ** 2)) / statistics.stdev(test)
    assert score == pytest.approx(expected)
    assert all(isinstance(w, np.floating) for w in weights)


def test_categorical_accuracy_and_first_row_of_coefficients():
    frame = regression_frame()
    frame["pa_cat"] = np.where(frame["x1"] > 0, "yes", "no")
    final, _, obj_headers = CoRelationsUtil.pre_processing_df(
        frame[["x1", "x2", "pa_cat", "target"]], "pa_cat", "target")
    weights, score = CoRelationsUtil.find_correlation_coefficient(final, "pa_cat", "target",
                                                                  "categorical")
    assert len(weights) == 2 and weights[0] > weights[1]
    assert 0.75 <= score <= 1


def test_mixed_type_column_labels_are_fitted():
    frame = pd.DataFrame({0: np.arange(20.0), "b": np.arange(20.0) % 3, "pa": np.arange(20.0) * 2,
                          "t": np.zeros(20)})
    weights, _ = CoRelationsUtil.find_correlation_coefficient(frame, "pa", "t", "continuous")
    assert len(weights) == 2


def test_unknown_type_gives_none_and_a_protected_attribute_outside_the_frame_fails():
    frame = regression_frame()[["x1", "x2", "pa_num", "target"]]
    assert CoRelationsUtil.find_correlation_coefficient(frame, "pa_num", "target", "other") is None
    with pytest.raises(KeyError):
        CoRelationsUtil.find_correlation_coefficient(frame, "member", "target", "continuous")


def with_weights(weights, score=1.0, pa_type="categorical"):
    """A finder whose regression gives the named weights, as a subclass overriding it does."""

    class Fixed(CoRelationsUtil):
        @classmethod
        def category_finder(cls, protected_attribute, obj_df_headers):
            return pa_type

        @classmethod
        def find_correlation_coefficient(cls, dataset, protected_attribute, target, pa_type):
            return [np.float64(w) for w in weights], score

    columns = [chr(ord("a") + i) for i in range(len(weights))]
    frame = pd.DataFrame(0, index=range(2), columns=["pa"] + columns + ["target"])
    return Fixed.co_related_attributes_identifier(frame, None, [], "pa", "target")


def records(*pairs):
    return [{"feature": f, "correlation_value": v} for f, v in pairs]


@pytest.mark.parametrize("weights, expected", [
    ([5, 3, 2], records(("a", 0.5), ("b", 0.3))),
    ([9, 0.5, 0.5], records(("a", 0.9))),
    ([3, 1], records(("a", 0.75), ("b", 0.25))),
    ([1, 3], records(("b", 0.75), ("a", 0.25))),
    ([2, 2, 2], []),
    ([3, 2.5, 2.5, 2, 1, 1, 0.5, 0.5],
     records(("a", 0.2308), ("b", 0.1923), ("c", 0.1923), ("d", 0.1538))),
    ([2] * 9 + [1], []),
    # six candidates: the five strongest reach 0.75 together, the sixth (a) is not weighed
    ([11, 20, 18, 16, 14, 12] + [0.5] * 18,
     records(("b", 0.2), ("c", 0.18), ("d", 0.16), ("e", 0.14), ("f", 0.12))),
    # six candidates of 0.13 would reach 0.75, the five strongest do not
    ([13] * 6 + [2] * 11, []),
    ([0, 0, 0], []),  # nothing weighs anything
])
def test_selection(weights, expected):
    result = with_weights(weights)
    assert result == expected
    assert all(type(r) is dict and type(r["correlation_value"]) is float for r in result)


@pytest.mark.parametrize("score, pa_type, passes", [
    (0.75, "categorical", True), (0.7499, "categorical", False),
    (1, "continuous", True), (1.0001, "continuous", False), (math.inf, "continuous", False),
    (math.nan, "continuous", True),
])
def test_quality_gate(score, pa_type, passes):
    assert bool(with_weights([3, 1], score, pa_type)) is passes


def test_thresholds_are_read_at_each_call(monkeypatch):
    monkeypatch.setattr(proxy_thresholds, "CO_RELATED_ATTR_COEFF_THRESHOLD", 0.8)
    monkeypatch.setattr(proxy_thresholds, "CUMULATIVE_CO_RELATION_COEFF_THRESHOLD", 0.7)
    assert with_weights([5, 3, 2]) == records(("a", 0.5), ("b", 0.3))
    monkeypatch.setattr(proxy_thresholds, "MODEL_ACCURACY_THRESHOLD", 0.99)
    assert with_weights([5, 3, 2], score=0.9) == []


def test_record_helpers():
    assert CoRelationsUtil.get_co_relation_information({}) == []
    assert CoRelationsUtil.get_co_relation_information({"age": 0.6, "city": 0.4}) == records(
        ("age", 0.6), ("city", 0.4))
    assert CoRelationsUtil.get_co_related_attributes_list(
        [{"feature": "b"}, {}, {"feature": "a"}]) == ["b", None, "a"]
    with pytest.raises(TypeError):
        CoRelationsUtil.get_co_related_attributes_list(None)


def test_find_goes_through_the_class():
    seen = []

    class Spy(CoRelationsUtil):
        @classmethod
        def co_related_attributes_identifier(cls, final_dataset, headers, obj_df_headers,
                                             protected_attribute, target):
            seen.append((final_dataset.columns.tolist(), headers, obj_df_headers))
            return ["sentinel"]

    frame = pd.DataFrame({"a": [1, 2], "s": ["x", "y"], "t": [0.0, 1.0]})
    assert Spy.find_co_related_attributes(frame, "s", "t") == ["sentinel"]
    assert seen == [(["a", "t", "s"], ["a", "s"], ["s"])]


def test_a_single_regressor_is_refused_by_the_standard_deviation():
    with pytest.raises(statistics.StatisticsError):
        with_weights([1.0])

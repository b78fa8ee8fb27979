import jenkspy
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from service.runtime.indirect_bias.utils import group_projection, proxy_audit
from service.runtime.indirect_bias.utils.group_projection import MappingUtil as M


def fixed_breaks(monkeypatch, breaks):
    class Fixed:
        @staticmethod
        def jenks_breaks(values, n_classes):
            return list(breaks)

    monkeypatch.setattr(group_projection, "jenkspy", Fixed)


def shares(values):
    return [(v["feature_value"], v["relative_weight"]) for v in values]


def test_class_lists_its_operations_in_order():
    names = [n for n in vars(M) if not n.startswith("__")]
    assert names == [
        "get_indirect_majority_minority_for_categorical_attr",
        "get_mapping_for_co_related_attributes", "get_bins_mapping",
        "get_indirect_majority_minority_for_numerical_attr", "get_numerical_bins",
        "get_formatted_correlation_values", "get_correlated_maj_min"]
    assert all(isinstance(vars(M)[n], classmethod) for n in names)
    assert group_projection.IndirectBiasUtil is proxy_audit.IndirectBiasUtil


# --- value shares ----------------------------------------------------------------------------

def test_empty_frame_gives_empty_values_without_looking_columns_up():
    frame = pd.DataFrame({"a": pd.Series([], dtype="int64")})
    assert M.get_mapping_for_co_related_attributes(frame, ["a", "missing"]) == [
        {"feature": "a", "values": []}, {"feature": "missing", "values": []}]


def test_fewer_rows_than_classes_give_no_bins(monkeypatch):
    frame = pd.DataFrame({"a": np.array([1, 2, 3], dtype="int64")})
    assert M.get_mapping_for_co_related_attributes(frame, ["a"]) == [{"feature": "a",
                                                                      "values": []}]
    fixed_breaks(monkeypatch, [1.0, 1.0, 2.0, 3.0, 4.0])
    four = pd.DataFrame({"a": np.array([1, 2, 3, 4], dtype="int64")})
    assert shares(M.get_bins_mapping(four, "a")) == [([1, 1], 0.25), ([2, 2], 0.25),
                                                     ([3, 3], 0.25), ([4, 4], 0.25)]


def test_integer_bins_share_no_value(monkeypatch):
    fixed_breaks(monkeypatch, [1.0, 3.0, 5.0, 8.0, 10.0])
    frame = pd.DataFrame({"a": np.array([1, 2, 3, 4, 5, 6, 8, 9, 10, 10], dtype="int64")})
    out = M.get_bins_mapping(frame, "a")
    assert shares(out) == [([1, 3], 0.3), ([4, 5], 0.2), ([6, 8], 0.2), ([9, 10], 0.3)]
    assert all(type(b) is int for v in out for b in v["feature_value"])


def test_float_bins_start_a_decimal_step_above_the_break(monkeypatch):
    fixed_breaks(monkeypatch, [1.0, 2.5, 3.0, 4.0, 4.0])
    frame = pd.DataFrame({"a": [1.0, 2.5, 2.55, 2.6, 3.0, 4.0, np.nan, 4.0]})
    # 2.55 falls between the break 2.5 and the next start 2.6; NaN falls in no bin; the repeated
    # break 4.0 gives a bin that starts above its end and is dropped.
    assert shares(M.get_bins_mapping(frame, "a")) == [
        ([1.0, 2.5], 0.25), ([2.6, 3.0], 0.25), ([3.1, 4.0], 0.25)]


def test_repeated_break_drops_its_bin(monkeypatch):
    fixed_breaks(monkeypatch, [0.0, 1.0, 1.0, 2.0, 3.0])
    frame = pd.DataFrame({"a": [0.0, 0.5, 1.0, 1.5, 2.0, 3.0]})
    assert [v["feature_value"] for v in M.get_bins_mapping(frame, "a")] == [
        [0.0, 1.0], [1.1, 2.0], [2.1, 3.0]]


def test_recorded_float_bounds_are_rounded_but_rows_counted_with_the_exact_ones(monkeypatch):
    fixed_breaks(monkeypatch, [0.001, 0.004, 0.009])
    frame = pd.DataFrame({"a": [0.001, 0.002, 0.004, 0.0041, 0.005, 0.009]})
    assert shares(M.get_bins_mapping(frame, "a")) == [([0.0, 0.0], 0.5), ([0.01, 0.01], 0.3333)]


def test_categorical_shares():
    values = list("abcdefghijkl")
    counts = [12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 3, 1]
    column = [v for v, c in zip(values, counts) for _ in range(c)] + [None] * 3
    frame = pd.DataFrame({"c": column})
    out = M.get_mapping_for_co_related_attributes(frame, ["c"])[0]["values"]
    assert [v["feature_value"] for v in out] == list("abcdefghij")
    assert out[0]["relative_weight"] == round(12 / 82, 4)
    assert sum(v["relative_weight"] for v in out) < 1


def test_tiny_categorical_share_is_dropped():
    frame = pd.DataFrame({"c": ["a"] * 29999 + ["b"]})
    assert shares(M.get_mapping_for_co_related_attributes(frame, ["c"])[0]["values"]) == [
        ("a", 1.0)]


@pytest.mark.parametrize("column", [np.array([1, 2, 2, 3, 3, 3], dtype="int32"),
                                    np.array([1, 2, 2, 3, 3, 3], dtype="float32"),
                                    [True, False, False, True, True, True]])
def test_narrow_and_boolean_columns_are_categorical(column):
    out = M.get_mapping_for_co_related_attributes(pd.DataFrame({"c": column}), ["c"])
    assert all(not isinstance(v["feature_value"], list) for v in out[0]["values"])


def test_attribute_named_twice_is_binned_once():
    calls = []

    class Counting(M):
        @classmethod
        def get_bins_mapping(cls, dataset, attribute, bins=None, bins_count=4):
            calls.append(attribute)
            return super().get_bins_mapping(dataset, attribute, bins=bins, bins_count=bins_count)

    frame = pd.DataFrame({"a": np.arange(20, dtype="int64"), "c": ["x", "y"] * 10})
    out = Counting.get_mapping_for_co_related_attributes(frame, ["a", "c", "a"])
    assert calls == ["a"]
    assert out[0] == out[2] and out[0]["values"] is not out[2]["values"]
    assert out[0]["values"][0] is not out[2]["values"][0]


def test_bin_map_has_no_effect():
    frame = pd.DataFrame({"a": np.arange(20, dtype="int64") ** 2})
    bin_map = M.get_numerical_bins(frame, ["a"])
    assert M.get_mapping_for_co_related_attributes(frame, ["a"], bin_map) == \
        M.get_mapping_for_co_related_attributes(frame, ["a"])


def test_get_formatted_correlation_values():
    assert M.get_formatted_correlation_values({}) == []
    assert M.get_formatted_correlation_values({"a": 0.5, "b": 0.25}) == [
        {"feature_value": "a", "relative_weight": 0.5},
        {"feature_value": "b", "relative_weight": 0.25}]
    with pytest.raises(AttributeError):
        M.get_formatted_correlation_values(None)


def test_numerical_bins_are_built_like_the_value_shares(monkeypatch):
    fixed_breaks(monkeypatch, [1.0, 4.0, 4.0, 9.0])
    frame = pd.DataFrame({"i": np.arange(10, dtype="int64"), "f": np.arange(10.0),
                          "t": ["x"] * 10})
    assert M.get_numerical_bins(frame, ["i", "t", "f"], 3) == {
        "i": [[1.0, 4.0], [5.0, 9.0]], "f": [[1.0, 4.0], [4.1, 9.0]]}


# --- natural breaks --------------------------------------------------------------------------

class Refusing:
    """jenkspy as it answers inputs it does not accept."""

    @staticmethod
    def jenks_breaks(values, n_classes):
        raise ValueError("refused")


def both_routes(frame, n_classes):
    library = M.get_numerical_bins(frame, ["a"], n_classes)
    group_projection.jenkspy = Refusing
    try:
        core = M.get_numerical_bins(frame, ["a"], n_classes)
    finally:
        group_projection.jenkspy = jenkspy
    return library, core


@settings(max_examples=150, deadline=None)
@given(st.data())
def test_core_breaks_match_jenkspy_where_it_accepts_the_input(data):
    n_classes = data.draw(st.integers(1, 6))
    floats = data.draw(st.booleans())
    element = (st.floats(-1e6, 1e6, allow_nan=False, allow_subnormal=False) if floats
               else st.integers(-1000, 1000))
    values = data.draw(st.lists(element, min_size=n_classes, max_size=40).filter(
        lambda v: len(set(v)) >= n_classes))
    frame = pd.DataFrame({"a": np.array(values, dtype="float64" if floats else "int64")})
    library, core = both_routes(frame, n_classes)
    assert library == core


def test_refused_inputs_get_breaks_from_the_core():
    sevens = pd.DataFrame({"a": np.array([7] * 5, dtype="int64")})
    assert M.get_numerical_bins(sevens, ["a"], 4) == {"a": [[7.0, 7.0]]}
    assert shares(M.get_bins_mapping(sevens, "a")) == [([7, 7], 1.0)]
    two = pd.DataFrame({"a": [1.0, 2.0] * 5})
    out = M.get_bins_mapping(two, "a")
    assert sum(v["relative_weight"] for v in out) == 1.0
    nothing = pd.DataFrame({"a": [np.nan] * 5})
    assert M.get_bins_mapping(nothing, "a") == []
    assert M.get_numerical_bins(nothing, ["a"]) == {"a": []}


def test_non_finite_values_are_left_out_before_the_breaks():
    clean = pd.DataFrame({"a": [1.0, 2.0, 3.0, 10.0, 11.0, 20.0]})
    noisy = pd.DataFrame({"a": [np.nan, 1.0, 2.0, np.inf, 3.0, 10.0, -np.inf, 11.0, 20.0]})
    assert M.get_numerical_bins(clean, ["a"], 3) == M.get_numerical_bins(noisy, ["a"], 3)


def test_a_class_count_below_one_stays_refused():
    frame = pd.DataFrame({"a": np.arange(10.0)})
    with pytest.raises(ValueError):
        M.get_numerical_bins(frame, ["a"], 0)


# --- projection ------------------------------------------------------------------------------

@pytest.fixture
def people():
    return pd.DataFrame({
        "sex": ["m", "m", "f", "f", "m", None],
        "age": [18.0, 25.0, 30.0, 40.0, 25.0, np.nan],
        "city": ["a", "b", "a", "a", "b", "b"],
        "other": [0] * 6,
    })


def test_categorical_projection(people):
    majority, minority = M.get_indirect_majority_minority_for_categorical_attr(
        people, "sex", ["city"], ["m", "x", "m"], ["f"])
    assert [g["feature_value"] for g in majority] == ["m", "x", "m"]
    assert majority[0] == {"feature_value": "m", "correlations": [
        {"feature": "city", "values": [{"feature_value": "b", "relative_weight": 0.6667},
                                       {"feature_value": "a", "relative_weight": 0.3333}]}]}
    assert majority[1]["correlations"] == [{"feature": "city", "values": []}]
    assert majority[0] == majority[2]
    assert minority[0]["correlations"][0]["values"] == [{"feature_value": "a",
                                                         "relative_weight": 1.0}]


def test_numerical_projection_includes_both_bounds(people):
    seen = []

    class Spy(M):
        @classmethod
        def get_mapping_for_co_related_attributes(cls, dataset, co_related_attributes,
                                                  numerical_bins_map=None):
            seen.append((dataset.columns.tolist(), dataset.index.tolist()))
            return []

    groups = [[18, 25], (25, 40), [40, 18]]
    majority, minority = Spy.get_indirect_majority_minority_for_numerical_attr(
        people, "age", ["city", "sex"], groups, [])
    assert [g["feature_value"] for g in majority] == groups
    assert majority[1]["feature_value"] is groups[1]
    assert minority == []
    assert seen == [(["age", "city", "sex"], [0, 1, 4]), (["age", "city", "sex"], [1, 2, 3, 4]),
                    (["age", "city", "sex"], [])]


def test_projection_errors(people):
    assert M.get_indirect_majority_minority_for_categorical_attr(people, "sex", [], [], []) == (
        [], [])
    with pytest.raises(KeyError):
        M.get_indirect_majority_minority_for_categorical_attr(people, "sex", ["zip"], [], [])
    with pytest.raises(TypeError):
        M.get_indirect_majority_minority_for_categorical_attr(people, "sex", ("city",), [], [])
    with pytest.raises(TypeError):
        M.get_indirect_majority_minority_for_numerical_attr(people, "age", ["city"], [18], [])

"""Natural breaks of the indirect bias analysis: always the breaks that jenkspy gives, whichever
route computes them, and no crash on any column."""
import contextlib
import json
import subprocess
import sys
import textwrap
import types

import jenkspy
import jenkspy.jenks
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from service.runtime.indirect_bias.utils import group_projection
from service.runtime.indirect_bias.utils.group_projection import MappingUtil as M
from reference.routes import reference_routes
from service.runtime.indirect_bias.utils.proxy_audit import IndirectBiasUtil


@contextlib.contextmanager
def recording_breaks():
    """The inner breaks, in order, as the float bins read them (each bin after the first asks for
    the zeros after the decimal point of the break before it)."""
    seen = []

    def zeros(value):
        seen.append(value)
        return IndirectBiasUtil.get_num_of_zeros_after_decimal(value)

    saved = group_projection.IndirectBiasUtil
    group_projection.IndirectBiasUtil = types.SimpleNamespace(get_num_of_zeros_after_decimal=zeros)
    try:
        yield seen
    finally:
        group_projection.IndirectBiasUtil = saved


@pytest.fixture
def seen_breaks():
    with recording_breaks() as seen:
        yield seen


@pytest.fixture
def jenkspy_runs(monkeypatch):
    """How many times jenkspy's own computation ran (its function stays the original)."""
    calls = []
    original = jenkspy.jenks._jenks_breaks

    def counted(values, n_classes):
        calls.append(len(values))
        return original(values, n_classes)

    monkeypatch.setattr(jenkspy.jenks, "_jenks_breaks", counted)
    return calls


def inner_breaks(values, n_classes, seen):
    seen.clear()
    M.get_numerical_bins(pd.DataFrame({"a": np.asarray(values, dtype="float64")}), ["a"], n_classes)
    return list(seen)


def through_both_routes(values, n_classes, seen, jenkspy_runs):
    """The inner breaks with jenkspy as loaded, and on the reference route (jenkspy's function
    replaced by a wrapper, which the adapter always calls), plus whether jenkspy ran in the
    first."""
    jenkspy_runs.clear()
    own = inner_breaks(values, n_classes, seen)
    took_jenkspy = bool(jenkspy_runs)
    with reference_routes():
        library = inner_breaks(values, n_classes, seen)
    return own, library, took_jenkspy


def realistic(shape, n, seed):
    rng = np.random.default_rng(seed)
    if shape == "ages":
        return rng.integers(18, 81, n).astype(float)
    if shape == "whole money":
        return np.round(rng.lognormal(7, 1.2, n))
    if shape == "cents":
        return np.round(rng.lognormal(4, 1.0, n), 2)
    if shape == "lognormal":
        return rng.lognormal(0, 2, n)
    if shape == "pareto":
        return (rng.pareto(1.2, n) + 1) * 1000
    if shape == "one decimal":
        return rng.integers(0, 25, n) / 10
    if shape == "negative":
        return rng.normal(-50, 30, n)
    if shape == "all equal but one":
        values = np.full(n, 3.3)
        values[rng.integers(n)] = 7.1
        return values
    if shape == "nan present":
        values = np.round(rng.normal(40, 12, n), 1)
        values[rng.random(n) < 0.1] = np.nan
        return values
    raise AssertionError(shape)


SHAPES = ["ages", "whole money", "cents", "lognormal", "pareto", "one decimal", "negative",
          "all equal but one", "nan present"]


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("n", [600, 2500])
def test_realistic_columns_get_jenkspys_breaks_without_running_it(shape, n, seen_breaks,
                                                                  jenkspy_runs):
    values = realistic(shape, n, seed=n)
    distinct = len(np.unique(values[np.isfinite(values)]))
    # Every distinct value a class of its own only where jenkspy's O(k n^2) reference stays quick.
    counts = {1, 2, 4, min(10, distinct)} | ({distinct - 1, distinct} if distinct <= 30 else set())
    for n_classes in sorted(counts):
        own, library, took_jenkspy = through_both_routes(values, n_classes, seen_breaks,
                                                         jenkspy_runs)
        assert own == library, (shape, n_classes)
        if n_classes < distinct:
            assert not took_jenkspy, (shape, n_classes)


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("extra", range(6))
def test_few_rows_from_the_class_count_up(shape, extra, seen_breaks, jenkspy_runs):
    for seed in range(8):
        values = realistic(shape, 4 + extra, seed)
        distinct = len(np.unique(values[np.isfinite(values)]))
        for n_classes in range(1, min(distinct, 4) + 1):
            own, library, _ = through_both_routes(values, n_classes, seen_breaks, jenkspy_runs)
            assert own == library, (shape, values, n_classes)


@pytest.mark.parametrize("values", [
    # Spread tiny against the magnitude: jenkspy's costs are rounding noise and can split a run
    # of equal values.
    1e8 + np.resize([0, 1, 2, 3, 5, 8], 40),
    1e15 + np.resize([0.5, 1.5, 2.0, 4.0], 30),
    # Squares that underflow.
    np.resize([1e-160, 2e-160, 3e-160, 5e-160, 9e-160], 35),
    # One-decimal values with the class count near the distinct count: ties that jenkspy's own
    # rounding settles.
    np.resize(np.arange(1, 13) / 10, 60),
    np.resize([0.1, 0.2, 0.3, 0.7, 0.8, 0.9], 24),
], ids=["offset-whole", "offset-halves", "underflow", "tenths", "tenths-symmetric"])
def test_inputs_that_jenkspys_rounding_decides_get_its_own_breaks(values, seen_breaks,
                                                                  jenkspy_runs):
    distinct = len(np.unique(values))
    for n_classes in range(2, distinct + 1):
        own, library, _ = through_both_routes(values, n_classes, seen_breaks, jenkspy_runs)
        assert own == library, n_classes


def test_noise_that_cannot_be_settled_cheaply_is_left_to_jenkspy(seen_breaks, jenkspy_runs):
    values = 1e8 + np.resize(np.arange(37) * 0.001, 400)
    own, library, took_jenkspy = through_both_routes(values, 4, seen_breaks, jenkspy_runs)
    assert own == library
    assert took_jenkspy


@settings(max_examples=300, deadline=None)
@given(st.data())
def test_random_columns_get_jenkspys_breaks(data):
    kind = data.draw(st.sampled_from(["floats", "integers", "decimals"]))
    element = {
        "floats": st.floats(-1e6, 1e6, allow_nan=False, allow_subnormal=False),
        "integers": st.integers(-1000, 1000),
        "decimals": st.integers(-300, 300).map(lambda v: v / 10),
    }[kind]
    values = data.draw(st.lists(element, min_size=1, max_size=60))
    distinct = len(set(values))
    n_classes = data.draw(st.integers(1, distinct))
    with recording_breaks() as seen:
        own, library, _ = through_both_routes(values, n_classes, seen, [])
    assert own == library


def test_a_replaced_jenks_breaks_is_called(monkeypatch):
    calls = []

    def replaced(values, n_classes):
        calls.append(n_classes)
        return [0.0, 10.0, 20.0]

    monkeypatch.setattr(jenkspy, "jenks_breaks", replaced)
    frame = pd.DataFrame({"a": np.arange(30.0)})
    assert M.get_numerical_bins(frame, ["a"], 2) == {"a": [[0.0, 10.0], [10.1, 20.0]]}
    assert IndirectBiasUtil.get_distinct_attribute_values(frame, "a") == [
        {"feature_value": [0.0, 10.0]}, {"feature_value": [10.1, 20.0]}]
    assert calls == [2, 4]


REPLACED_JENKS_BREAKS = textwrap.dedent("""
    import functools, json, sys
    from unittest import mock
    import numpy as np, pandas as pd
    import jenkspy, jenkspy.core

    calls = []


    def fixed(values, n_classes):
        calls.append(n_classes)
        return [0.0] + [50.0] * (n_classes - 1) + [99.0]


    frame = pd.DataFrame({"a": np.r_[np.arange(10.0), np.arange(90.0, 100.0)]})


    def bins():
        from service.runtime.indirect_bias.utils.group_projection import MappingUtil
        from service.runtime.indirect_bias.utils.proxy_audit import IndirectBiasUtil

        return [MappingUtil.get_numerical_bins(frame, ["a"], 3)["a"],
                IndirectBiasUtil.get_distinct_attribute_values(frame, "a")]


    how = sys.argv[1]
    if how == "after the import":
        bins()
        jenkspy.jenks_breaks = fixed
    elif how == "before the import":
        jenkspy.jenks_breaks = fixed
    elif how == "in jenkspy's core too, before the import":
        jenkspy.jenks_breaks = jenkspy.core.jenks_breaks = fixed
    elif how == "wrapped as jenkspy's own, in its core too, before the import":
        @functools.wraps(jenkspy.core.jenks_breaks)
        def jenks_breaks(values, n_classes):
            return fixed(values, n_classes)

        jenkspy.jenks_breaks = jenkspy.core.jenks_breaks = jenks_breaks
    if how == "patched around the first import":
        with mock.patch("jenkspy.jenks_breaks", fixed):
            out = bins()
    else:
        out = bins()
    print(json.dumps([out, len(calls)]))
""")


@pytest.mark.parametrize("how", ["before the import", "patched around the first import",
                                 "in jenkspy's core too, before the import",
                                 "wrapped as jenkspy's own, in its core too, before the import"])
def test_a_jenks_breaks_replaced_before_the_modules_load_is_called_as_one_replaced_after(how):
    # in fresh processes, so that the modules are imported after the replacement
    def run(how):
        done = subprocess.run([sys.executable, "-c", REPLACED_JENKS_BREAKS, how],
                              capture_output=True, text=True, check=True)
        return json.loads(done.stdout.strip().splitlines()[-1])

    after = run("after the import")
    assert after[0][0] == [[0.0, 50.0], [50.1, 99.0]] and after[1] == 2
    assert run(how) == after


@pytest.mark.parametrize("n_classes, error", [
    (0, ValueError), (-3, ValueError), (2.5, TypeError), ("4", TypeError)])
def test_jenkspys_errors_stay(n_classes, error):
    frame = pd.DataFrame({"a": np.arange(20.0)})
    with pytest.raises(error):
        M.get_numerical_bins(frame, ["a"], n_classes)


# --- no crash --------------------------------------------------------------------------------

@pytest.mark.parametrize("values, expected", [
    ([1e200, 1e200, 0.0, 0.0], [([0.0, 0.0], 0.5), ([0.1, 1e200], 0.5)]),
    ([1e308, 1e308, 1e308, 1.0, 2.0], [([1.0, 1.0], 0.2), ([1.1, 2.0], 0.2), ([2.1, 1e308], 0.6)]),
    ([1e100, 1e100, 0.0, 0.0], [([0.0, 0.0], 0.5), ([0.1, 1e100], 0.5)]),
])
def test_huge_values_with_fewer_distinct_values_than_classes(values, expected):
    frame = pd.DataFrame({"x": values}, dtype="float64")
    out = M.get_bins_mapping(frame, "x", bins_count=4)
    assert [(v["feature_value"], v["relative_weight"]) for v in out] == expected


def test_huge_values_through_every_entry_point():
    frame = pd.DataFrame({"sex": ["m"] * 5, "income": [1e300, 1e300, 1e300, 5.0, 7.0]})
    majority, _ = M.get_indirect_majority_minority_for_categorical_attr(
        frame, "sex", ["income"], ["m"], [])
    assert [v["feature_value"] for v in majority[0]["correlations"][0]["values"]] == [
        [5.0, 5.0], [5.1, 7.0], [7.1, 1e300]]
    assert IndirectBiasUtil.get_distinct_attribute_values(frame, "income") == [
        {"feature_value": [5.0, 5.0]}, {"feature_value": [5.1, 7.0]},
        {"feature_value": [7.1, 1e300]}]


@pytest.mark.parametrize("values", [
    [1e200, 0.0, 1e200, 0.0, 5.0], [1e200, 2e200, 0.0, 1.0, 5.0, 7.0], [-1e300, 0.0, 1.0, 5.0, 1e300]])
def test_squares_beyond_the_double_range_give_bins_within_the_values(values):
    # jenkspy's own tables are read uninitialised for these; the breaks stay values of the column.
    frame = pd.DataFrame({"x": values})
    bins = M.get_numerical_bins(frame, ["x"], 3)["x"]
    assert bins[0][0] == min(values) and bins[-1][1] == max(values)
    assert all(low <= high for low, high in bins)


@pytest.mark.parametrize("rows, n_classes", [(4, 2**62), (4, 2**70), (2000, 100000), (3, 4)])
def test_class_counts_beyond_the_column_are_refused_at_once(rows, n_classes):
    frame = pd.DataFrame({"x": np.resize([1.0, 2.0, 3.0], rows)})
    with pytest.raises(ValueError, match="Number of class"):
        M.get_numerical_bins(frame, ["x"], n_classes)


def test_class_counts_up_to_the_column_length_give_a_class_per_value():
    frame = pd.DataFrame({"x": np.resize(np.array([1, 2, 3], dtype="int64"), 2000)})
    assert M.get_numerical_bins(frame, ["x"], 2000) == {"x": [[1, 1], [2, 2], [3, 3]]}
    assert [v["relative_weight"] for v in M.get_bins_mapping(frame, "x", bins_count=2000)] == [
        0.3335, 0.3335, 0.333]


def test_int64_beyond_2_53_keeps_exact_bounds():
    column = pd.Series([2**53 + 1, 2**53 + 3, 5, 7, 2**60 + 1], dtype="int64")
    frame = pd.DataFrame({"x": column})
    breaks = jenkspy.jenks_breaks(column, n_classes=2)
    expected = []
    for low, high in [(breaks[0], breaks[1]), (breaks[1] + 1, breaks[2])]:
        share = round(float(((column >= low) & (column <= high)).sum() / len(column)), 4)
        expected.append({"feature_value": [int(low), int(high)], "relative_weight": share})
    assert M.get_bins_mapping(frame, "x", bins_count=2) == expected
    assert sum(v["relative_weight"] for v in expected) == 1.0
    assert M.get_numerical_bins(frame, ["x"], 2) == {"x": [[5, 2**53 + 3], [2**53 + 4, 2**60 + 1]]}
    assert all(type(b) is int for pair in M.get_numerical_bins(frame, ["x"], 2)["x"] for b in pair)


def test_int64_beyond_2_53_stay_exact_where_jenkspy_refuses():
    # Fewer distinct values than classes: jenkspy refuses, the core's own recurrence answers, and
    # its bounds are the column's host ints, none rounded through a double (2**60 + 1 is none).
    column = pd.Series([2**60 + 1, 2**60 + 1, 2**60 + 3], dtype="int64")
    with pytest.raises(ValueError):
        jenkspy.jenks_breaks(column, n_classes=3)
    frame = pd.DataFrame({"x": column})
    bins = M.get_numerical_bins(frame, ["x"], 3)["x"]
    assert bins == [[2**60 + 1, 2**60 + 1], [2**60 + 2, 2**60 + 3]]
    assert all(type(bound) is int for pair in bins for bound in pair)
    assert [v["relative_weight"] for v in M.get_bins_mapping(frame, "x", bins_count=3)] == [
        0.6667, 0.3333]


def test_int64_beyond_2_53_distinct_classes_are_exact():
    column = pd.Series([2**62 + i for i in (1, 2, 3, 4, 1000, 1001, 1002, 5000, 5001)],
                       dtype="int64")
    breaks = jenkspy.jenks_breaks(column, n_classes=4)
    ranges = [[int(breaks[0]), int(breaks[1])]]
    ranges += [[int(breaks[i]) + 1, int(breaks[i + 1])] for i in range(1, 4)
               if breaks[i] + 1 <= breaks[i + 1]]
    got = IndirectBiasUtil.get_distinct_attribute_values(pd.DataFrame({"x": column}), "x")
    assert got == [{"feature_value": r} for r in ranges]

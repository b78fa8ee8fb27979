import collections
import re
import types
import warnings
import zlib

import numpy as np
import pandas as pd
import pytest
import scipy.stats

from service.core.constraints import constants
from service.core.constraints import util
from service.core.constraints.constants import ConstraintKind
from reference.distributions import best_distribution
from reference.ranges import numeric_ranges

FUNCTIONS = [
    "get_distribution_params",
    "remove_outliers",
    "get_best_distribution",
    "get_min_max_buffer",
    "is_min_max_outlier",
    "is_uniform_outlier",
    "is_norm_outlier",
    "is_beta_outlier",
    "is_expon_outlier",
    "is_categorical_outlier",
    "is_distribution_outlier",
    "get_numeric_ranges",
    "get_primitive_value",
    "check_user_override",
]
DOCUMENTED = {"remove_outliers", "is_distribution_outlier", "get_numeric_ranges", "get_primitive_value"}

NAN = float("nan")


def type_error_message(param, expected, got):
    return re.escape(f"Argument '{param}' has incorrect type (expected {expected}, got {got})")


# ---------------------------------------------------------------------------
# module surface
# ---------------------------------------------------------------------------


def test_module_binds_helpers_then_functions_in_order():
    assert [n for n in vars(util) if not n.startswith("__")] == [
        "warnings",
        "np",
        "pd",
        "st",
        "RANGE_BUFFER_CONSTANT",
        *FUNCTIONS,
    ]
    assert util.warnings is warnings
    assert util.np is np
    assert util.pd is pd
    assert util.st is scipy.stats
    assert util.RANGE_BUFFER_CONSTANT == constants.RANGE_BUFFER_CONSTANT == 0.05


@pytest.mark.parametrize("name", FUNCTIONS)
def test_documentation_text_only_where_intended(name):
    doc = getattr(util, name).__doc__
    if name in DOCUMENTED:
        assert isinstance(doc, str) and doc.strip()
    else:
        assert doc is None


@pytest.mark.parametrize(
    "name, args",
    [
        ("get_distribution_params", (scipy.stats.norm,)),
        ("get_best_distribution", (pd.Series([1.0, 2.0, 3.0]),)),
        ("get_primitive_value", (1,)),
        ("remove_outliers", (pd.Series([1.0]), [1.0, 2.0])),
        ("get_min_max_buffer", (0, 1)),
        ("is_min_max_outlier", (0, 0, 1)),
        ("is_uniform_outlier", (0, 0, 1)),
        ("is_norm_outlier", (0, 0, 1)),
        ("is_beta_outlier", (0, 0, 1)),
        ("is_expon_outlier", (0, 0, 1)),
        ("is_categorical_outlier", (0, {})),
        ("is_distribution_outlier", (0, {"name": "beta"})),
        ("check_user_override", (["a"], "single_column", [])),
    ],
)
def test_argument_count_is_enforced(name, args):
    f = getattr(util, name)
    with pytest.raises(TypeError):
        f(*args[:-1])
    with pytest.raises(TypeError):
        f(*args, 0)
    with pytest.raises(TypeError):
        f(*args, bogus=0)


def test_get_numeric_ranges_needs_data_but_not_buffer():
    with pytest.raises(TypeError):
        util.get_numeric_ranges()
    with pytest.raises(TypeError):
        util.get_numeric_ranges(pd.Series([1]), 0.1, 0)
    assert util.get_numeric_ranges(pd.Series([1])) == [{"min": 1, "max": 1, "count": 1}]


@pytest.mark.parametrize(
    "name, kwargs",
    [
        ("get_distribution_params", {"distribution": scipy.stats.norm}),
        ("get_best_distribution", {"column": pd.Series([1.0, 2.0, 3.0])}),
        ("get_primitive_value", {"num": 1}),
    ],
)
def test_single_parameter_functions_are_positional_only(name, kwargs):
    with pytest.raises(TypeError):
        getattr(util, name)(**kwargs)


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: util.get_min_max_buffer(col_min=0, col_max=100), 5),
        (lambda: util.is_min_max_outlier(value=11.5, col_min=0, col_max=10), True),
        (lambda: util.is_uniform_outlier(value=6, loc=2, scale=3), True),
        (lambda: util.is_norm_outlier(value=6, loc=0, scale=1), False),
        (lambda: util.is_beta_outlier(value=1, loc=2, scale=3), True),
        (lambda: util.is_expon_outlier(value=9.21, loc=0, scale=1), False),
        (lambda: util.is_categorical_outlier(value="a", frequency_distribution={"a": 1}), False),
        (lambda: util.is_distribution_outlier(value=99, distribution={"name": "beta"}), False),
        (
            lambda: util.get_numeric_ranges(data=pd.Series([0, 10, 100]), buffer=0.95),
            [{"min": 0, "max": 100, "count": 3}],
        ),
        (
            lambda: util.check_user_override(
                column_names=["a"],
                constraint_kind="single_column",
                user_overrides=[{"constraint_type": "single", "features": ["A"], "learn_range_constraint": False}],
            ),
            (True, False),
        ),
    ],
)
def test_multi_parameter_functions_accept_keywords(call, expected):
    assert call() == expected


# ---------------------------------------------------------------------------
# get_distribution_params
# ---------------------------------------------------------------------------


def fake_dist(name, shapes=None):
    return types.SimpleNamespace(name=name, shapes=shapes)


@pytest.mark.parametrize(
    "dist, expected",
    [
        (scipy.stats.norm, ["loc", "scale"]),
        (scipy.stats.uniform, ["loc", "scale"]),
        (scipy.stats.expon, ["loc", "scale"]),
        (scipy.stats.gamma, ["a", "loc", "scale"]),
        (scipy.stats.beta, ["a", "b", "loc", "scale"]),
        (scipy.stats.poisson, ["mu", "loc"]),
        (scipy.stats.randint, ["low", "high", "loc"]),
        (fake_dist("norm", ""), ["loc", "scale"]),
        (fake_dist("poisson", None), ["loc"]),
        (fake_dist("poisson", ""), ["loc"]),
        (fake_dist("norm", "  a ,b,\tc  "), ["a", "b", "c", "loc", "scale"]),
        (fake_dist("not_a_scipy_name", "x, y"), ["x", "y"]),
        (fake_dist("not_a_scipy_name", None), []),
        (fake_dist("not_a_scipy_name", ""), []),
    ],
)
def test_distribution_params(dist, expected):
    assert util.get_distribution_params(dist) == expected


@pytest.mark.parametrize(
    "dist",
    [types.SimpleNamespace(name="norm"), types.SimpleNamespace(shapes=None)],
    ids=["no shapes", "no name"],
)
def test_distribution_params_needs_shapes_and_name(dist):
    with pytest.raises(AttributeError):
        util.get_distribution_params(dist)


def test_distribution_params_consults_discrete_names_first(monkeypatch):
    both = ["twofaced"]
    monkeypatch.setattr(
        util,
        "st",
        types.SimpleNamespace(
            _discrete_distns=types.SimpleNamespace(_distn_names=both),
            _continuous_distns=types.SimpleNamespace(_distn_names=both),
        ),
    )
    assert util.get_distribution_params(fake_dist("twofaced", "k")) == ["k", "loc"]


def test_distribution_params_falls_back_to_class_checks(monkeypatch):
    monkeypatch.setattr(
        util,
        "st",
        types.SimpleNamespace(rv_discrete=scipy.stats.rv_discrete, rv_continuous=scipy.stats.rv_continuous),
    )
    assert util.get_distribution_params(scipy.stats.poisson) == ["mu", "loc"]
    assert util.get_distribution_params(scipy.stats.norm) == ["loc", "scale"]
    # without the name registries only the object's class counts, not its name
    assert util.get_distribution_params(fake_dist("norm", "a")) == ["a"]


# ---------------------------------------------------------------------------
# get_best_distribution
# ---------------------------------------------------------------------------


class FakeDist:
    def __init__(self, name, params=(0.0, 1.0), error=None, warn=False):
        self.name = name
        self.shapes = None
        self.params = params
        self.error = error
        self.warn = warn
        self.fitted = []

    def fit(self, *args, **kwargs):
        self.fitted.append((args, kwargs))
        if self.warn:
            warnings.warn(f"noisy {self.name} fit", RuntimeWarning)
        if self.error is not None:
            raise self.error
        return self.params


@pytest.fixture
def fake_stats(monkeypatch):
    """A stand-in for scipy.stats whose three candidates and K-S test give controlled results."""

    def install(p_values, fits=None, ks_results=None):
        fits = fits or {}
        dists = {name: fits.get(name, FakeDist(name, params=(i + 0.5, i + 1.5))) for i, name in enumerate(
            ["uniform", "expon", "norm"])}
        calls = []

        def kstest(*args, **kwargs):
            calls.append((args, kwargs))
            name = args[1]
            if ks_results and name in ks_results:
                return ks_results[name]
            return (0.123, p_values[name])

        ns = types.SimpleNamespace(
            uniform=dists["uniform"],
            expon=dists["expon"],
            norm=dists["norm"],
            kstest=kstest,
            _discrete_distns=types.SimpleNamespace(_distn_names=[]),
            _continuous_distns=types.SimpleNamespace(_distn_names=["uniform", "expon", "norm"]),
        )
        monkeypatch.setattr(util, "st", ns)
        return ns, calls

    return install


@pytest.mark.parametrize(
    "p, expected",
    [
        ((0.5, 0.5, 0.5), "uniform"),
        ((0.2, 0.5, 0.5), "expon"),
        ((0.1, 0.2, 0.3), "norm"),
        ((0.9, 0.2, 0.3), "uniform"),
        ((0.01, 0.06, 0.04), "expon"),
        ((0.05, 0.0500001, 0.05), "expon"),
        ((NAN, 0.3, NAN), "expon"),
        ((0.05, 0.05, 0.05), None),
        ((0.0, 0.01, 0.049), None),
        ((NAN, NAN, NAN), None),
    ],
)
def test_best_distribution_is_first_highest_p_value_above_005(fake_stats, p, expected):
    p_values = dict(zip(["uniform", "expon", "norm"], p))
    ns, calls = fake_stats(p_values)
    column = pd.Series([1.0, 2.0, 3.0])
    result = util.get_best_distribution(column)
    # every candidate is fitted and tested, whatever the outcome
    assert [len(getattr(ns, n).fitted) for n in ("uniform", "expon", "norm")] == [1, 1, 1]
    assert len(calls) == 3
    if expected is None:
        assert result is None
        return
    chosen = getattr(ns, expected)
    assert list(result) == ["name", "parameters", "p-value"]
    assert result["name"] == expected
    assert list(result["parameters"].items()) == [("loc", chosen.params[0]), ("scale", chosen.params[1])]
    assert result["p-value"] == p_values[expected]


def test_best_distribution_passes_column_name_and_fitted_params_to_kstest(fake_stats):
    ns, calls = fake_stats({"uniform": 0.3, "expon": 0.2, "norm": 0.1})
    column = pd.Series([4.0, 5.0, 6.0])
    util.get_best_distribution(column)
    for dist in (ns.uniform, ns.expon, ns.norm):
        (fit_args, fit_kwargs), = dist.fitted
        assert len(fit_args) == 1 and fit_args[0] is column and fit_kwargs == {}
    assert [len(args) for args, _ in calls] == [2, 2, 2]
    assert all(args[0] is column for args, _ in calls)
    assert [args[1] for args, _ in calls] == ["uniform", "expon", "norm"]
    assert [kwargs for _, kwargs in calls] == [{"args": ns.uniform.params}, {"args": ns.expon.params},
                                               {"args": ns.norm.params}]


@pytest.mark.parametrize(
    "params, expected",
    [((7.0, 8.0, 9.0), {"loc": 7.0, "scale": 8.0}), ((7.0,), {"loc": 7.0})],
)
def test_best_distribution_pairs_names_with_params_up_to_the_shorter(fake_stats, params, expected):
    fake_stats({"uniform": 0.9, "expon": 0.1, "norm": 0.1}, fits={"uniform": FakeDist("uniform", params)})
    assert util.get_best_distribution([1.0, 2.0])["parameters"] == expected


def test_failing_fit_is_printed_and_the_others_still_compete(fake_stats, capsys):
    ns, _ = fake_stats(
        {"uniform": 0.9, "expon": 0.3, "norm": 0.2},
        fits={"uniform": FakeDist("uniform", error=ValueError("uniform fit exploded"))},
    )
    before = list(warnings.filters)
    result = util.get_best_distribution(pd.Series([1.0, 2.0]))
    assert warnings.filters == before
    assert capsys.readouterr().out == "uniform fit exploded\n"
    assert result["name"] == "expon"
    assert len(ns.norm.fitted) == 1


def test_every_candidate_failing_gives_none(fake_stats, capsys):
    fake_stats(
        {"uniform": 0.9, "expon": 0.9, "norm": 0.9},
        fits={n: FakeDist(n, error=RuntimeError(f"no {n}")) for n in ("uniform", "expon", "norm")},
    )
    before = list(warnings.filters)
    assert util.get_best_distribution([1.0]) is None
    assert warnings.filters == before
    assert capsys.readouterr().out == "no uniform\nno expon\nno norm\n"


def test_malformed_kstest_result_counts_as_a_failure(fake_stats, capsys):
    fake_stats({"uniform": 0.9, "expon": 0.4, "norm": 0.6}, ks_results={"norm": (0.1, 0.99, 0.5)})
    result = util.get_best_distribution([1.0, 2.0])
    assert result["name"] == "uniform"
    assert len(capsys.readouterr().out.splitlines()) == 1


def test_non_exception_errors_escape_and_filters_are_restored(fake_stats):
    class Halt(BaseException):
        pass

    fake_stats({"uniform": 0.9, "expon": 0.9, "norm": 0.9}, fits={"expon": FakeDist("expon", error=Halt())})
    before = list(warnings.filters)
    with pytest.raises(Halt):
        util.get_best_distribution([1.0])
    assert warnings.filters == before


def test_warnings_during_fitting_are_silenced(fake_stats):
    fake_stats(
        {"uniform": 0.1, "expon": 0.7, "norm": 0.2},
        fits={n: FakeDist(n, warn=True) for n in ("uniform", "expon", "norm")},
    )
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        before = list(warnings.filters)
        result = util.get_best_distribution([1.0, 2.0])
        after = list(warnings.filters)
    assert seen == []
    assert after == before
    assert result["name"] == "expon"


_rng = np.random.default_rng(20240611)


@pytest.mark.parametrize(
    "column, expected_name",
    [
        (pd.Series(_rng.normal(10.0, 2.0, 400)), "norm"),
        (pd.Series(_rng.uniform(3.0, 8.0, 400)), "uniform"),
        (pd.Series(_rng.exponential(2.0, 400) + 1.0, index=np.arange(400) * 3), "expon"),
        (pd.Series([0.0] * 60 + [100.0] * 60), None),
    ],
    ids=["normal", "uniform", "exponential", "two spikes"],
)
def test_best_distribution_on_real_scipy(column, expected_name):
    original = column.copy()
    ref = best_distribution(column)
    result = util.get_best_distribution(column)
    pd.testing.assert_series_equal(column, original)
    if expected_name is None:
        assert ref is None and result is None
        return
    name, params, p = ref
    assert name == expected_name
    assert list(result) == ["name", "parameters", "p-value"]
    assert result["name"] == name
    assert list(result["parameters"]) == ["loc", "scale"]
    assert tuple(result["parameters"].values()) == pytest.approx(params)
    assert result["p-value"] == pytest.approx(p) and result["p-value"] > 0.05


# ---------------------------------------------------------------------------
# remove_outliers
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "values, percentiles, kept",
    [
        # bounds -20 and 60, both inclusive
        ([-20.5, -20.0, 0.0, 60.0, 60.5, NAN], [10, 20, 30], [1, 2, 3, 5]),
        # zero spread keeps only the percentile itself (and missing values)
        ([4.9, 5.0, 5.1, NAN, 5.0], [5, 7, 5], [1, 3, 4]),
        ([4.9, 5.0, 5.1], [5], [1]),
        # a missing outer percentile makes every comparison false
        ([-1e9, 0.0, 1e9], [NAN, 1, 2], [0, 1, 2]),
        ([-1e9, 0.0, 1e9], [0, 1, NAN], [0, 1, 2]),
        # the middle entries are never looked at
        ([-100.0, 0.0, 50.0], [0, NAN, 10], [1]),
        ([-100.0, 0.0, 50.0], (0, None, "x", 10), [1]),
        ([-100.0, 0.0, 50.0], np.array([0.0, 10.0]), [1]),
        # first and last are taken by position, not by label
        ([-100.0, 0.0, 50.0, 25.0], pd.Series([0, 5, 10], index=[2, 1, 0]), [1, 3]),
        ([-100.0, 0.0, 50.0, 25.0], pd.Series([0, 5, 10], index=["q3", "q2", "q1"]), [1, 3]),
    ],
)
def test_remove_outliers_interquartile_rule(values, percentiles, kept):
    column = pd.Series(values, index=[f"r{i}" for i in range(len(values))])
    original = column.copy()
    result = util.remove_outliers(column, percentiles)
    assert result is not column
    pd.testing.assert_series_equal(column, original)
    pd.testing.assert_series_equal(result, original.iloc[kept])


def test_remove_outliers_drops_by_label_so_repeated_labels_go_together():
    column = pd.Series([100.0, 1.0, 2.0], index=["a", "b", "a"])
    result = util.remove_outliers(column, [0, 1, 2])
    pd.testing.assert_series_equal(result, pd.Series([1.0], index=["b"]))
    assert list(column) == [100.0, 1.0, 2.0]


def test_remove_outliers_needs_a_percentile():
    with pytest.raises(IndexError):
        util.remove_outliers(pd.Series([1.0]), [])


# ---------------------------------------------------------------------------
# range buffer and outlier tests
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "col_min, col_max, expected, integer",
    [
        (0, 10, 1, True),
        (0, 100, 5, True),
        (5, 5, 0, True),
        (0, 19, 1, True),
        (0, 21, 2, True),
        (10, 0, 0, True),
        (np.int32(0), np.uint8(10), 1, True),
        (np.int64(-20), 20, 2, True),
        (0.0, 10, 0.5, False),
        (0, 10.0, 0.5, False),
        (10.0, 0.0, -0.5, False),
        (5.0, 5.0, 0.0, False),
        # booleans are not integers here
        (False, 10, 0.5, False),
        (0, True, 0.05, False),
    ],
)
def test_min_max_buffer(col_min, col_max, expected, integer):
    result = util.get_min_max_buffer(col_min, col_max)
    assert result == pytest.approx(expected)
    if integer:
        assert isinstance(result, np.integer) and np.asarray(result).dtype == np.int64
    else:
        assert isinstance(result, (float, np.floating)) and not isinstance(result, np.integer)


@pytest.mark.parametrize("lo, hi", [(0.1, 0.7), (1.1, 2.3), (0.3, 1.7)])
def test_min_max_buffer_uses_double_precision_for_narrow_floats(lo, hi):
    lo, hi = np.float32(lo), np.float32(hi)
    result = util.get_min_max_buffer(lo, hi)
    assert result == 0.05 * (np.float64(hi) - np.float64(lo))
    assert np.asarray(result).dtype == np.float64
    assert util.get_min_max_buffer(np.float16(1.0), np.float16(3.0)) == pytest.approx(0.1)


@pytest.mark.parametrize(
    "col_min, col_max, buffer",
    [
        (np.int8(-100), np.int8(100), 10),
        (np.int16(-20000), np.int16(20000), 2000),
        (np.int32(-2_000_000_000), np.int32(2_000_000_000), 200_000_000),
        (np.int64(-2**62), np.int64(2**62), int(np.ceil(0.05 * 2**63))),
        (np.uint8(0), np.uint8(255), 13),
    ],
)
def test_min_max_buffer_of_narrow_integers_does_not_wrap(col_min, col_max, buffer):
    # The width of the range is taken exactly, not in the bounds' own integer type.
    assert util.get_min_max_buffer(col_min, col_max) == buffer
    assert not util.is_min_max_outlier(int(col_min), col_min, col_max)
    assert not util.is_min_max_outlier(int(col_max), col_min, col_max)
    assert util.is_min_max_outlier(int(col_min) - buffer - 1, col_min, col_max)


def test_min_max_buffer_beyond_int64_is_an_exact_python_int():
    buffer = util.get_min_max_buffer(0, 10**30)
    assert type(buffer) is int and buffer == int(np.ceil(0.05 * 10**30))
    assert not util.is_min_max_outlier(10**30, 0, 10**30)


def test_remove_outliers_with_narrow_integer_percentiles_keeps_the_inliers():
    column = pd.Series([127, -128, 0], dtype="int8")
    kept = util.remove_outliers(column, [np.int8(-100), 0, np.int8(100)])
    assert kept.tolist() == [127, -128, 0]


@pytest.mark.parametrize("bad", [None, "1"])
def test_min_max_buffer_refuses_non_numbers(bad):
    with pytest.raises(TypeError):
        util.get_min_max_buffer(bad, 10)


@pytest.mark.parametrize(
    "value, col_min, col_max, expected",
    [
        (-1, 0, 10, False),
        (11, 0, 10, False),
        (-1.5, 0, 10, True),
        (11.5, 0, 10, True),
        (-0.5, 0.0, 10.0, False),
        (-0.6, 0.0, 10.0, True),
        (10.5, 0.0, 10.0, False),
        (10.6, 0.0, 10.0, True),
        (NAN, 0, 10, False),
        (1e9, 0.0, NAN, False),
        (np.float64(11.5), 0, 10, True),
    ],
)
def test_min_max_outlier(value, col_min, col_max, expected):
    assert bool(util.is_min_max_outlier(value, col_min, col_max)) is expected


@pytest.mark.parametrize(
    "test, loc, scale, inliers, outliers",
    [
        (util.is_norm_outlier, 0, 1, [-6, 6, 0, NAN], [-6.001, 6.001]),
        (util.is_norm_outlier, 10, 2, [-2, 22], [-2.01, 22.01]),
        (util.is_expon_outlier, 0, 1, [-0.1, 9.21, 0, NAN], [-0.11, 9.22]),
        (util.is_expon_outlier, 1, 10, [0, 93.1], [-0.01, 93.2]),
        (util.is_uniform_outlier, 2, 3, [2, 5, 3.5, NAN], [1.99, 5.01]),
        (util.is_beta_outlier, 2, 3, [2, 5, 3.5, NAN], [1.99, 5.01]),
        (util.is_uniform_outlier, NAN, 3, [-1e9, 1e9], []),
        (util.is_norm_outlier, 0, NAN, [-1e9, 1e9], []),
    ],
)
def test_family_bounds_are_inclusive(test, loc, scale, inliers, outliers):
    for v in inliers:
        assert bool(test(v, loc, scale)) is False, v
    for v in outliers:
        assert bool(test(v, loc, scale)) is True, v
    assert isinstance(test(np.float64(outliers[0] if outliers else 0.0), loc, scale), (bool, np.bool_))


@pytest.mark.parametrize(
    "test",
    [util.is_uniform_outlier, util.is_norm_outlier, util.is_beta_outlier, util.is_expon_outlier, util.is_min_max_outlier],
)
def test_family_tests_refuse_unorderable_values(test):
    with pytest.raises(TypeError):
        test(None, 0, 1)


@pytest.mark.parametrize(
    "value, keys, expected",
    [
        (1, ["1", "2"], False),
        (1.0, ["1", "2"], True),
        ("1", [1, 2], False),
        ("A", ["a"], True),
        (NAN, ["nan"], False),
        (True, ["True"], False),
        (None, ["None"], False),
        ("x", [], True),
        (0, [], True),
    ],
)
def test_categorical_outlier_compares_text_forms(value, keys, expected):
    # only the keys matter; the counts are irrelevant
    result = util.is_categorical_outlier(value, {k: object() for k in keys})
    assert result is expected


class _Dict(dict):
    pass


@pytest.mark.parametrize(
    "test, param, args",
    [
        (util.is_categorical_outlier, "frequency_distribution", lambda d: ("a", d)),
        (util.is_distribution_outlier, "distribution", lambda d: (1.0, d)),
    ],
)
@pytest.mark.parametrize(
    "bad, type_name",
    [
        (_Dict(name="beta"), "_Dict"),
        # the type's qualified C name may include its module
        (collections.OrderedDict(name="beta"), "(collections.)?OrderedDict"),
        ([("name", "beta")], "list"),
        ("beta", "str"),
    ],
)
def test_dictionary_parameters_must_be_exact_dicts(test, param, args, bad, type_name):
    message = type_error_message(param, "dict", "TYPE").replace("TYPE", type_name)
    with pytest.raises(TypeError, match=f"^{message}$"):
        test(*args(bad))


@pytest.mark.parametrize("test", [util.is_categorical_outlier, util.is_distribution_outlier])
def test_dictionary_parameters_accept_none_then_fail_on_use(test):
    with pytest.raises(AttributeError):
        test(1, None)


@pytest.mark.parametrize(
    "name, value, expected",
    [
        # values chosen so that each family gives a different answer
        ("expon", -0.1, False),
        ("expon", 9.0, False),
        ("expon", -0.2, True),
        ("norm", -0.2, False),
        ("norm", 9.0, True),
        ("norm", 5.0, False),
        ("norm", 7.0, True),
        ("uniform", 0.5, False),
        ("uniform", 1.5, True),
        ("uniform", -0.1, True),
        ("beta", 1e9, False),
        ("beta", -1e9, False),
    ],
)
def test_distribution_outlier_dispatches_by_name(name, value, expected):
    record = {"name": name, "parameters": {"loc": 0, "scale": 1}, "p-value": 0.9, "extra": "ignored"}
    assert bool(util.is_distribution_outlier(value, record)) is expected


def test_beta_record_needs_no_parameters():
    assert not util.is_distribution_outlier(1e9, {"name": "beta"})


@pytest.mark.parametrize(
    "record, shown",
    [({"name": "gamma"}, "gamma"), ({}, "None"), ({"name": "Norm", "parameters": {"loc": 0, "scale": 1}}, "Norm"),
     ({"name": 3}, "3")],
)
def test_unknown_distribution_raises_plain_exception(record, shown):
    with pytest.raises(Exception) as info:
        util.is_distribution_outlier(1.0, record)
    assert type(info.value) is Exception
    assert str(info.value) == f"Unknown distribution {shown} encountered"


@pytest.mark.parametrize(
    "record, missing",
    [
        ({"name": "norm"}, "loc"),
        ({"name": "expon", "parameters": {"scale": 1}}, "loc"),
        ({"name": "uniform", "parameters": {"loc": 0}}, "scale"),
        ({"name": "norm", "parameters": {}}, "loc"),
    ],
)
def test_tested_families_need_loc_and_scale(record, missing):
    with pytest.raises(KeyError) as info:
        util.is_distribution_outlier(1.0, record)
    assert info.value.args == (missing,)


# ---------------------------------------------------------------------------
# get_numeric_ranges
# ---------------------------------------------------------------------------


def rec(lo, hi, count):
    return {"min": lo, "max": hi, "count": count}


@pytest.mark.parametrize(
    "series, buffer, expected",
    [
        (pd.Series([5]), 0.1, [rec(5, 5, 1)]),
        (pd.Series([7, 7, 7]), 0.1, [rec(7, 7, 3)]),
        (pd.Series([1.0, NAN, 2.0]), 0.1, [rec(1.0, 1.0, 1), rec(2.0, 2.0, 1)]),
        # a gap equal to the threshold does not cut
        (pd.Series([100, 0, 10]), 0.1, [rec(0, 10, 2), rec(100, 100, 1)]),
        # integer thresholds are rounded up (9.9 -> 10), float ones are not
        (pd.Series([0, 10, 99]), 0.1, [rec(0, 10, 2), rec(99, 99, 1)]),
        (pd.Series([0.0, 10.0, 99.0]), 0.1, [rec(0.0, 0.0, 1), rec(10.0, 10.0, 1), rec(99.0, 99.0, 1)]),
        (pd.Series([3, 100, 1, 2]), 0.1, [rec(1, 3, 3), rec(100, 100, 1)]),
        (pd.Series([0.0, 0.5, 1.0, 10.0]), 0.1, [rec(0.0, 1.0, 3), rec(10.0, 10.0, 1)]),
        (pd.Series([3, 1, 3, 2, 1]), 0, [rec(1, 1, 2), rec(2, 2, 1), rec(3, 3, 2)]),
        # a negative threshold cuts everywhere, even before the first value; the empty piece is skipped
        (pd.Series([1.0, 1.0, 2.0]), -0.1, [rec(1.0, 1.0, 1), rec(1.0, 1.0, 1), rec(2.0, 2.0, 1)]),
        # the index plays no part
        (pd.Series([100, 0, 10], index=["z", "a", "m"]), 0.1, [rec(0, 10, 2), rec(100, 100, 1)]),
        # narrow integer types must not wrap around when the span is formed
        (pd.Series([-100, 100], dtype="int8"), 0.1, [rec(-100, -100, 1), rec(100, 100, 1)]),
        (pd.Series([100, -100, -90], dtype="int8"), 0.1, [rec(-100, -90, 2), rec(100, 100, 1)]),
        (pd.Series([-30000, 30000], dtype="int16"), 0.1, [rec(-30000, -30000, 1), rec(30000, 30000, 1)]),
        (pd.Series([-2_000_000_000, 2_000_000_000], dtype="int32"), 0.1,
         [rec(-2_000_000_000, -2_000_000_000, 1), rec(2_000_000_000, 2_000_000_000, 1)]),
        (pd.Series([0, 2**63, 2**64 - 1], dtype="uint64"), 0.1, [rec(0, 0, 1), rec(2**63, 2**63, 1),
                                                                  rec(2**64 - 1, 2**64 - 1, 1)]),
        (pd.Series([0, 10, 99], dtype="uint8"), 0.1, [rec(0, 10, 2), rec(99, 99, 1)]),
        # float32 data is clustered with double-precision arithmetic:
        # the gap float32(0.1) exceeds the threshold 0.1 only in double precision
        (pd.Series([0.0, 0.1, 1.0], dtype="float32"), 0.1,
         [rec(0.0, 0.0, 1), rec(float(np.float32(0.1)), float(np.float32(0.1)), 1), rec(1.0, 1.0, 1)]),
        # nullable integers with missing values still count as integer data
        (pd.Series([0, pd.NA, 10, 99], dtype="Int64"), 0.1, [rec(0, 10, 2), rec(99, 99, 1)]),
        (pd.Series([-100, pd.NA, 100], dtype="Int8"), 0.1, [rec(-100, -100, 1), rec(100, 100, 1)]),
    ],
)
def test_numeric_ranges(series, buffer, expected):
    original = series.copy()
    result = util.get_numeric_ranges(series, buffer)
    pd.testing.assert_series_equal(series, original)
    assert result == expected
    for got, want in zip(result, expected):
        assert list(got) == ["min", "max", "count"]
        assert type(got["min"]) is type(want["min"]) and type(got["max"]) is type(want["max"])
        assert type(got["count"]) is int


def test_numeric_ranges_default_buffer_is_a_tenth():
    data = pd.Series([0, 10, 100])
    assert util.get_numeric_ranges(data) == util.get_numeric_ranges(data, 0.1) == [rec(0, 10, 2), rec(100, 100, 1)]
    assert util.get_numeric_ranges(data, 0.05) == [rec(0, 0, 1), rec(10, 10, 1), rec(100, 100, 1)]


@pytest.mark.parametrize(
    "values, expected",
    [
        # 200 values: a single-value cluster is not more than 0.5 % of them
        (list(range(199)) + [100000], [rec(0, 198, 199)]),
        (list(range(198)) + [100000], [rec(0, 197, 198), rec(100000, 100000, 1)]),
        # missing values do not count towards the size limit
        (list(range(198)) + [100000] + [NAN] * 10, [rec(0.0, 197.0, 198), rec(100000.0, 100000.0, 1)]),
        # 1000 values: clusters of five are dropped, six are kept
        (list(range(989)) + [10**6] * 5 + [2 * 10**6] * 6, [rec(0, 988, 989), rec(2 * 10**6, 2 * 10**6, 6)]),
    ],
)
def test_numeric_ranges_drop_small_clusters(values, expected):
    assert util.get_numeric_ranges(pd.Series(values)) == expected


def test_numeric_ranges_can_be_empty():
    assert util.get_numeric_ranges(pd.Series(np.arange(200)), 0) == []


@pytest.mark.parametrize(
    "data, error",
    [
        (pd.Series([], dtype="float64"), IndexError),
        (pd.Series([NAN, NAN]), IndexError),
        (pd.Series([pd.NA], dtype="Int64"), IndexError),
        ([1, 2, 3], AttributeError),
    ],
)
def test_numeric_ranges_failures(data, error):
    with pytest.raises(error):
        util.get_numeric_ranges(data)


def random_clustered_series(rng, dtype):
    parts = []
    for _ in range(rng.integers(1, 7)):
        size = int(rng.choice([1, 2, 5, rng.integers(3, 250)]))
        center = int(rng.integers(-10**6, 10**6))
        spread = int(rng.choice([0, 3, 50, 5000]))
        parts.append(center + rng.integers(0, spread + 1, size))
    values = np.concatenate(parts)
    if dtype == "int64":
        values = values.astype(np.int64)
    else:
        values = np.round(values * float(rng.choice([1.0, 0.37, 1e-3])), 2)
        holes = rng.random(len(values)) < 0.05
        values = np.where(holes, np.nan, values)
    rng.shuffle(values)
    return pd.Series(values, index=rng.permutation(len(values)) + 7)


@pytest.mark.parametrize("buffer", [0, 0.1, 0.37, -0.1])
@pytest.mark.parametrize("dtype", ["int64", "float64"])
def test_numeric_ranges_match_reference(dtype, buffer):
    rng = np.random.default_rng(zlib.crc32(f"{dtype}/{buffer}".encode()))
    for round_ in range(40):
        series = random_clustered_series(rng, dtype)
        expected = numeric_ranges(series, buffer)
        result = util.get_numeric_ranges(series, buffer)
        assert result == expected, (round_, series.tolist())
        assert all(type(r["min"]) is type(e["min"]) for r, e in zip(result, expected))


# ---------------------------------------------------------------------------
# get_primitive_value
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("num", [10**20, -(10**40), 2.5, float("inf")])
def test_primitive_value_keeps_host_numbers(num):
    assert util.get_primitive_value(num) is num


@pytest.mark.parametrize(
    "num, expected",
    [
        (np.int64(7), 7),
        (np.int8(-3), -3),
        (np.uint64(2**64 - 1), 2**64 - 1),
        (np.float64(2.5), 2.5),
        (np.float32(0.5), 0.5),
        (np.bool_(True), True),
        (np.array([3]), 3),
        (np.array(4.5), 4.5),
    ],
)
def test_primitive_value_unwraps_numpy(num, expected):
    result = util.get_primitive_value(num)
    assert result == expected
    assert type(result) is type(expected)


class _Int(int):
    pass


@pytest.mark.parametrize("num", [True, "5", None, _Int(5)])
def test_primitive_value_needs_exact_host_type_or_item(num):
    with pytest.raises(AttributeError):
        util.get_primitive_value(num)


def test_primitive_value_of_longer_array_fails():
    with pytest.raises(ValueError):
        util.get_primitive_value(np.array([1, 2]))


# ---------------------------------------------------------------------------
# check_user_override
# ---------------------------------------------------------------------------


def single(features, **flags):
    return {"constraint_type": "single", "features": features, **flags}


def double(features, **flags):
    return {"constraint_type": "double", "features": features, **flags}


@pytest.mark.parametrize(
    "kind, columns, overrides, expected",
    [
        ("single_column", ["age"], [], (True, True)),
        ("single_column", ["age"], None, (True, True)),
        ("single_column", ["age"], [single(["AGE", "income"], learn_range_constraint=False)], (True, False)),
        ("single_column", ["age"], [single(["income"], learn_range_constraint=False)], (True, True)),
        (
            "single_column",
            ["age"],
            [{"constraint_type": "Single", "features": ["AGE", "income"], "learn_range_constraint": False}],
            (True, True),
        ),
        (
            "single_column",
            ["age"],
            [single(["age"], learn_distribution_constraint=False), single(["age"], learn_range_constraint=False)],
            (False, True),
        ),
        ("two_column", ["income", "age"], [double([["AGE", "INCOME"]], learn_distribution_constraint=False)],
         (False, True)),
        ("two_column", ["age", "city"], [double([["age"]], learn_range_constraint=False)], (True, False)),
        (
            "two_column",
            ["age", "income"],
            [double([["age", "city"], ["income", "city"]], learn_range_constraint=False)],
            (True, True),
        ),
        (
            "two_column",
            ["age", "income"],
            [
                double([["age", "income"]], learn_distribution_constraint=False),
                double([["income"]], learn_range_constraint=False),
            ],
            (True, False),
        ),
        ("two_column", ["age", "income"], [double([["age", "income", "city"]], learn_range_constraint=False)],
         (True, True)),
        ("two_column", ["age", "income"], [single(["age", "income"], learn_range_constraint=False)], (True, True)),
        ("SINGLE_COLUMN", ["age"], [single(["age"], learn_range_constraint=False)], (True, True)),
    ],
)
def test_user_override_worked_cases(kind, columns, overrides, expected):
    result = util.check_user_override(columns, kind, overrides)
    assert result == expected
    assert type(result) is tuple
    assert all(type(flag) is bool for flag in result)


@pytest.mark.parametrize(
    "kind, columns, overrides, expected",
    [
        # a later entry that does not match the pair changes nothing ...
        (
            "two_column",
            ["b", "a"],
            [
                double([["a"]], learn_distribution_constraint=False, learn_range_constraint=False),
                double([["x", "y"]], learn_range_constraint=True),
            ],
            (False, False),
        ),
        # ... while a later matching entry without flags puts both back to true
        (
            "two_column",
            ["b", "a"],
            [
                double([["a", "b"]], learn_distribution_constraint=False, learn_range_constraint=False),
                double([["B"]]),
            ],
            (True, True),
        ),
        # any kind text other than the exact single-column one, or none, means a pair
        (None, ["a", "b"], [double([["a", "b"]], learn_distribution_constraint=False)], (False, True)),
        ("two_column", ["a", "b"], [{"features": [["a", "b"]], "learn_range_constraint": False}], (True, True)),
        # entries of the other kind are not read further, even when malformed
        ("single_column", ["a"], [double(None), single(["a"], learn_range_constraint=False)], (True, False)),
        # upper-casing is full Unicode upper-casing
        ("single_column", ["straße"], [single(["STRASSE"], learn_range_constraint=False)], (True, False)),
        ("two_column", ["straße", "x"], [double([["STRASSE"]], learn_range_constraint=False)], (True, False)),
        # a name group given as text is read letter by letter
        ("two_column", ["a", "b"], [double(["a"], learn_range_constraint=False)], (True, False)),
        ("two_column", ["a", "b"], [double(["ab"], learn_range_constraint=False)], (True, False)),
        ("two_column", ["age", "b"], [double(["age"], learn_range_constraint=False)], (True, True)),
        # every listed column must be covered by a single entry
        ("single_column", ["a", "b"], [single(["a"], learn_range_constraint=False)], (True, True)),
        ("single_column", ["a", "b"], [single(["B", "A", "c"], learn_range_constraint=False)], (True, False)),
        # nothing to cover is always covered
        ("single_column", [], [single([], learn_distribution_constraint=False)], (False, True)),
        # the features may be any iterable
        ("single_column", ["a"], [single(("A",), learn_range_constraint=False)], (True, False)),
        ("two_column", ["a", "b"], [double((("B", "A"),), learn_range_constraint=False)], (True, False)),
    ],
)
def test_user_override_further_cases(kind, columns, overrides, expected):
    assert util.check_user_override(columns, kind, overrides) == expected


class _MappingLike:
    def __init__(self, **entries):
        self.entries = entries

    def get(self, key):
        return self.entries.get(key)


def test_user_override_entry_only_needs_get():
    entry = _MappingLike(constraint_type="single", features=["a"], learn_distribution_constraint=0)
    assert util.check_user_override(["A"], "single_column", [entry]) == (False, True)


@pytest.mark.parametrize(
    "flag, expected",
    [
        (True, True),
        (1, True),
        (1.0, True),
        (np.True_, True),
        (None, True),
        (False, False),
        (0, False),
        (np.False_, False),
        (2, False),
        ("", False),
        ("true", False),
        ("True", False),
        ("false", False),
    ],
)
@pytest.mark.parametrize("kind", ["single_column", "two_column"])
def test_user_override_flag_values(kind, flag, expected):
    entry = single(["a", "b"]) if kind == "single_column" else double([["a", "b"]])
    entry["learn_range_constraint"] = flag
    entry["learn_distribution_constraint"] = flag
    result = util.check_user_override(["a", "b"] if kind == "two_column" else ["a"], kind, [entry])
    assert result == (expected, expected)
    assert type(result[0]) is bool and type(result[1]) is bool


def test_user_override_does_not_touch_its_arguments():
    columns = ["income", "Age"]
    overrides = [
        double([["age", "income"]], learn_distribution_constraint=False),
        single(["age"]),
    ]
    snapshot = [dict(o) for o in overrides]
    util.check_user_override(columns, "two_column", overrides)
    assert columns == ["income", "Age"]
    assert overrides == snapshot
    assert overrides[0]["features"] == [["age", "income"]]


class _List(list):
    pass


class _Str(str):
    pass


@pytest.mark.parametrize(
    "args, param, expected, got",
    [
        ((("a",), "single_column", []), "column_names", "list", "tuple"),
        ((_List(["a"]), "single_column", []), "column_names", "list", "_List"),
        ((["a"], ConstraintKind.SINGLE_COLUMN, []), "constraint_kind", "str", "ConstraintKind"),
        ((["a"], _Str("single_column"), []), "constraint_kind", "str", "_Str"),
        ((["a"], "single_column", ()), "user_overrides", "list", "tuple"),
        ((["a"], "single_column", {}), "user_overrides", "list", "dict"),
        # the first failing parameter is the one reported
        ((("a",), 5, ()), "column_names", "list", "tuple"),
        ((["a"], 5, ()), "constraint_kind", "str", "int"),
    ],
)
def test_user_override_argument_types(args, param, expected, got):
    with pytest.raises(TypeError, match=type_error_message(param, expected, got)):
        util.check_user_override(*args)


def test_user_override_member_value_is_accepted():
    overrides = [single(["a"], learn_range_constraint=False)]
    assert util.check_user_override(["a"], ConstraintKind.SINGLE_COLUMN.value, overrides) == (True, False)


@pytest.mark.parametrize("overrides", [[], None])
def test_user_override_without_overrides_looks_at_nothing_else(overrides):
    assert util.check_user_override(None, None, overrides) == (True, True)


@pytest.mark.parametrize(
    "columns, kind, overrides, error, message",
    [
        (None, "single_column", [single(["a"])], TypeError, "'NoneType' object is not iterable"),
        (["a"], "single_column", [single(None)], TypeError, "'NoneType' object is not iterable"),
        (["a", "b"], "two_column", [double(None)], TypeError, "'NoneType' object is not iterable"),
        (["a", "b"], "two_column", [double([5])], TypeError, None),
        (["a"], "single_column", [single([5])], AttributeError, None),
        ([5], "single_column", [single(["a"])], AttributeError, None),
        (["a"], "single_column", [["single", ["a"]]], AttributeError, None),
    ],
)
def test_user_override_malformed_input_errors(columns, kind, overrides, error, message):
    with pytest.raises(error) as info:
        util.check_user_override(columns, kind, overrides)
    if message is not None:
        assert str(info.value) == message

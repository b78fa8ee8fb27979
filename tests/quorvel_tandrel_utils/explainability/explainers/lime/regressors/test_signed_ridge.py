import cvxpy as cp
import numpy as np
import pytest

from quorvel_tandrel_utils.explainability.explainers.lime.regressors.signed_ridge import (
    PositiveCoefficientsRegressor,
)

NO_SOLUTION = "Unable to find an optimal solution for local ridge model using CVXPY."


def ridge(X, y, alpha=1.0):
    """Closed form of min ||X q + b - y||^2 + alpha ||q||^2 with a free intercept b."""
    n, k = X.shape
    A = np.vstack([np.hstack([X, np.ones((n, 1))]),
                   np.hstack([np.sqrt(alpha) * np.eye(k), np.zeros((k, 1))])])
    solution = np.linalg.lstsq(A, np.concatenate([y, np.zeros(k)]), rcond=None)[0]
    return solution[:k], solution[k]


@pytest.fixture
def data():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(60, 3))
    y = X @ np.array([0.5, -2.0, -1.0]) + 0.7 + rng.normal(scale=0.05, size=60)
    return X, y


def test_new_instance_and_the_inert_operations(data):
    X, y = data
    reg = PositiveCoefficientsRegressor()
    assert (reg.coef_, reg.intercept_, reg.score_, reg.use_constraint) == ([], None, None, True)
    assert PositiveCoefficientsRegressor(False).use_constraint is False
    assert reg.score(X, y) is None and reg.predict(X) is None
    assert reg.fit(X, y) is None
    coef = reg.coef_.copy()
    assert reg.score(X, y, np.ones(60)) is None and reg.predict(X) is None
    np.testing.assert_array_equal(reg.coef_, coef)
    assert reg.score_ is None
    assert "Ensures that positive LIME coefficients >= negative LIME coefficients." in reg.__doc__


def test_unconstrained_fit_is_ridge_with_a_free_intercept(data):
    X, y = data
    reg = PositiveCoefficientsRegressor(use_constraint=False)
    reg.fit(X, y)
    coef, intercept = ridge(X, y)
    assert reg.coef_.shape == (3,)
    np.testing.assert_allclose(reg.coef_, coef, atol=1e-4)
    assert reg.intercept_ == pytest.approx(intercept, abs=1e-4)
    assert isinstance(reg.intercept_, float)


def test_constraint_holds_the_negative_mass_to_the_positive(data):
    X, y = data
    assert ridge(X, y)[0].sum() < 0  # the unconstrained optimum leans negative
    reg = PositiveCoefficientsRegressor()
    reg.fit(X, y)
    assert reg.coef_.sum() == pytest.approx(0.0, abs=1e-5)
    # Switching the field off between fits drops the constraint for the next fit.
    reg.use_constraint = False
    reg.fit(X, y)
    assert reg.coef_.sum() < -1


@pytest.mark.parametrize("weights", [np.ones(60), np.float64(1.0)])
def test_unit_weights_change_nothing(data, weights):
    X, y = data
    plain, weighted = PositiveCoefficientsRegressor(False), PositiveCoefficientsRegressor(False)
    plain.fit(X, y)
    weighted.fit(X, y, sample_weight=weights)
    np.testing.assert_allclose(weighted.coef_, plain.coef_, atol=1e-5)
    assert weighted.intercept_ == pytest.approx(plain.intercept_, abs=1e-5)


def test_one_weight_for_all_rows_scales_the_penalty_and_not_the_intercept(data):
    X, y = data
    reg = PositiveCoefficientsRegressor(False)
    reg.fit(X, y, sample_weight=np.asarray(4.0))
    coef, intercept = ridge(X, y, alpha=1 / 4.0)
    np.testing.assert_allclose(reg.coef_, coef, atol=1e-4)
    assert reg.intercept_ == pytest.approx(2.0 * intercept, abs=1e-4)


def test_row_weights_scale_rows_and_targets_but_not_the_intercept(data):
    X, y = data
    w = np.linspace(0.5, 3.0, 60)
    reg = PositiveCoefficientsRegressor(False)
    Xs, ys = reg._rescale_data(X, y, w)
    np.testing.assert_allclose(Xs, X * np.sqrt(w)[:, None])
    np.testing.assert_allclose(ys, y * np.sqrt(w))
    reg.fit(X, y, sample_weight=w)
    coef, intercept = ridge(Xs, ys)
    np.testing.assert_allclose(reg.coef_, coef, atol=1e-4)
    assert reg.intercept_ == pytest.approx(intercept, abs=1e-4)


def test_each_fit_reseeds_the_global_generator_and_repeats(data):
    X, y = data
    np.random.seed(10)
    expected = np.random.rand()
    reg = PositiveCoefficientsRegressor()
    np.random.seed(0)
    reg.fit(X, y)
    assert np.random.rand() == expected
    first = reg.coef_.copy(), reg.intercept_
    reg.fit(X, y)
    np.testing.assert_allclose(reg.coef_, first[0], atol=1e-7)
    assert reg.intercept_ == pytest.approx(first[1], abs=1e-7)


class Unbounded(PositiveCoefficientsRegressor):
    # A replaced step changes the problem that the base's fit solves.
    def objective_fn(self, X, y, positive_coeff, negative_coeff, intercept, alpha=1):
        return -cp.sum(positive_coeff) + cp.sum(intercept)


@pytest.mark.filterwarnings("ignore:Solution may be inaccurate")
def test_a_solve_without_optimum_fails_and_keeps_the_last_fit(data):
    X, y = data
    with pytest.raises(Exception) as failure:
        Unbounded().fit(X, y)
    # CVXPY ends an unbounded problem with an infinite value, not with none.
    assert type(failure.value) is Exception and str(failure.value) == NO_SOLUTION

    reg = PositiveCoefficientsRegressor(False)
    reg.fit(X, y)
    coef, intercept = reg.coef_, reg.intercept_
    reg.loss_fn = lambda X, y, p, n, b: -cp.sum(p) + cp.sum(b)
    with pytest.raises(Exception, match="^Unable to find an optimal solution"):
        reg.fit(X, y)
    assert reg.coef_ is coef and reg.intercept_ == intercept


def test_library_errors_pass_through():
    with pytest.raises((ValueError, IndexError)):
        PositiveCoefficientsRegressor().fit(np.ones(4), np.ones(4))

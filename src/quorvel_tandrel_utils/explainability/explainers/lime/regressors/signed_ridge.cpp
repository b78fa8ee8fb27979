// The local model LIME fits when a classification explanation is dominated by negative weights: a
// ridge regressor with an unpenalised intercept, stated as a convex problem and solved by CVXPY,
// whose positive coefficients may be held to at least the mass of its negative ones.
#include <initializer_list>
#include <tuple>

#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

using pybridge::global;

// Set as the class docstring below.
constexpr const char* kDoc =
    "Custom Regressor to be passed to LIME as local model. Ensures that positive LIME "
    "coefficients >= negative LIME coefficients.\n\n"
    "This implements a Ridge Regressor in CVXPY. [LIME's default local model is Ridge Regressor "
    "from scikit learn.]";

// Raised by `fit` when the solver ends without an optimum. Inside a classification rerun, this
// only sends the explainer back to its first explanation.
constexpr const char* kNoSolution =
    "Unable to find an optimal solution for local ridge model using CVXPY.";

// Every fit reseeds the host's global generator, as LIME's own local model leaves it seeded.
constexpr int kRandomState = 10;

// Three-argument power with a none modulus is `base ** exponent`, so on a CVXPY expression it
// builds a new expression rather than a number.
py::object power(const py::object& base, int exponent) {
  PyObject* result = PyNumber_Power(base.ptr(), py::int_(exponent).ptr(), Py_None);
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Builds the squared Euclidean norm of `vector` as a CVXPY expression.
py::object squared_norm(const py::object& vector) {
  return power(global("cp").attr("pnorm")(vector, py::arg("p") = 2), 2);
}

// `coef_` is an empty list and `intercept_` none until `fit` succeeds.
void init(py::object self, py::object use_constraint) {
  self.attr("coef_") = py::list();
  self.attr("intercept_") = py::none();
  self.attr("score_") = py::none();
  self.attr("use_constraint") = use_constraint;
}

// Row i of X and target i are scaled by the square root of weight i.
py::tuple rescale_data(py::object /*self*/, py::object X, py::object y, py::object sample_weight) {
  // A scalar weight is spread over every row. Example: weight 4 scales each row and target by 2,
  // so each squared residual counts four times.
  py::object np = global("np");
  py::object n_samples = X.attr("shape")[py::int_(0)];
  py::object weights = np.attr("asarray")(sample_weight);
  if (weights.attr("ndim").cast<int>() == 0) {
    weights = np.attr("full")(n_samples, weights, py::arg("dtype") = weights.attr("dtype"));
  }
  weights = np.attr("sqrt")(weights);
  // The square roots sit on the main diagonal (offset 0), so the product scales row i alone.
  py::object sw_matrix = global("sparse").attr("dia_matrix")(
      py::make_tuple(weights, 0), py::arg("shape") = py::make_tuple(n_samples, n_samples));
  py::object dot = global("safe_sparse_dot");
  return py::make_tuple(dot(sw_matrix, X), dot(sw_matrix, y));
}

// The intercept joins each residual unscaled by the row's weight.
py::object loss_fn(py::object /*self*/, py::object X, py::object y, py::object positive_coeff,
                   py::object negative_coeff, py::object intercept) {
  // Example: X = [[1]], coefficients 2 − 0, y = 3 and intercept 1 give the residual 1·2 − 3 + 1 =
  // 0.
  py::object residual =
      global("cp").attr("matmul")(X, positive_coeff - negative_coeff) - y + intercept;
  return squared_norm(residual);
}

// Only the coefficients are penalised; the intercept stays free.
py::object regularizer(py::object /*self*/, py::object positive_coeff, py::object negative_coeff) {
  return squared_norm(positive_coeff - negative_coeff);
}

// `fit` passes no `alpha`, so the default 1 weighs the penalty equally with the loss.
py::object objective_fn(py::object self, py::object X, py::object y, py::object positive_coeff,
                        py::object negative_coeff, py::object intercept, py::object alpha) {
  return self.attr("loss_fn")(X, y, positive_coeff, negative_coeff, intercept) +
         alpha * self.attr("regularizer")(positive_coeff, negative_coeff);
}

// Success needs an optimal or optimal-inaccurate status, a problem value and a value for each
// listed variable.
bool solved(const py::object& cp, const py::object& problem,
            std::initializer_list<const py::object*> variables) {
  py::object status = problem.attr("status");
  if (!pybridge::equals(status, cp.attr("OPTIMAL")) &&
      !pybridge::equals(status, cp.attr("OPTIMAL_INACCURATE"))) {
    return false;
  }
  if (problem.attr("value").is_none()) return false;
  for (const py::object* variable : variables)
    if (variable->attr("value").is_none()) return false;
  return true;
}

void fit(py::object self, py::object X, py::object y, py::object sample_weight) {
  if (!sample_weight.is_none()) {
    std::tie(X, y) = pybridge::unpack_two(self.attr("_rescale_data")(X, y, sample_weight));
  }
  py::object np = global("np");
  np.attr("random").attr("seed")(kRandomState);

  py::object cp = global("cp");
  py::object n_features = X.attr("shape")[py::int_(1)];
  // Each coefficient is split into two non-negative parts whose difference is the coefficient; the
  // constraint below compares the sums of the two parts.
  py::object positive_coeff = cp.attr("Variable")(n_features, py::arg("nonneg") = true);
  py::object negative_coeff = cp.attr("Variable")(n_features, py::arg("nonneg") = true);
  py::object intercept = cp.attr("Variable")(1);
  py::object objective = cp.attr("Minimize")(
      self.attr("objective_fn")(X, y, positive_coeff, negative_coeff, intercept));
  py::object problem;
  if (pybridge::truthy(self.attr("use_constraint"))) {
    py::list constraints;
    constraints.append(
        pybridge::compare(cp.attr("sum")(positive_coeff), cp.attr("sum")(negative_coeff), Py_GE));
    problem = cp.attr("Problem")(objective, constraints);
  } else {
    problem = cp.attr("Problem")(objective);
  }
  // The solve uses CVXPY's default solver choice.
  problem.attr("solve")();
  // An infeasible or unbounded end reports an infinite value rather than none; only an optimum
  // gives coefficients.
  if (!solved(cp, problem, {&positive_coeff, &negative_coeff, &intercept})) {
    pybridge::raise(PyExc_Exception, kNoSolution);
  }
  // `coef_` has one entry per column of `X`; `intercept_` is the scalar taken from the one-element
  // variable.
  py::object coef = positive_coeff.attr("value") - negative_coeff.attr("value");
  py::object fitted_intercept = intercept.attr("value")[py::int_(0)];
  self.attr("coef_") = coef;
  self.attr("intercept_") = fitted_intercept;
}

}  // namespace

// The imports become module globals, which is where `global` finds `np`, `sparse`,
// `safe_sparse_dot` and `cp`.
PYBRIDGE_MODULE(signed_ridge, m) {
  m.attr("np") = py::module_::import("numpy");
  m.attr("sparse") = py::module_::import("scipy.sparse");
  pybridge::bind_from(m, "sklearn.utils.extmath", "safe_sparse_dot");
  m.attr("cp") = py::module_::import("cvxpy");

  // The constraint is on by default, and that is how `get_classification_explanation` builds the
  // regressor.
  pybridge::ClassBuilder(m, "PositiveCoefficientsRegressor")
      .attr("__doc__", py::str(kDoc))
      .def("__init__", &init, py::arg("use_constraint") = true)
      .def("fit", &fit, py::arg("X"), py::arg("y"), py::arg("sample_weight") = py::none())
      .def(
          "score", [](py::object, py::object, py::object, py::object) {}, py::arg("X"),
          py::arg("y"), py::arg("sample_weight") = py::none())
      .def(
          "predict", [](py::object, py::object) {}, py::arg("X"))
      .def("_rescale_data", &rescale_data, py::arg("X"), py::arg("y"), py::arg("sample_weight"))
      .def("loss_fn", &loss_fn, py::arg("X"), py::arg("y"), py::arg("positive_coeff"),
           py::arg("negative_coeff"), py::arg("intercept"))
      .def("regularizer", &regularizer, py::arg("positive_coeff"), py::arg("negative_coeff"))
      .def("objective_fn", &objective_fn, py::arg("X"), py::arg("y"), py::arg("positive_coeff"),
           py::arg("negative_coeff"), py::arg("intercept"), py::arg("alpha") = 1)
      .finish();
}

// One scored row to explain: its feature values in the order LIME knows the features, the model's
// prediction and, for a classification, the class probabilities with the label to explain.
#include <cmath>
#include <string>
#include <vector>

#include "common/modules.hpp"
#include "kvcore/peaks.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

using pybridge::global;

// LIME samples around the row's values; a missing one would spread NaN through the samples and
// the local fit, so the row is refused here with the feature named.
py::array_t<double> feature_row(const py::object& config, const py::object& record) {
  py::list columns(config.attr("feature_columns"));
  py::array_t<double> row(static_cast<py::ssize_t>(columns.size()));
  double* values = row.mutable_data();
  py::ssize_t i = 0;
  for (py::handle column : columns) {
    py::object value = record[column];
    if (value.is_none()) {
      pybridge::raise(PyExc_ValueError,
                      pybridge::format("The value of the feature {!r} is missing.", column)
                          .cast<std::string>());
    }
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      pybridge::raise(
          PyExc_ValueError,
          pybridge::format("The value {!r} of the feature {!r} is not a number.", value, column)
              .cast<std::string>());
    }
    if (std::isnan(number)) {
      pybridge::raise(PyExc_ValueError,
                      pybridge::format("The value of the feature {!r} is missing.", column)
                          .cast<std::string>());
    }
    values[i++] = number;
  }
  return row;
}

void init(py::object self, py::object config, py::object record) {
  self.attr("row") = feature_row(config, record);
  self.attr("prediction") = record[config.attr("prediction_column")];
  py::list labels;
  if (config.attr("problem_type").is(global("ProblemType").attr("REGRESSION"))) {
    self.attr("probabilities") = py::none();
    self.attr("probability") = py::none();
  } else {
    py::object probabilities = record[config.attr("probability_column")];
    std::vector<double> values;
    pybridge::read_doubles(probabilities, values);
    if (values.empty()) {
      pybridge::raise(PyExc_ValueError, "The probability vector of the row is empty.");
    }
    // The model predicted the class of the largest probability: that class is explained.
    const kvcore::Peak peak = kvcore::peak(values.data(), values.size());
    self.attr("probabilities") = probabilities;
    self.attr("probability") = values[peak.position];
    labels.append(peak.position);
  }
  self.attr("labels") = labels;
}

// A new list on every call: the caller may keep or change it.
py::object get_labels(py::object self) { return self.attr("labels").attr("copy")(); }

}  // namespace

PYBRIDGE_MODULE(transaction, m) {
  pybridge::bind_from(m, explanation::kConstants, "ProblemType");

  pybridge::ClassBuilder(m, "Transaction")
      .def("__init__", &init, py::arg("config"), py::arg("record"))
      .def("get_labels", &get_labels)
      .finish();
}

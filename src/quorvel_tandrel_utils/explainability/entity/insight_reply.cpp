// The answer of an explanation request for one row: its predictions with the weighted features
// that explain the first one, or the error that stopped the row, and the schema that turns either
// into plain values ready for a JSON writer.
#include "common/modules.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

using pybridge::global;

void prediction_init(py::object self, py::object value, py::object explanation_features,
                     py::object probability) {
  // explanation_features and probability are stored as given. dump passes them through plain, so
  // numpy values are accepted here.
  self.attr("value") = value;
  self.attr("explanation_features") = explanation_features;
  self.attr("probability") = probability;
}

void explanation_init(py::object self, py::object predictions, py::object error) {
  self.attr("predictions") = predictions;
  self.attr("error") = error;
}

void error_init(py::object self, py::object code, py::object message, py::object target,
                pybridge::FreshList vals) {
  self.attr("code") = code;
  self.attr("message") = message;
  self.attr("target") = target;
  self.attr("vals") = vals;
}

void target_init(py::object self, py::object type, py::object name) {
  self.attr("type") = type;
  self.attr("name") = name;
}

// Model outputs arrive as numpy scalars and arrays; a JSON writer takes only the host's own.
py::object plain(py::handle value) {
  py::object np = global("np");
  if (py::isinstance(value, np.attr("generic")) || py::isinstance(value, np.attr("ndarray"))) {
    return value.attr("tolist")();
  }
  if (py::isinstance<py::dict>(value)) {
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(value))
      out[plain(item.first)] = plain(item.second);
    return out;
  }
  if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    py::list out;
    for (py::handle item : value) out.append(plain(item));
    return out;
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::dict dump_error(const py::object& error) {
  py::dict out;
  out["code"] = plain(error.attr("code"));
  out["message"] = plain(error.attr("message"));
  py::object target = error.attr("target");
  // A missing target is written as None rather than left out, so every error document has the same
  // four keys.
  if (target.is_none()) {
    out["target"] = py::none();
  } else {
    py::dict target_out;
    target_out["type"] = plain(target.attr("type"));
    target_out["name"] = plain(target.attr("name"));
    out["target"] = target_out;
  }
  out["vals"] = plain(error.attr("vals"));
  return out;
}

py::dict dump(py::object /*self*/, py::object explanation) {
  py::dict out;
  py::object error = explanation.attr("error");
  // An error takes precedence: when one is set, no predictions are written, even if some are
  // present. Without an error the output always has a predictions list, which is empty when
  // predictions is None.
  if (!error.is_none()) {
    out["error"] = dump_error(error);
    return out;
  }
  py::list predictions;
  py::object given = explanation.attr("predictions");
  if (!given.is_none()) {
    for (py::handle prediction : given) {
      py::dict entry;
      entry["value"] = plain(prediction.attr("value"));
      entry["probability"] = plain(prediction.attr("probability"));
      entry["explanation_features"] = plain(prediction.attr("explanation_features"));
      predictions.append(entry);
    }
  }
  out["predictions"] = predictions;
  return out;
}

}  // namespace

PYBRIDGE_MODULE(insight_reply, m) {
  // plain looks numpy up as a module global, so this import must come before any dump.
  m.attr("np") = py::module_::import("numpy");

  pybridge::ClassBuilder(m, "Prediction")
      .def("__init__", &prediction_init, py::arg("value"),
           py::arg("explanation_features") = py::none(), py::arg("probability") = py::none())
      .finish();
  pybridge::ClassBuilder(m, "ErrorTarget")
      .def("__init__", &target_init, py::arg("type"), py::arg("name"))
      .finish();
  pybridge::ClassBuilder(m, "Error")
      .def("__init__", &error_init, py::arg("code"), py::arg("message"),
           py::arg("target") = py::none(), py::arg("vals") = pybridge::fresh_list())
      .finish();
  pybridge::ClassBuilder(m, "LimeExplanation")
      .def("__init__", &explanation_init, py::arg("predictions") = py::none(),
           py::arg("error") = py::none())
      .finish();
  // The schema holds no state: dump ignores self and reads only the explanation passed in.
  pybridge::ClassBuilder(m, "LimeExplanationSchema")
      .def("dump", &dump, py::arg("explanation"))
      .finish();
}

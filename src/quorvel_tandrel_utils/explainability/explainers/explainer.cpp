// The entry point of local explanation: built with a request's configuration, it keeps the
// explainers that apply to it and runs each of them on the rows handed to `explain`.
#include "common/modules.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

using pybridge::global;

void init(py::object self, py::object insight_settings) {
  self.attr("insight_settings") = insight_settings;
  self.attr("explainers") = self.attr("_Explainer__get_explainers")();
}

// Every candidate is built, then only those that apply are kept, in the candidates' order.
py::list get_explainers(py::object self) {
  py::list supported_explainers;
  supported_explainers.append(global("LimeTabularExplainer")(self.attr("insight_settings")));
  py::list kept;
  for (py::handle candidate : supported_explainers) {
    if (pybridge::truthy(candidate.attr("is_valid")())) kept.append(candidate);
  }
  return kept;
}

py::list explain(py::object self, py::object data_rows, py::object scoring_response) {
  py::list explanations;
  for (py::handle explainer : self.attr("explainers")) {
    explanations.append(explainer.attr("explain")(data_rows, scoring_response));
  }
  return explanations;
}

}  // namespace

PYBRIDGE_MODULE(explainer, m) {
  pybridge::bind_from(m, explanation::kLocalSurrogate, "LimeTabularExplainer");
  pybridge::bind_from(m, explanation::kInsightSettings, "ExplainConfig");

  pybridge::ClassBuilder(m, "Explainer")
      .def("__init__", &init, py::arg("insight_settings"))
      .def("explain", &explain, py::arg("data_rows"), py::arg("scoring_response"))
      .def("_Explainer__get_explainers", &get_explainers)
      .finish();
}

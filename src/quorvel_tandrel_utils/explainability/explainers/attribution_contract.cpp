// The common base of the explainers: it keeps the explanation configuration and fixes the order
// of a run, first `initialize`, then `explain_data`. The steps in between are marked abstract but
// not enforced, so the base and a subclass that leaves them can still be built and run.
#include "common/modules.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

void init(py::object self, py::object insight_settings) { self.attr("config") = insight_settings; }

py::object nothing(py::object /*self*/) { return py::none(); }

py::object explain_nothing(py::object /*self*/, py::object /*data_rows*/,
                           py::object /*scoring_response*/) {
  return py::none();
}

// Both steps are looked up on the object, so a subclass's own replace the base's.
py::object explain(py::object self, py::object data_rows, py::object scoring_response) {
  self.attr("initialize")();
  return self.attr("explain_data")(py::arg("data_rows") = data_rows,
                                   py::arg("scoring_response") = scoring_response);
}

}  // namespace

PYBRIDGE_MODULE(attribution_contract, m) {
  pybridge::bind_from(m, explanation::kInsightSettings, "ExplainConfig");

  pybridge::ClassBuilder(m, "BaseExplainer")
      .def("__init__", &init, py::arg("insight_settings"))
      .def_abstract("is_supported", &nothing)
      .def_abstract("validate", &nothing)
      .def_abstract("initialize", &nothing)
      .def_abstract("explain_data", &explain_nothing, py::arg("data_rows"),
                    py::arg("scoring_response"))
      .def("explain", &explain, py::arg("data_rows"), py::arg("scoring_response"))
      .finish();
}

// The base of the service path's data constraints: the identity and learnt fields every kind
// holds, the shared loader of a constraint record, and the violation information a check returns.
#include "common/modules.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

using pybridge::global;

void init(py::object self, py::object name, py::object kind) {
  self.attr("name") = name;
  self.attr("id") = py::none();
  self.attr("kind") = kind;
  self.attr("columns") = py::list();
  self.attr("content") = py::dict();
  self.attr("constraint_learned") = false;
}

// Distinct for every constraint name and column list, and stable across runs, so that a result
// column keeps its meaning from one learning to the next.
void generate_id(py::object self) {
  py::object columns = global("json").attr("dumps")(self.attr("columns"));
  self.attr("id") = pybridge::format("{}:{}", self.attr("name").attr("value"), columns);
}

py::object not_implemented(py::object /*self*/) { pybridge::raise_bare(PyExc_NotImplementedError); }

py::object not_implemented_learn(py::object /*self*/, py::args, py::kwargs) {
  pybridge::raise_bare(PyExc_NotImplementedError);
}

py::object not_implemented_check(py::object /*self*/, py::object /*payload*/,
                                 py::object /*result_df*/) {
  pybridge::raise_bare(PyExc_NotImplementedError);
}

// Keeps the record's own list and dictionary. The name and kind stay the members the kind's
// constructor set; a stored record is a learnt constraint.
void from_json(py::object self, py::object json_obj) {
  py::object get = json_obj.attr("get");
  self.attr("id") = get("id");
  self.attr("columns") = get("columns");
  self.attr("content") = get("content");
  self.attr("constraint_learned") = true;
}

// {"code": message code, "parameters": a new list of the parameters}; the list is the info's own,
// so a caller that edits it cannot reach into the constraint's fields.
py::dict get_violation_info(py::object /*self*/, py::object code, py::object params) {
  py::dict info;
  info["code"] = code;
  info["parameters"] = pybridge::builtin("list")(params);
  return info;
}

}  // namespace

PYBRIDGE_MODULE(rule_base, m) {
  m.attr("json") = py::module_::import("json");
  pybridge::bind_from(m, service::kConstants, {"ConstraintKind", "ConstraintName"});

  pybridge::ClassBuilder(m, "DataConstraint")
      .def("__init__", &init, py::arg("name") = py::none(), py::arg("kind") = py::none())
      .def("generate_id", &generate_id)
      .def_abstract("learn_constraints", &not_implemented_learn)
      .def_abstract("_check_violations", &not_implemented_check, py::arg("payload"),
                    py::arg("result_df"))
      .def_abstract("to_json", &not_implemented)
      .def("from_json", &from_json, py::arg("json_obj"))
      .def("get_violation_info", &get_violation_info, py::arg("code"), py::arg("params"))
      .finish();
}

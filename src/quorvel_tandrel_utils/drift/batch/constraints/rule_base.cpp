// The base of every batch data constraint: common fields, id generation, the per-constraint
// violation check on a result frame and the shared loader of the constraint record.
#include "common/batch_kinds.hpp"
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

void generate_id(py::object self) {
  self.attr("id") = global("get_constraint_id")(py::arg("constraint_name") = self.attr("name"),
                                                py::arg("columns") = self.attr("columns"));
}

py::object not_implemented(py::object /*self*/) { pybridge::raise_bare(PyExc_NotImplementedError); }

py::object not_implemented_check(py::object /*self*/, py::object /*payload*/,
                                 py::object /*result_df*/) {
  pybridge::raise_bare(PyExc_NotImplementedError);
}

py::object preprocess(py::object self, py::object payload) {
  return payload.attr("dropna")(py::arg("subset") = self.attr("columns"));
}

// A kind reads its columns as Series; a payload holding two columns of one name would hand it a
// frame instead.
void check_unique_columns(const py::object& self, const py::object& payload) {
  py::object labels = payload.attr("columns");
  if (pybridge::truthy(labels.attr("is_unique"))) return;
  py::object declared = self.attr("columns");
  if (!PyList_CheckExact(declared.ptr())) return;
  py::object duplicated = labels[labels.attr("duplicated")()];
  for (py::handle column : declared) {
    if (pybridge::truthy(duplicated.attr("__contains__")(column))) {
      pybridge::raise(PyExc_ValueError,
                      pybridge::format("The payload holds more than one column named {!r}; the "
                                       "constraint {} needs exactly one.",
                                       column, self.attr("id"))
                          .cast<std::string>());
    }
  }
}

// The package's own kinds, with nothing replaced, check the payload itself by their job, which
// drops no row from a copy: on a wide payload the drop step's copy of every column per constraint
// costs far more than the check (benchmarks/bench_shared_payload.py). Every other constraint gets
// the drop step's copy and its own step.
void check_violations(py::object self, py::object payload, py::object result_df) {
  check_unique_columns(self, payload);
  if (!common::check_by_job(self, payload, result_df)) {
    // Reached under the base's own (mangled) name, as a private method of the base is.
    py::object payload_df = self.attr("_DataConstraint__preprocess")(payload);
    if (py::len(payload_df) > 0) self.attr("_check_violations")(payload_df, result_df);
  }
  py::object id = self.attr("id");
  py::object as_int = result_df[id].attr("astype")(pybridge::builtin("int"));
  result_df[id] = as_int;
}

// Holds the record's own list and dictionary; validates nothing. `id` is replaced before the kind
// is looked up, so an unknown kind leaves only `id` changed.
void from_json(py::object self, py::object json_obj) {
  py::object get = json_obj.attr("get");
  self.attr("id") = get("id");
  self.attr("kind") = global("ConstraintKind")(get("kind"));
  self.attr("columns") = get("columns");
  self.attr("content") = get("content");
  self.attr("constraint_learned") = true;
}

}  // namespace

PYBRIDGE_MODULE(rule_base, m) {
  pybridge::bind_from(m, "abc", "abstractmethod");
  pybridge::bind_from(m, batch::kRuleToolkit, "get_constraint_id");
  m.attr("pd") = py::module_::import("pandas");
  pybridge::bind_from(m, batch::kConstants, {"ConstraintKind", "ConstraintName"});

  pybridge::ClassBuilder builder(m, "DataConstraint");
  builder.def("__init__", &init, py::arg("name") = py::none(), py::arg("kind") = py::none())
      .def("generate_id", &generate_id)
      .def_abstract("learn_constraints", &not_implemented)
      .def("_DataConstraint__preprocess", &preprocess, py::arg("payload"))
      .def_abstract("_check_violations", &not_implemented_check, py::arg("payload"),
                    py::arg("result_df"))
      .def("check_violations", &check_violations, py::arg("payload"), py::arg("result_df"))
      .def_abstract("to_json", &not_implemented)
      .def_abstract("from_json", &from_json, py::arg("json_obj"))
      .finish();
}

// The base of every batch data constraint: common fields, id generation, the per-constraint
// violation check on a result frame and the shared loader of the constraint record.
#include "common/modules.hpp"
#include "pybridge/columns.hpp"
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

// An object column holding only exact str values has no missing value; telling that takes one
// type test per value, where pandas' null test inspects every value in Python terms.
bool only_texts(const py::object& series) {
  auto values = pybridge::view_column<PyObject*>(series);
  if (!values) return false;
  for (PyObject* item : values->span) {
    if (!PyUnicode_CheckExact(item)) return false;
  }
  return true;
}

enum class Gaps { kUnknown, kNone, kSome };

// Whether payload rows lack a value in the constraint's columns. Any doubt (a missing or repeated
// column, an unhashable name) answers kUnknown, and the drop step itself then runs and reports
// what is wrong.
Gaps gaps_in_columns(const py::object& self, const py::object& payload) {
  try {
    // Only a list names the columns as the drop step reads them (a text would be split into
    // letters here).
    py::object declared = self.attr("columns");
    if (!PyList_CheckExact(declared.ptr())) return Gaps::kUnknown;
    py::object series_type = global("pd").attr("Series");
    py::object labels = payload.attr("columns");
    py::list columns(declared);
    if (py::len(py::set(columns)) != columns.size()) return Gaps::kUnknown;
    Gaps gaps = Gaps::kNone;
    for (py::handle column : columns) {
      if (!pybridge::truthy(labels.attr("__contains__")(column))) return Gaps::kUnknown;
      py::object values = payload[column];
      if (!py::isinstance(values, series_type)) return Gaps::kUnknown;
      if (!only_texts(values) && pybridge::truthy(values.attr("hasnans"))) gaps = Gaps::kSome;
    }
    return gaps;
  } catch (py::error_already_set&) {
    return Gaps::kUnknown;
  }
}

// The shared-payload rule: a kind whose check is this package's own C++ function and whose drop
// step is the base's gets the payload itself when its listed columns lack no value (and only those
// columns when rows are dropped), because those checks only read their columns and write nothing
// but the result frame; every other kind, and any doubt, gets the drop step's copy. On a wide
// payload the copy of every column per constraint costs far more than the check
// (benchmarks/bench_shared_payload.py).
bool may_share_payload(const py::object& self, const py::object& own_preprocess) {
  py::object cls = py::type::of(self);
  py::object instance = py::getattr(self, "__dict__", py::none());
  if (!PyDict_Check(instance.ptr())) return false;
  py::dict own = py::reinterpret_borrow<py::dict>(instance);
  if (own.contains("_check_violations") || own.contains("_DataConstraint__preprocess")) {
    return false;
  }
  return PyCFunction_Check(py::getattr(cls, "_check_violations").ptr()) &&
         py::getattr(cls, "_DataConstraint__preprocess").is(own_preprocess);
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

void check_violations(py::object self, py::object payload, py::object result_df,
                      const py::object& own_preprocess) {
  check_unique_columns(self, payload);
  // Reached under the base's own (mangled) name, as a private method of the base is.
  const Gaps gaps =
      may_share_payload(self, own_preprocess) ? gaps_in_columns(self, payload) : Gaps::kUnknown;
  py::object payload_df;
  if (gaps == Gaps::kNone) {
    payload_df = payload;
  } else if (gaps == Gaps::kSome) {
    payload_df = payload[py::list(self.attr("columns"))].attr("dropna")();
  } else {
    payload_df = self.attr("_DataConstraint__preprocess")(payload);
  }
  if (py::len(payload_df) > 0) self.attr("_check_violations")(payload_df, result_df);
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
      .def("_DataConstraint__preprocess", &preprocess, py::arg("payload"));
  py::object own_preprocess = py::getattr(builder.type(), "_DataConstraint__preprocess");
  builder
      .def_abstract("_check_violations", &not_implemented_check, py::arg("payload"),
                    py::arg("result_df"))
      .def(
          "check_violations",
          [own_preprocess](py::object self, py::object payload, py::object result_df) {
            check_violations(self, payload, result_df, own_preprocess);
          },
          py::arg("payload"), py::arg("result_df"))
      .def_abstract("to_json", &not_implemented)
      .def_abstract("from_json", &from_json, py::arg("json_obj"))
      .finish();
}

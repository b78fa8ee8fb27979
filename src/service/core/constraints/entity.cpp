// The learnt constraint set of the service path: the columns' statistics and the learnt
// constraints, and the versioned set document that a JSON writer takes as it stands.
#include "common/modules.hpp"
#include "pybridge/columns.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kVersion = "0.01_service";
constexpr const char* kVersionSuffix = "service";
constexpr const char* kUnsupportedVersion =
    "This version of constraints json - {} - is not supported.";
constexpr const char* kUnknownConstraint = "Unknown constraint name {} in the constraints json.";

using pybridge::global;

void init(py::object self) {
  self.attr("id") = pybridge::str(global("uuid").attr("uuid4")());
  self.attr("version") = kVersion;
  self.attr("columns") = py::dict();
  self.attr("constraints") = py::dict();
  self.attr("user_inputs") = py::dict();
}

void add_cl(py::object self, py::object column) {
  self.attr("columns")[column.attr("name")] = column;
}

// Only learnt constraints enter; one without an id gets its stable id here.
void add_constraint(py::object self, py::object constraint) {
  if (!pybridge::truthy(constraint.attr("constraint_learned"))) return;
  if (constraint.attr("id").is_none()) constraint.attr("generate_id")();
  self.attr("constraints")[constraint.attr("id")] = constraint;
}

std::size_t length(py::object self) { return py::len(self.attr("constraints")); }

// ---------------------------------------------------------------------------------------------
// The document

// Dictionaries with text keys, lists, and the host's own numbers, texts, booleans and none. A key
// is written as its key text, the spelling that a check reads an object column's values in, so
// that the set read back marks what the learnt set marks.
py::object json_ready(py::handle value) {
  py::object np = global("np");
  if (PyDict_Check(value.ptr())) {
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(value)) {
      out[pybridge::key_text(item.first)] = json_ready(item.second);
    }
    return std::move(out);
  }
  if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    py::list out;
    for (py::handle item : value) out.append(json_ready(item));
    return std::move(out);
  }
  if (py::isinstance(value, np.attr("ndarray"))) return json_ready(value.attr("tolist")());
  if (py::isinstance(value, np.attr("generic"))) return value.attr("item")();
  if (py::isinstance(value, py::module_::import("enum").attr("Enum"))) return value.attr("value");
  return py::reinterpret_borrow<py::object>(value);
}

py::object to_json(py::object self) {
  py::dict doc;
  doc["id"] = self.attr("id");
  doc["version"] = self.attr("version");
  py::list columns;
  for (py::handle column : self.attr("columns").attr("values")()) {
    columns.append(column.attr("to_json")());
  }
  doc["columns"] = columns;
  py::list constraints;
  for (py::handle constraint : self.attr("constraints").attr("values")()) {
    constraints.append(constraint.attr("to_json")());
  }
  doc["constraints"] = constraints;
  doc["user_inputs"] = self.attr("user_inputs");
  return json_ready(doc);
}

py::object kind_for(const py::object& name) {
  py::dict kinds;
  kinds["span_rule"] = global("NumericRangeConstraint");
  kinds["shape_rule"] = global("NumericDistributionConstraint");
  kinds["grouped_shape_rule"] = global("CategoricalNumericDistributionConstraint");
  kinds["pair_frequency_rule"] = global("CatCatDistributionConstraint");
  if (!PyUnicode_Check(name.ptr()) || !kinds.contains(name)) {
    pybridge::raise(PyExc_Exception, pybridge::format(kUnknownConstraint, name));
  }
  return kinds[name];
}

// Everything is rebuilt and checked before the set changes, so a bad document leaves it as it was.
void from_json(py::object self, py::object json_obj) {
  pybridge::check_exact_type(json_obj, &PyDict_Type, "json_obj", false);
  py::object get = json_obj.attr("get");
  py::object version = get("version");
  if (!PyUnicode_Check(version.ptr()) ||
      !pybridge::truthy(version.attr("endswith")(kVersionSuffix))) {
    pybridge::raise(PyExc_Exception, pybridge::format(kUnsupportedVersion, version));
  }
  py::dict columns;
  for (py::handle doc : get("columns", py::list())) {
    py::object column = global("DataColumn")(py::none(), py::none());
    column.attr("from_json")(doc);
    columns[column.attr("name")] = column;
  }
  py::dict constraints;
  for (py::handle record : get("constraints", py::list())) {
    py::object constraint = kind_for(record.attr("get")("name"))();
    constraint.attr("from_json")(record);
    constraints[constraint.attr("id")] = constraint;
  }
  self.attr("id") = get("id");
  self.attr("version") = version;
  self.attr("columns") = columns;
  self.attr("constraints") = constraints;
  self.attr("user_inputs") = get("user_inputs", py::dict());
}

}  // namespace

PYBRIDGE_MODULE(entity, m) {
  m.attr("uuid") = py::module_::import("uuid");
  m.attr("np") = py::module_::import("numpy");
  pybridge::bind_from(m, service::kColumn, "DataColumn");
  pybridge::bind_from(m, service::kSpanRule, "NumericRangeConstraint");
  pybridge::bind_from(m, service::kShapeRule, "NumericDistributionConstraint");
  pybridge::bind_from(m, service::kGroupedShapeRule, "CategoricalNumericDistributionConstraint");
  pybridge::bind_from(m, service::kPairFrequencyRule, "CatCatDistributionConstraint");

  pybridge::ClassBuilder(m, "DataConstraintSet")
      .def("__init__", &init)
      .def("add_cl", &add_cl, py::arg("column"))
      .def("add_constraint", &add_constraint, py::arg("constraint"))
      .def("__len__", &length)
      .def("to_json", &to_json)
      .def("from_json", &from_json, py::arg("json_obj"))
      .finish();
}

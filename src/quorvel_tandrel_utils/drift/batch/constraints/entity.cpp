// The learnt batch constraint set: columns and constraints in insertion order, the filters by kind,
// name and column, and the versioned set document.
#include "common/batch_kinds.hpp"
#include "common/modules.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

// New sets are written with this version; from_json accepts any version that ends with "batch".
constexpr const char* kVersion = "0.02_batch";
constexpr const char* kVersionSuffix = "batch";
constexpr const char* kUnsupportedVersion =
    "This version of constraints json - {} - is not supported.";

using pybridge::global;

// Each set gets a fresh uuid4. The OrderedDicts keep insertion order, which the filters and
// to_json follow.
void init(py::object self) {
  self.attr("id") = global("uuid").attr("uuid4")();
  self.attr("version") = kVersion;
  self.attr("columns") = global("OrderedDict")();
  self.attr("constraints") = global("OrderedDict")();
  self.attr("summary_stats") = py::none();
  self.attr("user_inputs") = py::dict();
}

// Only learned constraints are stored, keyed by id; an unlearned one is dropped without an error.
// Reusing an id replaces the entry but keeps its original position.
void add_ctr(py::object self, py::object ct) {
  if (pybridge::truthy(ct.attr("constraint_learned"))) {
    self.attr("constraints")[ct.attr("id")] = ct;
  }
}

// A missing id raises KeyError, as for any dict deletion; the same holds for del_cl.
void del_ctr(py::object self, py::object id) { self.attr("constraints").attr("__delitem__")(id); }

// Columns are keyed by name, so a column with the same name replaces the earlier one.
void add_cl(py::object self, py::object cl) { self.attr("columns")[cl.attr("name")] = cl; }

void del_cl(py::object self, py::object name) { self.attr("columns").attr("__delitem__")(name); }

// The constraints whose `field` holds that very enumeration member, in the set's order.
py::dict select(const py::object& self, const char* field, const char* enumeration,
                const char* member) {
  py::object wanted = global(enumeration).attr(member);
  py::dict result;
  for (py::handle item : self.attr("constraints").attr("items")()) {
    auto [id, constraint] = pybridge::unpack_two(item);
    // The comparison uses identity, so a field holding an equal but distinct object does not
    // match.
    if (wanted.is(constraint.attr(field))) result[id] = constraint;
  }
  return result;
}

template <const char* Field, const char* Enumeration, const char* Member>
py::dict filter(py::object self) {
  return select(self, Field, Enumeration, Member);
}

// These names are char arrays with static storage so that they can serve as template arguments to
// filter.
constexpr char kKind[] = "kind";
constexpr char kName[] = "name";
constexpr char kConstraintKind[] = "ConstraintKind";
constexpr char kConstraintName[] = "ConstraintName";
constexpr char kSingle[] = "SINGLE_COLUMN";
constexpr char kTwo[] = "TWO_COLUMN";
constexpr char kFrequency[] = "FREQUENCY_RULE";
constexpr char kSpan[] = "SPAN_RULE";
constexpr char kPairFrequency[] = "CAT_CAT_DISTRIBUTION_CONSTRAINT";
constexpr char kGroupedSpan[] = "CAT_NUM_RANGE_CONSTRAINT";

py::dict get_constraints_for_column(py::object self, py::object column) {
  py::dict result;
  for (py::handle item : self.attr("constraints").attr("items")()) {
    auto [id, constraint] = pybridge::unpack_two(item);
    // The match is case-insensitive: a column "Age" finds constraints on "age". The break adds
    // each constraint at most once, even if it names the column twice.
    py::object wanted = pybridge::lower(column);
    for (py::handle name : constraint.attr("columns")) {
      if (pybridge::equals(pybridge::lower(name), wanted)) {
        result[id] = constraint;
        break;
      }
    }
  }
  return result;
}

py::object get_constraints_for_name(py::object self, py::object name) {
  py::object names = global("ConstraintName");
  // Each name maps to its bound filter method. Any name outside the table returns None instead of
  // raising.
  const std::pair<const char*, const char*> filters[] = {
      {kFrequency, "get_frequency_rules"},
      {kSpan, "get_span_rules"},
      {kGroupedSpan, "get_grouped_span_rules"},
      {kPairFrequency, "get_pair_frequency_rules"},
  };
  for (const auto& [member, filter_name] : filters) {
    if (pybridge::equals(name, names.attr(member))) return self.attr(filter_name)();
  }
  return py::none();
}

// The id is turned into a string. Every column is written, but a constraint whose to_json returns
// None is left out.
py::dict to_json(py::object self) {
  py::dict doc;
  doc["id"] = pybridge::str(self.attr("id"));
  doc["version"] = self.attr("version");
  py::list columns;
  for (py::handle column : self.attr("columns").attr("values")()) {
    columns.append(column.attr("to_json")());
  }
  doc["columns"] = columns;
  py::list constraints;
  for (py::handle constraint : self.attr("constraints").attr("values")()) {
    py::object record = constraint.attr("to_json")();
    if (!record.is_none()) constraints.append(record);
  }
  doc["constraints"] = constraints;
  doc["user_inputs"] = self.attr("user_inputs");
  return doc;
}

// The record's name selects the kind from the closed table of the batch kinds only; the class is
// this module's binding of the kind's class.
py::object new_constraint(const py::object& member) {
  py::object names = global("ConstraintName");
  for (const common::BatchKind& kind : common::batch_kinds()) {
    // Members are matched by identity against the batch kind table, and the matching class is
    // built with no arguments; an unknown member raises ValueError.
    if (member.is(names.attr(kind.name))) return global(kind.cls)();
  }
  pybridge::raise(PyExc_ValueError,
                  "No constraint kind for " + py::repr(member).cast<std::string>());
}

void from_json(py::object self, py::object json_obj) {
  py::object get = json_obj.attr("get");
  py::object version = get("version", "");
  // The version is checked before any field changes. A missing version reads as "" and fails the
  // check, and the error message then shows None.
  if (!pybridge::truthy(version.attr("endswith")(kVersionSuffix))) {
    pybridge::raise(PyExc_Exception, py::str(kUnsupportedVersion).format(get("version")));
  }
  self.attr("id") = get("id");
  self.attr("version") = get("version");
  self.attr("user_inputs") = get("user_inputs", py::dict());

  py::object column_type = global("ColumnType");
  py::object data_column = global("DataColumn");
  // Columns and constraints are added to whatever the set already holds; nothing is cleared first.
  for (py::handle doc : get("columns", py::list())) {
    py::object column = data_column(doc.attr("get")("name"), column_type(doc.attr("get")("dtype")));
    column.attr("from_json")(doc);
    self.attr("add_cl")(column);
  }
  py::object names = global("ConstraintName");
  for (py::handle record : get("constraints", py::list())) {
    // The stored name string is turned back into its ConstraintName member, which new_constraint
    // then matches by identity.
    py::object constraint = new_constraint(names(record.attr("get")("name")));
    constraint.attr("from_json")(record);
    // Goes through add_ctr, so a loaded constraint whose constraint_learned is falsy is dropped.
    self.attr("add_ctr")(constraint);
  }
}

}  // namespace

PYBRIDGE_MODULE(entity, m) {
  m.attr("uuid") = py::module_::import("uuid");
  pybridge::bind_from(m, "collections", "OrderedDict");
  pybridge::bind_from(m, batch::kPairFrequencyRule, "CatCatDistributionConstraint");
  pybridge::bind_from(m, batch::kFrequencyRule, "CategoricalDistributionConstraint");
  pybridge::bind_from(m, batch::kGroupedSpanRule, "CategoricalNumericRangeConstraint");
  pybridge::bind_from(m, batch::kColumn, "DataColumn");
  pybridge::bind_from(m, batch::kSpanRule, "NumericRangeConstraint");
  pybridge::bind_from(m, batch::kConstants, {"ColumnType", "ConstraintKind", "ConstraintName"});

  pybridge::ClassBuilder(m, "DataConstraintSet")
      .def("__init__", &init)
      .def("add_ctr", &add_ctr, py::arg("ct"))
      .def("del_ctr", &del_ctr, py::arg("id"))
      .def("add_cl", &add_cl, py::arg("cl"))
      .def("del_cl", &del_cl, py::arg("name"))
      .def("single_column_constraints", &filter<kKind, kConstraintKind, kSingle>)
      .def("two_column_constraints", &filter<kKind, kConstraintKind, kTwo>)
      .def("get_frequency_rules", &filter<kName, kConstraintName, kFrequency>)
      .def("get_span_rules", &filter<kName, kConstraintName, kSpan>)
      .def("get_pair_frequency_rules", &filter<kName, kConstraintName, kPairFrequency>)
      .def("get_grouped_span_rules", &filter<kName, kConstraintName, kGroupedSpan>)
      .def("get_constraints_for_column", &get_constraints_for_column, py::arg("column"))
      .def("get_constraints_for_name", &get_constraints_for_name, py::arg("name"))
      .def("to_json", &to_json)
      .def("from_json", &from_json, py::arg("json_obj"))
      .finish();
}

// The layout of the drifted-transactions table: its fixed columns, one group of bitmap columns per
// constraint name listing the constraint ids each column covers, and the schema document.
#include <string>
#include <vector>

#include "common/modules.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

// Default cap on how many constraint ids one bitmap column lists; the same number also becomes
// each bitmap column's declared string length.
constexpr long long kDefaultMaxConstraintsPerColumn = 1000000;
// Name of one part of a split group, e.g. value "span_rule" with index 2 gives "span_rule_002";
// indexes past 999 simply print more digits.
constexpr const char* kSplitColumnName = "{}_{:03d}";
constexpr const char* kHelper = "_DriftedTransactionsSchema__set_constraints_helper";

// The fixed columns after the record id and timestamp columns.
struct FixedColumn {
  const char* name;
  const char* type;
  // generate turns 0 into a None length, so the column document carries no "length" key.
  int length;  // 0: none
  bool not_null;
  // When set, generate gives the column a default of False; otherwise the default stays None and
  // is left out of the document.
  bool has_false_default;
};
// Order here is the table's column order after the record id and timestamp.
constexpr FixedColumn kFixedColumns[] = {
    {"constraints_generation_id", "STRING", 40, true, false},
    {"run_id", "STRING", 40, true, false},
    {"is_model_drift", "BOOLEAN", 0, true, true},
    {"drift_model_confidence", "FLOAT", 0, false, false},
    {"is_data_drift", "BOOLEAN", 0, true, true},
};
constexpr const char* kRecordIdType = "STRING";
constexpr int kRecordIdLength = 1024;

// The bitmap groups, in table order: constraint name member and the set's filter.
constexpr std::pair<const char*, const char*> kGroups[] = {
    {"FREQUENCY_RULE", "get_frequency_rules"},
    {"SPAN_RULE", "get_span_rules"},
    {"CAT_CAT_DISTRIBUTION_CONSTRAINT", "get_pair_frequency_rules"},
    {"CAT_NUM_RANGE_CONSTRAINT", "get_grouped_span_rules"},
};

using pybridge::global;

// Looks the type up by member name, so every type text in the tables above must name a
// DriftTableColumnType member.
py::object column_type(const char* member) { return global("DriftTableColumnType").attr(member); }

// ---------------------------------------------------------------------------------------------
// TableColumn

void column_init(py::object self, py::object name, py::object col_type, py::object length,
                 py::object not_null, py::object unique, py::object default_value) {
  // The name becomes a key of the schema document, so only an exact str is taken.
  pybridge::check_exact_type(name, &PyUnicode_Type, "name");
  self.attr("name") = name;
  self.attr("type") = col_type;
  self.attr("length") = length;
  self.attr("not_null") = not_null;
  self.attr("unique") = unique;
  self.attr("default_value") = default_value;
}

// Returns a one-entry document {name: attributes}; length and default are left out when None.
// schema_to_json merges these, so two columns of one name keep only the later entry.
py::dict column_to_json(py::object self) {
  py::dict obj;
  obj["type"] = self.attr("type").attr("value");
  obj["not_null"] = self.attr("not_null");
  obj["unique"] = self.attr("unique");
  py::object length = self.attr("length");
  if (!length.is_none()) obj["length"] = length;
  py::object default_value = self.attr("default_value");
  if (!default_value.is_none()) obj["default"] = default_value;
  py::dict doc;
  doc[self.attr("name")] = obj;
  return doc;
}

// Leaves the name alone: schema_from_json passes it to the constructor first. The type is rebuilt
// from its stored value.
void column_from_json(py::object self, py::object json_obj) {
  py::object get = json_obj.attr("get");
  self.attr("type") = global("DriftTableColumnType")(get("type"));
  self.attr("length") = get("length");
  self.attr("not_null") = get("not_null");
  self.attr("unique") = get("unique");
  self.attr("default_value") = get("default");
}

// ---------------------------------------------------------------------------------------------
// DriftedTransactionsSchema

// Every bitmap column must take at least one id, or the numbering of a group never ends.
void check_max_per_column(const py::object& max_constraints_per_column) {
  // bool is a subclass of int, so True would otherwise pass as 1.
  if (!PyLong_Check(max_constraints_per_column.ptr()) ||
      PyBool_Check(max_constraints_per_column.ptr())) {
    pybridge::raise(PyExc_TypeError,
                    "max_constraints_per_column must be an int, got " +
                        std::string(Py_TYPE(max_constraints_per_column.ptr())->tp_name));
  }
  // With 0 or a negative cap, the loop in group_column_names would never bring `remaining` down to
  // 0.
  if (max_constraints_per_column < py::int_(1)) {
    pybridge::raise(PyExc_ValueError, "max_constraints_per_column must be at least 1, got " +
                                          py::repr(max_constraints_per_column).cast<std::string>());
  }
}

void schema_init(py::object self, py::object max_constraints_per_column) {
  check_max_per_column(max_constraints_per_column);
  self.attr("id") = py::none();
  self.attr("max_constraints_per_column") = max_constraints_per_column;
  self.attr("columns") = py::list();
  self.attr("bitmap") = py::dict();
  self.attr("categorical_distribution_columns") = py::list();
  self.attr("numeric_range_columns") = py::list();
  self.attr("catcat_distribution_columns") = py::list();
  self.attr("catnum_range_columns") = py::list();
}

// The names of one group's bitmap columns for `count` constraints.
std::vector<py::str> group_column_names(const py::object& value, Py_ssize_t count,
                                        const py::object& max_per_column) {
  // Host ints keep the comparison exact for any cap. A count at or under the cap, 0 included,
  // gives the bare group name. Example: 2,500,000 ids with a cap of 1,000,000 leave 2.5M, 1.5M and
  // 0.5M before the loop stops, giving names _000, _001 and _002.
  std::vector<py::str> names;
  py::object remaining = py::int_(count);
  if (remaining <= max_per_column) {
    names.push_back(py::str(value));
    return names;
  }
  for (Py_ssize_t index = 0; remaining > py::int_(0); ++index) {
    names.push_back(py::str(kSplitColumnName).format(value, index));
    remaining = remaining - max_per_column;
  }
  return names;
}

void set_constraints_helper(py::object self, py::object constraint_name, py::object constraints) {
  // The constraint ids are read from the dict's keys.
  pybridge::check_exact_type(constraints, &PyDict_Type, "constraints");
  const Py_ssize_t count = py::len(constraints);
  py::object value = constraint_name.attr("value");
  py::object max_per_column = self.attr("max_constraints_per_column");
  std::vector<py::str> names = group_column_names(value, count, max_per_column);

  py::object table_column = global("TableColumn");
  py::object columns = self.attr("columns");
  for (const py::str& name : names) {
    // Every bitmap column is a string column whose length is the cap.
    columns.attr("append")(table_column(name, column_type("STRING"), max_per_column));
  }

  // Ids keep the dict's order. sliced cuts them into chunks of the cap, and chunk i fills the i-th
  // name; the chunk count, count divided by the cap and rounded up, matches the name count.
  py::list ids(constraints.attr("keys")());
  py::dict update;
  if (!ids.empty()) {
    py::object sliced = py::module_::import("more_itertools").attr("sliced");
    std::size_t i = 0;
    for (py::handle chunk : sliced(ids, max_per_column)) {
      if (i == names.size()) break;
      update[names[i++]] = chunk;
    }
  } else {
    // An empty group still gets its one column in the bitmap, with an empty id list.
    update[value] = py::list();
  }
  self.attr("bitmap").attr("update")(update);
}

// Group indexes kGroups; set_frequency_rules and its siblings bind 0 to 3 in that same order.
template <std::size_t Group>
void set_group(py::object self, py::object constraint_set) {
  const auto& [member, filter] = kGroups[Group];
  // Without a constraint set the group is empty, which still yields one column named by the bare
  // group value.
  py::object constraints = constraint_set.is_none() ? py::dict() : constraint_set.attr(filter)();
  self.attr(kHelper)(global("ConstraintName").attr(member), constraints);
}

// A record id or timestamp column named like another column of the layout would silently merge
// with it in the schema document; refuse it before anything changes.
void check_distinct_names(const py::object& record_id_column,
                          const py::object& record_timestamp_column,
                          const py::object& constraint_set, const py::object& max_per_column) {
  // Rebuilds the same names generate will add, from the same counts and cap, so a clash is caught
  // before any column is appended or the id set.
  std::vector<py::object> taken;
  for (const FixedColumn& fixed : kFixedColumns) taken.push_back(py::str(fixed.name));
  py::object names = global("ConstraintName");
  for (const auto& [member, filter] : kGroups) {
    const Py_ssize_t count = constraint_set.is_none() ? 0 : py::len(constraint_set.attr(filter)());
    for (py::str& name :
         group_column_names(names.attr(member).attr("value"), count, max_per_column)) {
      taken.push_back(name);
    }
  }
  auto refuse_if_taken = [&](const py::object& name, const char* role) {
    for (const py::object& other : taken) {
      if (pybridge::equals(name, other)) {
        pybridge::raise(PyExc_ValueError,
                        std::string("The ") + role + " column " +
                            py::repr(name).cast<std::string>() +
                            " has the name of another column of the drifted-transactions table.");
      }
    }
  };
  if (PyUnicode_Check(record_id_column.ptr())) {
    refuse_if_taken(record_id_column, "record id");
    // Added to the taken names so the timestamp column cannot share the record id's name.
    taken.push_back(record_id_column);
  }
  // Matches generate's condition: an empty timestamp name adds no column, so there is nothing to
  // compare.
  if (PyUnicode_Check(record_timestamp_column.ptr()) && pybridge::truthy(record_timestamp_column)) {
    refuse_if_taken(record_timestamp_column, "record timestamp");
  }
}

void generate(py::object self, py::object record_id_column, py::object record_timestamp_column,
              py::object constraint_set) {
  pybridge::check_exact_type(record_id_column, &PyUnicode_Type, "record_id_column");
  pybridge::check_exact_type(record_timestamp_column, &PyUnicode_Type, "record_timestamp_column");
  // The field stays writable after construction; refuse what the constructor refuses.
  check_max_per_column(self.attr("max_constraints_per_column"));
  check_distinct_names(record_id_column, record_timestamp_column, constraint_set,
                       self.attr("max_constraints_per_column"));

  // The table takes the constraint set's id; with no set it gets a fresh random UUID object, which
  // schema_to_json turns into text.
  self.attr("id") = constraint_set.is_none() ? global("uuid").attr("uuid4")()
                                             : py::object(constraint_set.attr("id"));
  py::object table_column = global("TableColumn");
  py::object columns = self.attr("columns");
  // The record id column always comes first, not null and unique.
  columns.attr("append")(table_column(record_id_column, column_type(kRecordIdType), kRecordIdLength,
                                      py::arg("not_null") = true, py::arg("unique") = true));
  // The timestamp column is added only for a non-empty name.
  if (!record_timestamp_column.is_none() && pybridge::truthy(record_timestamp_column)) {
    columns.attr("append")(table_column(record_timestamp_column, column_type("TIMESTAMP"),
                                        py::arg("not_null") = true));
  }
  for (const FixedColumn& fixed : kFixedColumns) {
    py::object length = fixed.length ? py::object(py::int_(fixed.length)) : py::none();
    py::object default_value = fixed.has_false_default ? py::object(py::bool_(false)) : py::none();
    columns.attr("append")(table_column(fixed.name, column_type(fixed.type), length,
                                        py::arg("not_null") = fixed.not_null,
                                        py::arg("default_value") = default_value));
  }
  // Calls go through the attributes in the kGroups order, so the bitmap columns follow the fixed
  // columns group by group.
  for (const char* group : {"set_frequency_rules", "set_span_rules", "set_pair_frequency_rules",
                            "set_grouped_span_rules"}) {
    self.attr(group)(constraint_set);
  }
}

// Merges the one-entry documents of all columns into a single dict keyed by column name; the
// bitmap is handed over as the very dictionary.
py::dict schema_to_json(py::object self) {
  py::dict columns;
  for (py::handle column : self.attr("columns")) columns.attr("update")(column.attr("to_json")());
  py::dict doc;
  doc["id"] = pybridge::str(self.attr("id"));
  doc["columns"] = columns;
  doc["bitmap"] = self.attr("bitmap");
  return doc;
}

// Appends to whatever columns the object already holds. Each column is built from its name and
// then filled by TableColumn.from_json, and the bitmap is kept as the record's own dict.
void schema_from_json(py::object self, py::object json_obj) {
  py::object get = json_obj.attr("get");
  self.attr("id") = get("id");
  py::object table_column = global("TableColumn");
  py::object columns = self.attr("columns");
  for (py::handle item : get("columns").attr("items")()) {
    auto [name, column_object] = pybridge::unpack_two(item);
    py::object column = table_column(name);
    column.attr("from_json")(column_object);
    columns.attr("append")(column);
  }
  self.attr("bitmap") = get("bitmap");
}

}  // namespace

// The bound names are what `global` finds at call time: uuid, DataConstraintSet, ConstraintName
// and DriftTableColumnType.
PYBRIDGE_MODULE(schema, m) {
  m.attr("uuid") = py::module_::import("uuid");
  pybridge::bind_from(m, batch::kEntity, "DataConstraintSet");
  pybridge::bind_from(m, batch::kConstants, {"ConstraintName", "DriftTableColumnType"});

  pybridge::ClassBuilder(m, "TableColumn")
      .def("__init__", &column_init, py::arg("name"), py::arg("col_type") = py::none(),
           py::arg("length") = py::none(), py::arg("not_null") = false, py::arg("unique") = false,
           py::arg("default_value") = py::none())
      .def("to_json", &column_to_json)
      .def("from_json", &column_from_json, py::arg("json_obj"))
      .finish();

  // The private helper is bound under its mangled name, so set_group reaches it as the class's
  // private method.
  pybridge::ClassBuilder(m, "DriftedTransactionsSchema")
      .def("__init__", &schema_init,
           py::arg("max_constraints_per_column") = kDefaultMaxConstraintsPerColumn)
      .def("generate", &generate, py::arg("record_id_column"),
           py::arg("record_timestamp_column") = py::none(), py::arg("constraint_set") = py::none())
      .def(kHelper, &set_constraints_helper, py::arg("constraint_name"), py::arg("constraints"))
      .def("set_frequency_rules", &set_group<0>, py::arg("constraint_set"))
      .def("set_span_rules", &set_group<1>, py::arg("constraint_set"))
      .def("set_pair_frequency_rules", &set_group<2>, py::arg("constraint_set"))
      .def("set_grouped_span_rules", &set_group<3>, py::arg("constraint_set"))
      .def("to_json", &schema_to_json)
      .def("from_json", &schema_from_json, py::arg("json_obj"))
      .finish();
}

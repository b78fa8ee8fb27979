// Statistics of one training column on the service path: the category counts of a categorical or
// discrete column, or the numeric statistics and quartiles of a continuous one; and the column
// document.
#include "common/modules.hpp"
#include "pybridge/columns.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

// Stored as skip_learning_reason when every value of the column is missing; the manager then adds
// the column to the set but learns no constraint on it.
constexpr const char* kNoValuesReason = "The column holds no values.";

using pybridge::global;

// Compares by identity against the enum members: categorical and discrete columns keep category
// counts, and only other types get min, max, mean, std and quartiles.
bool is_counted(const py::object& dtype) {
  py::object types = global("ColumnType");
  return dtype.is(types.attr("CATEGORICAL")) || dtype.is(types.attr("NUMERIC_DISCRETE"));
}

// numpy scalars as the host's own values; anything else unchanged.
py::object plain(const py::object& value) {
  // For example numpy.int64(3) becomes 3 and numpy.float64(2.5) becomes 2.5, so the statistics and
  // the document hold host numbers.
  if (py::isinstance(value, global("np").attr("generic"))) return value.attr("item")();
  return value;
}

// Every statistic starts as None and count as 0; compute_stats or from_json fills them in later.
void init(py::object self, py::object name, py::object dtype) {
  self.attr("name") = name;
  self.attr("dtype") = dtype;
  self.attr("count") = 0;
  self.attr("skip_learning") = false;
  self.attr("skip_learning_reason") = py::none();
  self.attr("value_counts") = py::none();
  self.attr("min") = py::none();
  self.attr("max") = py::none();
  self.attr("mean") = py::none();
  self.attr("std") = py::none();
  self.attr("percentiles") = py::none();
}

// Missing values are no category and count nowhere: `count` is the number of present values.
void compute_stats(py::object self, py::object training_data) {
  // Missing values are dropped before anything is counted, so count, value_counts and the numeric
  // statistics all describe present values only.
  py::object values =
      pybridge::numpy_equivalent(training_data[self.attr("name")]).attr("dropna")();
  self.attr("count") = py::int_(py::len(values));
  const bool counted = is_counted(self.attr("dtype"));
  // Set before the empty check, so an all-missing counted column still carries an empty series and
  // its document an empty value_counts.
  if (counted) self.attr("value_counts") = values.attr("value_counts")();
  if (py::len(values) == 0) {
    self.attr("skip_learning") = true;
    self.attr("skip_learning_reason") = kNoValuesReason;
    return;
  }
  // Counted columns stop here with min, max, mean, std and percentiles left as None.
  if (counted) return;
  py::object np = global("np");
  self.attr("min") = plain(values.attr("min")());
  self.attr("max") = plain(values.attr("max")());
  self.attr("mean") = plain(values.attr("mean")());
  self.attr("std") = plain(values.attr("std")());
  py::list levels;
  for (int q : {25, 50, 75}) levels.append(q);
  py::list percentiles;
  // The quartiles come from a float64 copy with numpy's default interpolation; for values 1, 2, 3,
  // 4 they are 1.75, 2.5 and 3.25.
  for (py::handle q :
       np.attr("percentile")(values.attr("to_numpy")(py::arg("dtype") = "float64"), levels)) {
    percentiles.append(plain(py::reinterpret_borrow<py::object>(q)));
  }
  self.attr("percentiles") = percentiles;
}

py::dict to_json(py::object self) {
  py::dict doc;
  doc["name"] = self.attr("name");
  // The enum is written as its value text, such as "categorical", which from_json turns back into
  // the member.
  doc["dtype"] = self.attr("dtype").attr("value");
  doc["count"] = self.attr("count");
  doc["skip_learning"] = self.attr("skip_learning");
  doc["skip_learning_reason"] = self.attr("skip_learning_reason");
  py::object counts = self.attr("value_counts");
  if (!counts.is_none()) {
    py::dict by_category;
    for (py::handle item : counts.attr("items")()) {
      auto [category, rows] = pybridge::unpack_two(item);
      by_category[plain(category)] = plain(rows);
    }
    doc["value_counts"] = by_category;
  }
  // Statistics that are None are left out, and from_json's get reads them back as None.
  for (const char* field : {"min", "max", "mean", "std", "percentiles"}) {
    py::object value = self.attr(field);
    if (!value.is_none()) doc[field] = value;
  }
  return doc;
}

void from_json(py::object self, py::object json_obj) {
  pybridge::check_exact_type(json_obj, &PyDict_Type, "json_obj", false);
  py::object get = json_obj.attr("get");
  self.attr("name") = get("name");
  self.attr("dtype") = global("ColumnType")(get("dtype"));
  self.attr("count") = get("count", 0);
  self.attr("skip_learning") = get("skip_learning", false);
  self.attr("skip_learning_reason") = get("skip_learning_reason");
  py::object counts = get("value_counts");
  // Rebuilt as an int64 series named "count" whose index is the document's keys as they were read.
  self.attr("value_counts") = counts.is_none()
                                  ? py::none()
                                  : global("pd").attr("Series")(counts, py::arg("name") = "count",
                                                                py::arg("dtype") = "int64");
  for (const char* field : {"min", "max", "mean", "std", "percentiles"}) {
    self.attr(field) = get(field);
  }
}

}  // namespace

PYBRIDGE_MODULE(column, m) {
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  // Binds ColumnType into the module so that global lookups in is_counted and from_json find it.
  pybridge::bind_from(m, service::kConstants, "ColumnType");

  pybridge::ClassBuilder(m, "DataColumn")
      .def("__init__", &init, py::arg("name"), py::arg("dtype"))
      .def("compute_stats", &compute_stats, py::arg("training_data"))
      .def("to_json", &to_json)
      .def("from_json", &from_json, py::arg("json_obj"))
      .finish();
}

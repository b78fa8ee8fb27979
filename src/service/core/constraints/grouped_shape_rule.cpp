// The categorical-numeric distribution constraint of the service path: for every frequent category
// of a categorical source column, the distribution that fits the numeric target column over that
// category's training rows best; a payload row violates it when its target value is an outlier of
// the distribution learnt for its category.
#include <optional>
#include <vector>

#include "common/constraint_record.hpp"
#include "common/modules.hpp"
#include "common/payload_checks.hpp"
#include "pybridge/columns.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kCode = "KVXDD9004E";
// A category holding less than this share of the training rows is not learnt.
constexpr double kFrequentShare = 0.02;

using pybridge::global;

void init(py::object cls, py::object self) {
  pybridge::super_(cls, self).attr("__init__")(
      global("ConstraintName").attr("CAT_NUM_DISTRIBUTION_CONSTRAINT"),
      global("ConstraintKind").attr("TWO_COLUMN"));
  self.attr("source_column") = py::none();
  self.attr("target_column") = py::none();
}

// ---------------------------------------------------------------------------------------------
// Learning

py::object frequent_categories(const py::object& value_counts, std::size_t rows) {
  const double threshold = static_cast<double>(rows) * kFrequentShare;
  py::object rare = value_counts[value_counts.attr("__lt__")(threshold)];
  return value_counts.attr("drop")(rare.attr("index"));
}

void learn_constraints(py::object self, py::object source_column, py::object target_column,
                       py::object training_data) {
  py::object source = source_column.attr("name");
  py::object target = target_column.attr("name");
  self.attr("source_column") = source;
  self.attr("target_column") = target;
  py::list columns;
  columns.append(source);
  columns.append(target);
  self.attr("columns") = columns;
  py::object content = self.attr("content");
  content["source_column"] = source;
  content["target_column"] = target;

  py::object categories =
      frequent_categories(source_column.attr("value_counts"), py::len(training_data));
  py::object np = global("np");
  py::list quartile_levels;
  for (int q : {25, 50, 75}) quartile_levels.append(q);
  py::dict distributions;
  py::object source_values, target_values;
  for (py::handle category : categories.attr("index")) {
    if (!source_values) {
      source_values = pybridge::numpy_equivalent(training_data[source]);
      target_values = pybridge::numpy_equivalent(training_data[target]);
    }
    py::object rows = source_values.attr("__eq__")(category);
    py::object values = target_values[rows].attr("dropna")();
    if (py::len(values) == 0) continue;
    py::object quartiles = np.attr("percentile")(values, quartile_levels);
    values = global("remove_outliers")(values, quartiles);
    py::object fit = global("get_best_distribution")(values);
    if (pybridge::truthy(fit)) {
      distributions[category] = fit;
      self.attr("constraint_learned") = true;
    }
  }
  content["distribution"] = distributions;
}

// ---------------------------------------------------------------------------------------------
// Checking

// The payload value a stored key selects. Keys come back from a JSON document as texts: an
// integer column takes "10" and "10.0" as 10 (a text of a non-integral number selects nothing),
// and a boolean column (`dtype` is the column's keys_dtype, so one with a gap counts) takes
// "true"/"false" in either capitalisation as the boolean. Keys that are no text convert as int or
// float do for integer and other numeric columns. An object column holds values of any type, which
// a text key no longer tells apart: there a key selects by its key text, and the column's values
// are read as theirs (by_key_text), so that 1 and "1" alike select the number 1 in a learnt set
// and in one read back.
bool by_key_text(const py::object& dtype) {
  return py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O';
}

py::object comparison_value(const py::object& key, const py::object& dtype) {
  if (by_key_text(dtype)) return pybridge::key_text(key);
  py::object np = global("np");
  py::object as_int = pybridge::builtin("int");
  py::object as_float = pybridge::builtin("float");
  if (pybridge::truthy(np.attr("issubdtype")(dtype, np.attr("integer")))) {
    if (!PyUnicode_CheckExact(key.ptr())) return as_int(key);
    try {
      return as_int(key);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
    }
    py::object number = as_float(key);  // a text that is no number at all still fails here
    if (!pybridge::truthy(number.attr("is_integer")())) return py::none();  // equals no integer
    return as_int(number);
  }
  if (pybridge::truthy(np.attr("issubdtype")(dtype, np.attr("number")))) return as_float(key);
  if (PyUnicode_CheckExact(key.ptr()) &&
      pybridge::truthy(np.attr("issubdtype")(dtype, np.attr("bool_")))) {
    const std::string text = key.cast<std::string>();
    if (text == "true" || text == "True") return py::bool_(true);
    if (text == "false" || text == "False") return py::bool_(false);
  }
  return key;
}

// The marks of one check, written into the result frame before anything that may raise, so that
// rows marked for earlier keys stay marked when a later key fails.
struct PendingMarks {
  std::vector<std::uint8_t> marks;
  bool dirty = false;
  bool any = false;

  void flush(const py::object& payload, const py::object& result_df, const py::object& id) {
    if (!dirty) return;
    common::mark_result_rows(payload, result_df, id, marks);
    dirty = false;
  }
};

std::vector<std::int64_t> rows_equal_to(const py::object& source, const py::object& value) {
  py::object mask = source.attr("__eq__")(value).attr("to_numpy")(py::arg("dtype") = "bool");
  return global("np").attr("flatnonzero")(mask).cast<std::vector<std::int64_t>>();
}

py::object check(py::object self, py::object payload, py::object result_df) {
  py::object stored = self.attr("content").attr("get")("distribution", py::dict());
  std::vector<py::object> keys;
  for (py::handle key : stored) keys.push_back(py::reinterpret_borrow<py::object>(key));
  if (keys.empty()) return py::dict();

  py::object source_name = self.attr("source_column");
  py::object id = self.attr("id");
  // The comparison values in key order; a key that fails to convert fails the check once the keys
  // before it are done.
  std::vector<py::object> values;
  std::optional<py::error_already_set> failure;
  py::object source = pybridge::numpy_equivalent(payload[source_name]);
  py::object keys_dtype = pybridge::keys_dtype(source);
  for (const py::object& key : keys) {
    try {
      values.push_back(comparison_value(key, keys_dtype));
    } catch (py::error_already_set& e) {
      failure = e;
      break;
    }
  }
  if (values.empty()) throw *failure;

  const common::ObjectValues objects = by_key_text(keys_dtype) ? common::ObjectValues::kKeyTexts
                                                                : common::ObjectValues::kAsTheyAre;
  std::optional<common::KeyClasses> classes = common::classify_by_keys(source, values, objects);
  std::optional<kvcore::ClassRows> grouped;
  if (classes) {
    grouped = kvcore::rows_by_class(classes->row_class.data(), classes->row_class.size(),
                                    classes->classes);
  }
  const bool vector_route_serves = common::stand_in_serves(common::VectorRoute::kDistributionTest);
  PendingMarks pending{std::vector<std::uint8_t>(py::len(payload), 0)};
  py::object target;
  for (std::size_t k = 0; k < values.size(); ++k) {
    std::vector<std::int64_t> rows;
    if (classes) {
      const std::int32_t c = classes->key_class[k];
      if (c != kvcore::kNoClass) {
        rows.assign(grouped->rows.begin() + grouped->offsets[c],
                    grouped->rows.begin() + grouped->offsets[c + 1]);
      }
    } else {
      pending.flush(payload, result_df, id);
      rows = rows_equal_to(source, values[k]);
    }
    if (rows.empty()) continue;
    if (!target) target = pybridge::numpy_equivalent(payload[self.attr("target_column")]);
    py::object record = stored[keys[k]];
    std::vector<std::uint8_t> outside(pending.marks.size(), 0);
    bool tested = false;
    if (vector_route_serves) {
      if (auto bounds = common::distribution_bounds(record)) {
        tested = bounds->never || common::mark_outliers_at(target, rows, bounds->bounds, outside);
      }
    }
    if (!tested) {
      pending.flush(payload, result_df, id);
      py::object test = global("is_distribution_outlier");
      py::cpp_function outlier([test, record](py::object value) { return test(value, record); });
      std::vector<std::uint8_t> verdicts =
          common::apply_test(target.attr("iloc")[py::cast(rows)], outlier);
      for (std::size_t r = 0; r < rows.size(); ++r) outside[rows[r]] = verdicts[r];
    }
    for (std::int64_t row : rows) {
      if (outside[row]) {
        pending.marks[row] = 1;
        pending.dirty = pending.any = true;
      }
    }
  }
  pending.flush(payload, result_df, id);
  if (failure) throw *failure;
  if (!pending.any) return py::dict();
  return self.attr("get_violation_info")(kCode, self.attr("columns"));
}

// ---------------------------------------------------------------------------------------------
// Record

// The columns come from the two own fields, not from `columns`.
py::dict to_json(py::object self) {
  py::list columns;
  columns.append(self.attr("source_column"));
  columns.append(self.attr("target_column"));
  return common::constraint_record(self, columns);
}

void from_json(py::object cls, py::object self, py::object json_obj, py::object /*columns*/) {
  pybridge::super_(cls, self).attr("from_json")(json_obj);
  py::object get = self.attr("content").attr("get");
  self.attr("source_column") = get("source_column");
  self.attr("target_column") = get("target_column");
}

}  // namespace

PYBRIDGE_MODULE(grouped_shape_rule, m) {
  pybridge::bind_from(m, "collections", "OrderedDict");
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  pybridge::bind_from(m, service::kColumn, "DataColumn");
  pybridge::bind_from(m, service::kConstants, {"ColumnType", "ConstraintKind", "ConstraintName"});
  pybridge::bind_from(m, service::kRuleBase, "DataConstraint");
  pybridge::bind_from(m, service::kUtil,
                      {"get_best_distribution", "is_distribution_outlier", "remove_outliers"});
  common::record_stand_in(m, common::VectorRoute::kDistributionTest);

  pybridge::ClassBuilder(m, "CategoricalNumericDistributionConstraint",
                         py::make_tuple(m.attr("DataConstraint")))
      .def_cls("__init__", &init)
      .def("learn_constraints", &learn_constraints, py::arg("source_column"),
           py::arg("target_column"), py::arg("training_data"))
      .def("_check_violations", &check, py::arg("payload"), py::arg("result_df"))
      .def("to_json", &to_json)
      .def_cls("from_json", &from_json, py::arg("json_obj"), py::arg("columns") = py::dict())
      .finish();
}

// The numeric range constraint of the service path: the clusters the values of one numeric
// training column form; a payload row violates it when its value lies outside every cluster,
// each widened by the range buffer.
#include <vector>

#include "common/constraint_record.hpp"
#include "common/modules.hpp"
#include "common/payload_checks.hpp"
#include "pybridge/columns.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

// The message code `check` hands to `get_violation_info` when any payload value falls outside
// every widened range.
constexpr const char* kCode = "KVXDD9003E";

using pybridge::global;

void init(py::object cls, py::object self) {
  pybridge::super_(cls, self).attr("__init__")(global("ConstraintName").attr("SPAN_RULE"),
                                               global("ConstraintKind").attr("SINGLE_COLUMN"));
}

void learn_constraints(py::object self, py::object column, py::object training_data) {
  py::object name = column.attr("name");
  py::list columns;
  columns.append(name);
  self.attr("columns") = columns;
  py::object values = pybridge::numpy_equivalent(training_data[name]).attr("dropna")();
  // An empty or all-missing column leaves the constraint unlearnt with no ranges in `content`.
  if (py::len(values) == 0) return;
  // Each range record carries "min" and "max", which `check` reads back.
  self.attr("content")["ranges"] = global("get_numeric_ranges")(values);
  self.attr("constraint_learned") = true;
}

// The widened interval of one range, computed with the statistics module's own buffer and
// arithmetic; none when its bounds are no exact doubles (the value-by-value test decides then).
std::optional<kvcore::Bounds> widened(const py::object& col_min, const py::object& col_max) {
  // Both bounds must be exact doubles for the vectorised comparison; otherwise the caller tests
  // value by value.
  if (!common::exact_double(col_min) || !common::exact_double(col_max)) return std::nullopt;
  py::object buffer = global("get_min_max_buffer")(col_min, col_max);
  // The interval is [min - buffer, max + buffer], computed on the Python values before conversion.
  return common::exact_bounds(col_min - buffer, col_max + buffer);
}

// Takes off `unexplained` the rows whose value one range holds.
void explain_by_range(const py::object& column, const py::object& record,
                      std::vector<std::uint8_t>& unexplained) {
  py::object col_min = record["min"];
  py::object col_max = record["max"];
  if (common::stand_in_serves(common::VectorRoute::kRangeTest)) {
    if (auto bounds = widened(col_min, col_max)) {
      // `outliers_of` may give no result, and then this range falls through to the value-by-value
      // test.
      if (auto outside = common::outliers_of(column, *bounds)) {
        for (std::size_t i = 0; i < unexplained.size(); ++i) {
          // A row stays unexplained only if it was unexplained before and also lies outside this
          // range.
          unexplained[i] = unexplained[i] && (*outside)[i];
        }
        return;
      }
    }
  }
  // Only the rows no earlier range held are tested, value by value.
  py::object rows = column[pybridge::bool_array(unexplained)];
  py::object test = global("is_min_max_outlier");
  py::cpp_function outlier([test, col_min, col_max](py::object value) {
    return test(value, py::arg("col_min") = col_min, py::arg("col_max") = col_max);
  });
  std::vector<std::uint8_t> verdicts = common::apply_test(rows, outlier);
  std::size_t k = 0;
  for (std::size_t i = 0; i < unexplained.size(); ++i) {
    // The verdicts come in the order of the selected rows, so k walks them alongside the
    // still-unexplained positions.
    if (unexplained[i]) unexplained[i] = verdicts[k++];
  }
}

py::object check(py::object self, py::object payload, py::object result_df) {
  py::object ranges = self.attr("content")["ranges"];
  py::object columns = self.attr("columns");
  // Every row starts unexplained; a row violates when no range explains it.
  std::vector<std::uint8_t> unexplained(py::len(payload), 1);
  auto remaining = [&] {
    for (std::uint8_t u : unexplained)
      if (u) return true;
    return false;
  };
  py::object column;
  for (py::handle record : ranges) {
    // The payload column is read only at the first range, so a record with no ranges never reads
    // it and reports every row.
    if (!column) column = pybridge::numpy_equivalent(payload[columns[py::int_(0)]]);
    // Once every row is explained, the remaining ranges are skipped.
    if (!remaining()) continue;
    explain_by_range(column, py::reinterpret_borrow<py::object>(record), unexplained);
  }
  // An empty payload has nothing unexplained and reports nothing.
  if (!remaining()) return py::dict();
  common::mark_result_rows(payload, result_df, self.attr("id"), unexplained);

  // Recomputes each widened interval for the message, including ranges whose bounds were not exact
  // doubles, converting the bounds to primitive values.
  py::object buffer_of = global("get_min_max_buffer");
  py::object primitive = global("get_primitive_value");
  py::list pairs;
  for (py::handle record : ranges) {
    py::object col_min = record["min"];
    py::object col_max = record["max"];
    py::object buffer = buffer_of(col_min, col_max);
    pairs.append(py::make_tuple(primitive(col_min - buffer), primitive(col_max + buffer)));
  }
  py::list parameters;
  parameters.append(columns[py::int_(0)]);
  parameters.append(pairs);
  // Parameters are the column name followed by the list of (low, high) intervals.
  return self.attr("get_violation_info")(kCode, parameters);
}

py::dict to_json(py::object self) { return common::constraint_record(self, self.attr("columns")); }

// Nothing beyond the base loader is needed: `check` reads the ranges from `content` each time.
void from_json(py::object cls, py::object self, py::object json_obj) {
  pybridge::super_(cls, self).attr("from_json")(json_obj);
}

}  // namespace

PYBRIDGE_MODULE(span_rule, m) {
  m.attr("pd") = py::module_::import("pandas");
  pybridge::bind_from(m, service::kColumn, "DataColumn");
  pybridge::bind_from(m, service::kConstants, {"ConstraintKind", "ConstraintName"});
  pybridge::bind_from(m, service::kRuleBase, "DataConstraint");
  pybridge::bind_from(
      m, service::kUtil,
      {"get_numeric_ranges", "get_primitive_value", "get_min_max_buffer", "is_min_max_outlier"});
  common::record_stand_in(m, common::VectorRoute::kRangeTest);

  pybridge::ClassBuilder(m, "NumericRangeConstraint", py::make_tuple(m.attr("DataConstraint")))
      .def_cls("__init__", &init)
      .def("learn_constraints", &learn_constraints, py::arg("column"), py::arg("training_data"))
      .def("_check_violations", &check, py::arg("payload"), py::arg("result_df"))
      .def("to_json", &to_json)
      .def_cls("from_json", &from_json, py::arg("json_obj"))
      .finish();
}

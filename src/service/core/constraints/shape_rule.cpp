// The numeric distribution constraint of the service path: the continuous distribution (uniform,
// exponential or normal) that fits one numeric training column best once its interquartile
// outliers are gone; a payload row violates it when that distribution counts its value as an
// outlier.
#include <vector>

#include "common/constraint_record.hpp"
#include "common/modules.hpp"
#include "common/payload_checks.hpp"
#include "pybridge/columns.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

// The message code `check` hands to `get_violation_info` when any payload value is an outlier.
constexpr const char* kCode = "KVXDD9002E";

using pybridge::global;

void init(py::object cls, py::object self) {
  pybridge::super_(cls, self).attr("__init__")(global("ConstraintName").attr("SHAPE_RULE"),
                                               global("ConstraintKind").attr("SINGLE_COLUMN"));
  // Stays an empty dictionary until learning or loading sets it.
  self.attr("distribution") = py::dict();
}

void learn_constraints(py::object self, py::object column, py::object training_data) {
  py::object name = column.attr("name");
  py::list columns;
  columns.append(name);
  self.attr("columns") = columns;
  py::object values = pybridge::numpy_equivalent(training_data[name]).attr("dropna")();
  // An empty or all-missing column leaves the constraint unlearnt, with only `columns` set.
  if (py::len(values) == 0) return;
  // Trims training outliers using the column's percentiles before fitting, so extreme values do
  // not pull the chosen distribution.
  values = global("remove_outliers")(values, column.attr("percentiles"));
  py::object distribution = global("get_best_distribution")(values);
  self.attr("distribution") = distribution;
  // When no distribution fits, `self.distribution` holds None and the constraint stays unlearnt.
  if (!distribution.is_none()) {
    self.attr("content")["distribution"] = distribution;
    self.attr("constraint_learned") = true;
  }
}

py::object check(py::object self, py::object payload, py::object result_df) {
  py::object column = pybridge::numpy_equivalent(payload[self.attr("columns")[py::int_(0)]]);
  const std::size_t n = py::len(column);
  // An empty payload column reports nothing and writes no result column.
  if (n == 0) return py::dict();
  py::object content = self.attr("content");
  std::optional<std::vector<std::uint8_t>> marks;
  if (common::stand_in_serves(common::VectorRoute::kDistributionTest)) {
    marks = common::distribution_outliers(column, content.attr("get")("distribution"));
  }
  if (!marks) {
    py::object test = global("is_distribution_outlier");
    // Reads the distribution from `content` on each call, so it uses the learnt or loaded record,
    // not `self.distribution`.
    py::cpp_function outlier([test, content](py::object value) {
      return test(value, content.attr("get")("distribution"));
    });
    marks = common::apply_test(column, outlier);
  }
  std::size_t violations = 0;
  for (std::uint8_t mark : *marks) violations += mark;
  if (violations == 0) return py::dict();
  // Result rows are written only when at least one value violates.
  common::mark_result_rows(payload, result_df, self.attr("id"), *marks);
  return self.attr("get_violation_info")(kCode, self.attr("columns"));
}

py::dict to_json(py::object self) { return common::constraint_record(self, self.attr("columns")); }

void from_json(py::object cls, py::object self, py::object json_obj) {
  pybridge::super_(cls, self).attr("from_json")(json_obj);
  // Taken from the loaded content; a record without a distribution gives None.
  self.attr("distribution") = self.attr("content").attr("get")("distribution");
}

}  // namespace

PYBRIDGE_MODULE(shape_rule, m) {
  m.attr("pd") = py::module_::import("pandas");
  pybridge::bind_from(m, service::kColumn, "DataColumn");
  pybridge::bind_from(m, service::kConstants, {"ConstraintKind", "ConstraintName"});
  pybridge::bind_from(m, service::kRuleBase, "DataConstraint");
  pybridge::bind_from(m, service::kUtil,
                      {"get_best_distribution", "is_distribution_outlier", "remove_outliers"});
  common::record_stand_in(m, common::VectorRoute::kDistributionTest);

  pybridge::ClassBuilder(m, "NumericDistributionConstraint",
                         py::make_tuple(m.attr("DataConstraint")))
      .def_cls("__init__", &init)
      .def("learn_constraints", &learn_constraints, py::arg("column"), py::arg("training_data"))
      .def("_check_violations", &check, py::arg("payload"), py::arg("result_df"))
      .def("to_json", &to_json)
      .def_cls("from_json", &from_json, py::arg("json_obj"))
      .finish();
}

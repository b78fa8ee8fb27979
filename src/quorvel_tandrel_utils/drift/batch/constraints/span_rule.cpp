// The numeric range constraint of the batch path: the value ranges one continuous column takes in
// training, learnt from the row counts of its buckets and merged like the categorical-numeric
// ranges; a payload value violates it when it lies outside every range widened by the buffer.
#include "common/bucket_ranges.hpp"
#include "common/constraint_record.hpp"
#include "common/modules.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

using pybridge::global;

void init(py::object cls, py::object self) {
  pybridge::super_(cls, self).attr("__init__")(global("ConstraintName").attr("SPAN_RULE"),
                                               global("ConstraintKind").attr("SINGLE_COLUMN"));
}

// Content: {"ranges": [range records in ascending "min"]}. A column whose buckets hold no rows
// learns nothing: a constraint without ranges would mark every value.
void learn_constraints(py::object self, py::object column, py::object training_data) {
  py::object name = column.attr("name");
  py::list columns;
  columns.append(name);
  self.attr("columns") = columns;
  self.attr("generate_id")();

  py::str bucket_col = common::bucket_column(name);
  py::list intervals = common::bucket_intervals(column.attr("splits"));
  py::list subset;
  subset.append(bucket_col);
  // One Spark job; only one row per bucket comes back to this process.
  py::object counts_df = training_data.attr("groupBy")(bucket_col)
                             .attr("count")()
                             .attr("dropna")(py::arg("subset") = subset)
                             .attr("sort")(bucket_col)
                             .attr("toPandas")();
  std::tie(intervals, counts_df) =
      common::learnable_buckets(column, intervals, counts_df, bucket_col);
  py::list records =
      common::merged_range_records(counts_df, bucket_col, intervals, column.attr("is_integer"),
                                   global("Range"), global("merge_ranges"));
  self.attr("content")["ranges"] = records;
  self.attr("constraint_learned") = !records.empty();
}

// One `between` per range. (A whole check of an unchanged constraint runs its job instead:
// common/batch_kinds.hpp.)
void check(py::object self, py::object payload, py::object result_df) {
  py::object records = self.attr("content")["ranges"];
  py::object column = payload[self.attr("columns")[py::int_(0)]];
  py::object marks = global("pd").attr("Series")(true, py::arg("index") = column.attr("index"));
  for (const auto& [lower, upper] :
       common::range_limits(records, global("get_limits_with_buffer"))) {
    marks = marks & ~column.attr("between")(lower, upper, py::arg("inclusive") = "both");
  }
  // Rows the base dropped for a missing value are not violations of a range.
  result_df[self.attr("id")] =
      marks.attr("reindex")(result_df.attr("index"), py::arg("fill_value") = false);
}

py::dict to_json(py::object self) { return common::constraint_record(self, self.attr("columns")); }

}  // namespace

PYBRIDGE_MODULE(span_rule, m) {
  m.attr("pd") = py::module_::import("pandas");
  pybridge::bind_from(m, batch::kColumn, "DataColumn");
  pybridge::bind_from(m, batch::kIntervalSet, {"Range", "merge_ranges"});
  pybridge::bind_from(m, batch::kRuleBase, "DataConstraint");
  pybridge::bind_from(m, batch::kConstants, {"ConstraintKind", "ConstraintName"});
  pybridge::bind_from(m, batch::kRuleToolkit, "get_limits_with_buffer");

  pybridge::ClassBuilder(m, "NumericRangeConstraint", py::make_tuple(m.attr("DataConstraint")))
      .def_cls("__init__", &init)
      .def("learn_constraints", &learn_constraints, py::arg("column"), py::arg("training_data"))
      .def("_check_violations", &check, py::arg("payload"), py::arg("result_df"))
      .def("to_json", &to_json)
      .finish();
}

// The categorical-numeric range constraint of the batch path: for each frequent category of a
// source column, the value ranges its rows take in a continuous target column; a payload row of a
// learnt category violates it when its target lies outside every (widened) range of the category.
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/bucket_ranges.hpp"
#include "common/constraint_record.hpp"
#include "common/modules.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

// A category needs at least this share of the source's counted rows to get ranges.
constexpr double kMinCategoryShare = 0.02;

using pybridge::global;

void init(py::object cls, py::object self) {
  pybridge::super_(cls, self).attr("__init__")(
      global("ConstraintName").attr("CAT_NUM_RANGE_CONSTRAINT"),
      global("ConstraintKind").attr("TWO_COLUMN"));
  self.attr("source_column") = py::none();
  self.attr("target_column") = py::none();
  self.attr("content") = py::dict();
}

void learn_constraints(py::object self, py::object source, py::object target,
                       py::object training_data, py::object /*total_rows*/) {
  self.attr("source_column") = source.attr("name");
  self.attr("target_column") = target.attr("name");
  auto [source_name, target_name] = common::start_pair_learning(self, source, target);
  py::object content = self.attr("content");

  py::object value_counts = source.attr("value_counts");
  py::object limit = py::float_(kMinCategoryShare) * py::object(source.attr("count"));
  py::list categories;
  {
    py::list values = value_counts.attr("index").attr("tolist")();
    py::list counts = value_counts.attr("tolist")();
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (py::object(counts[i]) >= limit) categories.append(values[i]);
    }
  }
  if (categories.empty()) return;

  py::str bucket_col = common::bucket_column(target_name);
  py::list intervals = common::bucket_intervals(target.attr("splits"));

  // One Spark job; only one row per (category, bucket) comes back to this process.
  py::list order;
  order.append(source_name);
  order.append(bucket_col);
  py::list subset;
  subset.append(bucket_col);
  py::object counts_df =
      training_data.attr("where")(training_data[source_name].attr("isin")(categories))
          .attr("groupBy")(source_name, bucket_col)
          .attr("count")()
          .attr("dropna")(py::arg("subset") = subset)
          .attr("sort")(order)
          .attr("toPandas")();
  std::tie(intervals, counts_df) =
      common::learnable_buckets(target, intervals, counts_df, bucket_col);

  py::dict ranges;
  content["ranges"] = ranges;
  py::object range_cls = global("Range");
  py::object merge = global("merge_ranges");
  py::object processed_key = global("get_processed_key");
  py::object is_integer = target.attr("is_integer");
  // Categories in the order of their first rows, which the sort made ascending.
  for (py::handle group : counts_df.attr("groupby")(source_name, py::arg("sort") = false)) {
    auto [category, rows] = pybridge::unpack_two(group);
    ranges[processed_key(category)] =
        common::merged_range_records(rows, bucket_col, intervals, is_integer, range_cls, merge);
  }
  self.attr("constraint_learned") = true;
}

// ---------------------------------------------------------------------------------------------
// The check

struct KeyRanges {
  py::object key;
  std::vector<std::pair<py::object, py::object>> limits;  // (lower, upper) per range record
};

void or_into_result(const py::object& result_df, const py::object& id, const py::object& marks) {
  // Marks of an extension target (Arrow-backed, masked) come as its own boolean type, which need
  // not OR with the int64 result column; the base dropped the rows without a value, so plain bools
  // hold them all.
  py::object aligned = marks.attr("astype")(pybridge::builtin("bool"))
                           .attr("reindex")(result_df.attr("index"), py::arg("fill_value") = false);
  result_df[id] = py::object(result_df[id]) | aligned;
}

// One text comparison per key and one `between` per range. (A whole check of an unchanged
// constraint runs its job instead: common/batch_kinds.hpp.)
void apply(const std::vector<KeyRanges>& keys, const py::object& source, const py::object& target,
           const py::object& result_df, const py::object& id) {
  for (const KeyRanges& kr : keys) {
    py::object condition = source.attr("astype")(pybridge::builtin("str")).attr("__eq__")(kr.key);
    for (const auto& [lower, upper] : kr.limits) {
      condition = condition & ~target.attr("between")(lower, upper, py::arg("inclusive") = "both");
    }
    or_into_result(result_df, id, condition);
  }
}

void check(py::object self, py::object payload, py::object result_df) {
  // Content that fails partway leaves the marks of the categories before the failure (the job
  // declines such content, so a whole check does the same).
  py::object ranges = self.attr("content")["ranges"];
  py::object columns = self.attr("columns");
  py::object source = payload[columns[py::int_(0)]];
  py::object target = payload[columns[py::int_(1)]];
  py::object id = self.attr("id");
  py::object limits_of = global("get_limits_with_buffer");

  std::vector<KeyRanges> keys;
  try {
    for (py::handle item : ranges.attr("items")()) {
      auto [key, records] = pybridge::unpack_two(item);
      keys.push_back(KeyRanges{key, common::range_limits(records, limits_of)});
    }
  } catch (py::error_already_set&) {
    // Categories before the faulty record have marked their rows, as a category-by-category
    // check would have done before it failed.
    apply(keys, source, target, result_df, id);
    throw;
  }
  apply(keys, source, target, result_df, id);
}

// The columns come from the two own fields, not from `columns`.
py::dict to_json(py::object self) {
  py::list columns;
  columns.append(self.attr("source_column"));
  columns.append(self.attr("target_column"));
  return common::constraint_record(self, columns);
}

void from_json(py::object cls, py::object self, py::object json_obj) {
  pybridge::super_(cls, self).attr("from_json")(json_obj);
  py::object content = self.attr("content");
  self.attr("source_column") = content.attr("get")("source_column");
  self.attr("target_column") = content.attr("get")("target_column");
}

}  // namespace

PYBRIDGE_MODULE(grouped_span_rule, m) {
  m.attr("pd") = py::module_::import("pandas");
  pybridge::bind_from(m, batch::kColumn, "DataColumn");
  pybridge::bind_from(m, batch::kIntervalSet, {"Range", "merge_ranges"});
  pybridge::bind_from(m, batch::kRuleBase, "DataConstraint");
  pybridge::bind_from(m, batch::kConstants, {"ConstraintKind", "ConstraintName"});
  pybridge::bind_from(m, batch::kRuleToolkit, {"get_limits_with_buffer", "get_processed_key"});

  pybridge::ClassBuilder(m, "CategoricalNumericRangeConstraint",
                         py::make_tuple(m.attr("DataConstraint")))
      .def_cls("__init__", &init)
      .def("learn_constraints", &learn_constraints, py::arg("source_column"),
           py::arg("target_column"), py::arg("training_data"), py::arg("total_rows"))
      .def("_check_violations", &check, py::arg("payload"), py::arg("result_df"))
      .def("to_json", &to_json)
      .def_cls("from_json", &from_json, py::arg("json_obj"))
      .finish();
}

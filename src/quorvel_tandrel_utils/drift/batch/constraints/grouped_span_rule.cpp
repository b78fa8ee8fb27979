// The categorical-numeric range constraint of the batch path: for each frequent category of a
// source column, the value ranges its rows take in a continuous target column; a payload row of a
// learnt category violates it when its target lies outside every (widened) range of the category.
#include <string>
#include <utility>
#include <vector>

#include "common/batch_modules.hpp"
#include "common/text_keys.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "quorvel_tandrel_utils.drift.batch.constraints.grouped_span_rule";

// A category needs at least this share of the source's counted rows to get ranges.
constexpr double kMinCategoryShare = 0.02;

py::object global(const char* name) { return pybridge::global(kModule, name); }

py::object str_type() {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
}

void init(py::object self, py::object cls) {
  pybridge::super_(cls, self).attr("__init__")(
      global("ConstraintName").attr("CAT_NUM_RANGE_CONSTRAINT"),
      global("ConstraintKind").attr("TWO_COLUMN"));
  self.attr("source_column") = py::none();
  self.attr("target_column") = py::none();
  self.attr("content") = py::dict();
}

void learn_constraints(py::object self, py::object source, py::object target,
                       py::object training_data, py::object /*total_rows*/) {
  py::object source_name = source.attr("name");
  py::object target_name = target.attr("name");
  self.attr("source_column") = source_name;
  self.attr("target_column") = target_name;
  py::list columns;
  columns.append(source_name);
  columns.append(target_name);
  self.attr("columns") = columns;
  self.attr("generate_id")();
  py::object content = self.attr("content");
  content["source_column"] = source_name;
  content["target_column"] = target_name;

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

  py::str bucket_col = py::str("{}_buckets").format(target_name);
  py::object splits = target.attr("splits");
  py::list split_values =
      py::hasattr(splits, "tolist") ? py::list(splits.attr("tolist")()) : py::list(splits);
  py::list buckets;
  for (std::size_t i = 0; i + 1 < split_values.size(); ++i) {
    buckets.append(py::make_tuple(split_values[i], split_values[i + 1]));
  }

  // One Spark job; only one row per (category, bucket) comes back to this process.
  py::list order;
  order.append(source_name);
  order.append(bucket_col);
  py::list subset;
  subset.append(bucket_col);
  py::object ranges_df =
      training_data.attr("where")(training_data[source_name].attr("isin")(categories))
          .attr("groupBy")(source_name, bucket_col)
          .attr("count")()
          .attr("dropna")(py::arg("subset") = subset)
          .attr("sort")(order)
          .attr("toPandas")();

  if (pybridge::truthy(target.attr("is_tails_discarded"))) {
    // The first and last buckets hold the discarded tails: drop them and renumber the rest.
    py::int_ last(static_cast<Py_ssize_t>(buckets.size()) - 1);
    buckets = py::list(buckets[py::slice(1, static_cast<Py_ssize_t>(buckets.size()) - 1, 1)]);
    py::object index = ranges_df[bucket_col];
    py::object keep = (index.attr("__ne__")(0)) & (index.attr("__ne__")(last));
    ranges_df = ranges_df.attr("loc")[keep];
    py::dict renumbered;
    renumbered[bucket_col] = py::object(ranges_df[bucket_col]) - py::int_(1);
    ranges_df = ranges_df.attr("assign")(**renumbered);
  }

  py::dict ranges;
  content["ranges"] = ranges;
  py::object range_cls = global("Range");
  py::object merge = global("merge_ranges");
  py::object processed_key = global("get_processed_key");
  py::object is_integer = target.attr("is_integer");
  py::object groups = ranges_df.attr("groupby")(source_name, py::arg("sort") = false);
  for (py::handle group : groups) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(group);
    py::object rows = pair[1];
    py::list bucket_ids = rows[bucket_col].attr("tolist")();
    py::list counts = rows["count"].attr("tolist")();
    py::list category_ranges;
    for (std::size_t i = 0; i < bucket_ids.size(); ++i) {
      category_ranges.append(range_cls(py::arg("bounds") = buckets[py::int_(bucket_ids[i])],
                                       py::arg("count") = py::int_(counts[i])));
    }
    py::list merged =
        merge(category_ranges, py::arg("is_integer") = is_integer, py::arg("discard") = true);
    py::list records;
    for (py::handle r : merged) records.append(r.attr("to_json")());
    ranges[processed_key(pair[0])] = records;
  }
  self.attr("constraint_learned") = true;
}

// ---------------------------------------------------------------------------------------------
// The check

struct KeyRanges {
  py::object key;
  std::vector<std::pair<py::object, py::object>> limits;  // (lower, upper) per range record
};

std::pair<py::object, py::object> unpack_two(const py::object& value) {
  std::vector<py::object> items;
  for (py::handle item : py::iter(value)) {
    items.push_back(py::reinterpret_borrow<py::object>(item));
    if (items.size() > 2)
      pybridge::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  }
  if (items.size() < 2) {
    pybridge::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " +
                                          std::to_string(items.size()) + ")");
  }
  return {items[0], items[1]};
}

void or_into_result(const py::object& result_df, const py::object& id, const py::object& marks) {
  py::object aligned =
      marks.attr("reindex")(result_df.attr("index"), py::arg("fill_value") = false);
  result_df[id] = py::object(result_df[id]) | aligned;
}

// The pandas route: one text comparison per key and one `between` per range.
void apply_pandas(const std::vector<KeyRanges>& keys, const py::object& source,
                  const py::object& target, const py::object& result_df, const py::object& id) {
  for (const KeyRanges& kr : keys) {
    py::object condition = source.attr("astype")(str_type()).attr("__eq__")(kr.key);
    for (const auto& [lower, upper] : kr.limits) {
      condition = condition & ~target.attr("between")(lower, upper, py::arg("inclusive") = "both");
    }
    or_into_result(result_df, id, condition);
  }
}

bool numeric_target(const py::object& target) {
  py::object dtype = target.attr("dtype");
  if (!py::isinstance<py::dtype>(dtype)) return false;
  py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype);
  if (!pybridge::truthy(dt.attr("isnative"))) return false;
  // float32 values meet a float limit in float32 arithmetic under numpy's rules; keep those on the
  // pandas route.
  return (dt.kind() == 'f' && dt.itemsize() == 8) || dt.kind() == 'i' || dt.kind() == 'u';
}

template <typename T>
void mark_target(const py::array& values, const std::vector<std::int32_t>& key_of_row,
                 const std::vector<std::vector<kvcore::Limits>>& limits,
                 std::vector<std::uint8_t>& marks) {
  auto typed = py::array_t<T, py::array::c_style>::ensure(values);
  const T* data = typed.data();
  py::gil_scoped_release release;
  kvcore::mark_outside_ranges(key_of_row.data(), data, marks.size(), limits, marks.data());
}

// One pass over the rows; false when the columns or limits have no route with identical verdicts.
bool apply_fast(const std::vector<KeyRanges>& keys, const py::object& source,
                const py::object& target, const py::object& result_df, const py::object& id) {
  if (!numeric_target(target)) return false;
  std::vector<py::object> texts;
  std::vector<std::vector<kvcore::Limits>> limits;
  for (const KeyRanges& kr : keys) {
    std::vector<kvcore::Limits> key_limits;
    for (const auto& [lower, upper] : kr.limits) {
      if (!PyFloat_Check(lower.ptr()) || !PyFloat_Check(upper.ptr())) return false;
      key_limits.push_back({PyFloat_AS_DOUBLE(lower.ptr()), PyFloat_AS_DOUBLE(upper.ptr())});
    }
    // A key that is not a text never equals the payload's texts.
    if (!PyUnicode_Check(kr.key.ptr())) continue;
    texts.push_back(pybridge::str(kr.key));
    limits.push_back(std::move(key_limits));
  }
  auto key_of_row = common::KeyMatcher(texts).match(source);
  if (!key_of_row) return false;

  py::array values = py::array::ensure(target.attr("to_numpy")());
  if (!values || values.ndim() != 1 ||
      static_cast<std::size_t>(values.size()) != key_of_row->size()) {
    return false;
  }
  std::vector<std::uint8_t> marks(key_of_row->size(), 0);
  py::dtype dt = values.dtype();
  const char kind = dt.kind();
  const auto size = dt.itemsize();
  if (kind == 'f')
    mark_target<double>(values, *key_of_row, limits, marks);
  else if (kind == 'i' && size == 8)
    mark_target<std::int64_t>(values, *key_of_row, limits, marks);
  else if (kind == 'i' && size == 4)
    mark_target<std::int32_t>(values, *key_of_row, limits, marks);
  else if (kind == 'i' && size == 2)
    mark_target<std::int16_t>(values, *key_of_row, limits, marks);
  else if (kind == 'i' && size == 1)
    mark_target<std::int8_t>(values, *key_of_row, limits, marks);
  else if (kind == 'u' && size == 8)
    mark_target<std::uint64_t>(values, *key_of_row, limits, marks);
  else if (kind == 'u' && size == 4)
    mark_target<std::uint32_t>(values, *key_of_row, limits, marks);
  else if (kind == 'u' && size == 2)
    mark_target<std::uint16_t>(values, *key_of_row, limits, marks);
  else if (kind == 'u' && size == 1)
    mark_target<std::uint8_t>(values, *key_of_row, limits, marks);
  else
    return false;

  if (!keys.empty()) {
    py::object series = global("pd").attr("Series")(common::bool_array(marks),
                                                    py::arg("index") = source.attr("index"));
    or_into_result(result_df, id, series);
  }
  return true;
}

void apply(const std::vector<KeyRanges>& keys, const py::object& source, const py::object& target,
           const py::object& result_df, const py::object& id) {
  if (!apply_fast(keys, source, target, result_df, id)) {
    apply_pandas(keys, source, target, result_df, id);
  }
}

void check(py::object self, py::object payload, py::object result_df) {
  py::object ranges = self.attr("content")["ranges"];
  py::object columns = self.attr("columns");
  py::object source = payload[columns[py::int_(0)]];
  py::object target = payload[columns[py::int_(1)]];
  py::object id = self.attr("id");
  py::object limits_of = global("get_limits_with_buffer");

  std::vector<KeyRanges> keys;
  try {
    for (py::handle item : ranges.attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      KeyRanges kr{pair[0], {}};
      for (py::handle record : pair[1]) {
        kr.limits.push_back(unpack_two(limits_of(record["min"], record["max"])));
      }
      keys.push_back(std::move(kr));
    }
  } catch (py::error_already_set&) {
    // Categories before the faulty record have marked their rows, as a category-by-category
    // check would have done before it failed.
    apply(keys, source, target, result_df, id);
    throw;
  }
  apply(keys, source, target, result_df, id);
}

py::dict to_json(py::object self) {
  py::dict record;
  record["name"] = self.attr("name").attr("value");
  record["id"] = self.attr("id");
  record["kind"] = self.attr("kind").attr("value");
  py::list columns;
  columns.append(self.attr("source_column"));
  columns.append(self.attr("target_column"));
  record["columns"] = columns;
  record["content"] = self.attr("content");
  return record;
}

void from_json(py::object self, py::object cls, py::object json_obj) {
  pybridge::super_(cls, self).attr("from_json")(json_obj);
  py::object content = self.attr("content");
  self.attr("source_column") = content.attr("get")("source_column");
  self.attr("target_column") = content.attr("get")("target_column");
}

}  // namespace

PYBIND11_MODULE(grouped_span_rule, m) {
  m.attr("pd") = py::module_::import("pandas");
  pybridge::bind_from(m, batch::kColumn, "DataColumn");
  pybridge::bind_from(m, batch::kIntervalSet, {"Range", "merge_ranges"});
  pybridge::bind_from(m, batch::kRuleBase, "DataConstraint");
  pybridge::bind_from(m, batch::kConstants, {"ConstraintKind", "ConstraintName"});
  pybridge::bind_from(m, batch::kRuleToolkit, {"get_limits_with_buffer", "get_processed_key"});

  pybridge::ClassBuilder builder(m, "CategoricalNumericRangeConstraint",
                                 py::make_tuple(m.attr("DataConstraint")));
  py::object cls = builder.type();
  builder.def("__init__", [cls](py::object self) { init(self, cls); })
      .def("learn_constraints", &learn_constraints, py::arg("source_column"),
           py::arg("target_column"), py::arg("training_data"), py::arg("total_rows"))
      .def("_check_violations", &check, py::arg("payload"), py::arg("result_df"))
      .def("to_json", &to_json)
      .def(
          "from_json",
          [cls](py::object self, py::object json_obj) { from_json(self, cls, json_obj); },
          py::arg("json_obj"))
      .finish();
}

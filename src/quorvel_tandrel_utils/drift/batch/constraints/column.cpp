// Statistics of one training column on the batch path: category counts from one Spark job, or the
// numeric statistics and bucket boundaries read from the learner's summary statistics frame; and
// the column document.
#include <optional>

#include "common/column_types.hpp"
#include "common/modules.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kSparseReason = "Sparse data. 25th and 75th percentiles are same.";
constexpr const char* kSparseLog = "{} is sparse. Skipping learning.";
constexpr const char* kBinsLog = "For column {}: bins = {}, min = {}, max = {}";
constexpr const char* kDiscardLog = "Discarding tails for column {} since {} bins > {} limit";
constexpr const char* kTooManyBinsReason =
    "Total bins[{}] are more than the specified limit[{}] even after discarding off tails. ";
constexpr const char* kTooManyBinsAdvice =
    "Please consider changing the tail_discard_threshold parameter.";
constexpr const char* kNotReducibleLog = "Not able to reduce bins for column {}. Skipped learning.";

using pybridge::global;

void log_info(const py::object& message) { global("logger").attr("info")(message); }

py::object column_type(const char* member) { return global("ColumnType").attr(member); }

using common::is_counted_type;

// Rounds up with numpy, then turns the result into a plain Python int. For example, 7.2 becomes 8,
// so a fractional bin count still covers the whole span.
py::object ceil_to_int(const py::object& value) {
  return py::int_(global("np").attr("ceil")(value));
}

// Sets every field to its default before any learning, so that compute_stats and to_json can read
// the flags and counts. The name must pass the exact str type check before anything is stored.
// value_counts, min, max, mean, std, percentiles and bin_width are set only by later steps.
void init(py::object self, py::object name, py::object dtype) {
  pybridge::check_exact_type(name, &PyUnicode_Type, "name");
  self.attr("name") = name;
  self.attr("dtype") = dtype;
  self.attr("sparse") = false;
  self.attr("skip_learning") = false;
  self.attr("summary") = py::none();
  self.attr("splits") = py::list();
  self.attr("is_integer") = false;
  self.attr("count") = 0;
  self.attr("approx_count_distinct") = 0;
  self.attr("is_tails_discarded") = false;
  self.attr("tail_thresholds") = py::none();
  self.attr("skip_learning_reason") = py::none();
}

// A column already marked skipped records only total_rows as its count. A counted type learns
// category frequencies. Every other column takes the numeric path, which reads self.summary, so
// the summary row must be set before this call.
void compute_stats(py::object self, py::object training_data, py::object total_rows,
                   py::object max_bins_for_range_constraint, py::object tail_discard_threshold) {
  py::float_ threshold(pybridge::as_double(tail_discard_threshold));
  if (pybridge::truthy(self.attr("skip_learning"))) {
    self.attr("count") = total_rows;
    return;
  }
  py::object name = self.attr("name");
  // dropna removes the row for the null group, so nulls never enter the frequencies or the count.
  // For example, values a, a, b, null give a:2, b:1 and a count of 3.
  if (is_counted_type(self.attr("dtype"))) {
    // One Spark job; only one row per distinct value comes back to this process.
    py::object counts = training_data.attr("groupBy")(name)
                            .attr("count")()
                            .attr("dropna")()
                            .attr("sort")(name)
                            .attr("withColumnRenamed")("count", "frequency")
                            .attr("toPandas")();
    // The frequencies become a Series indexed by the distinct values, kept in the sorted order
    // that Spark returned.
    py::object value_counts = counts.attr("set_index")(name)["frequency"];
    py::object total = py::int_(value_counts.attr("sum")());
    self.attr("value_counts") = value_counts;
    self.attr("count") = total;
    return;
  }
  // Spark dtypes is a list of (column name, type string) pairs; the dict maps each name to its
  // type string.
  py::dict spark_types(training_data.attr("dtypes"));
  py::object type_name = spark_types[name];
  // The check is a substring test on the Spark type name. For example, "int" and "bigint" give
  // True and "double" gives False.
  self.attr("is_integer") = py::bool_(type_name.attr("__contains__")("int"));
  // Called through the object, so the method bound on the class is the one that runs.
  self.attr("set_numeric_stats")(max_bins_for_range_constraint, threshold);
}

// The summary's figures of the column: count, extremes, moments, quartiles, tail values.
void take_summary(const py::object& self, const py::object& s, const py::list& tail_labels) {
  self.attr("count") = py::int_(s["count"]);
  self.attr("min") = s["min"];
  self.attr("max") = s["max"];
  self.attr("mean") = s["mean"];
  self.attr("std") = s["stddev"];
  py::list percentiles;
  for (const char* label : {"25%", "50%", "75%"}) percentiles.append(s[label]);
  self.attr("percentiles") = percentiles;
  // When the 25% and 75% quartiles are equal, the column is marked sparse; set_numeric_stats then
  // skips learning for it.
  self.attr("sparse") = py::bool_(pybridge::equals(s["25%"], s["75%"]));
  py::dict tails;
  // tail_thresholds maps each label from get_tail_thresholds to that label's value in the summary
  // row.
  for (py::handle label : tail_labels) tails[label] = s[label];
  self.attr("tail_thresholds") = tails;
}

struct BinSpan {
  py::object minimum, maximum, bins;
};

// The span the buckets cover: the whole column, or without its tails when it needs more buckets
// than allowed; none (the column marked skipped, with its reason) when even that needs too many.
std::optional<BinSpan> bin_span(const py::object& self, const py::object& s,
                                const py::list& tail_labels, const py::object& max_bins) {
  py::object name = self.attr("name");
  // The first attempt covers the column's full min to max, with the summary's bin count rounded
  // up.
  BinSpan span{s["min"], s["max"], ceil_to_int(s["bins"])};
  log_info(pybridge::format(kBinsLog, name, span.bins, span.minimum, span.maximum));
  // A bin count equal to the limit is accepted; only a count strictly above it triggers discarding
  // the tails.
  if (!(span.bins > max_bins)) return span;

  log_info(pybridge::format(kDiscardLog, name, span.bins, max_bins));
  // The first tail label is taken as the lower bound and the second as the upper bound.
  span.minimum = s[tail_labels[0]];
  span.maximum = s[tail_labels[1]];
  // The bin count is recomputed over the narrowed span with the same width. For example, tails 10
  // and 90 with bin_width 8 give 80/8 = 10 bins, and a width of 7.5 gives ceil(10.67) = 11.
  span.bins = ceil_to_int((span.maximum - span.minimum) / py::object(s["bin_width"]));
  log_info(pybridge::format(kBinsLog, name, span.bins, span.minimum, span.maximum));
  if (span.bins > max_bins) {
    py::str reason =
        pybridge::format(kTooManyBinsReason, span.bins, max_bins) + py::str(kTooManyBinsAdvice);
    self.attr("skip_learning") = true;
    self.attr("skip_learning_reason") = reason;
    log_info(reason);
    log_info(pybridge::format(kNotReducibleLog, name));
    return std::nullopt;
  }
  // This flag is set only when the narrowed span fits within the limit; close_tail_buckets depends
  // on it.
  self.attr("is_tails_discarded") = true;
  return span;
}

// Bucket boundaries over the span: whole-number steps for an integer column, so that its learnt
// ranges hold whole numbers; evenly spaced ones otherwise.
void set_splits(const py::object& self, const py::object& s, const BinSpan& span) {
  py::object np = global("np");
  if (pybridge::truthy(self.attr("is_integer"))) {
    // The integer width is the summary width rounded up, e.g. 2.3 becomes 3. arange runs to max
    // plus one width so that max falls inside the last bucket: min 0, max 10 and width 3 give 0,
    // 3, 6, 9, 12.
    py::object width =
        np.attr("ceil")(s.attr("loc")["bin_width"]).attr("astype")(pybridge::builtin("int"));
    self.attr("bin_width") = width;
    self.attr("splits") = np.attr("arange")(span.minimum, span.maximum + width, width,
                                            py::arg("dtype") = np.attr("int64"));
  } else {
    // linspace places exactly `bins` points from min to max inclusive and, with retstep, also
    // returns the step. For example, 0, 10 and 5 give 0, 2.5, 5, 7.5, 10 with a step of 2.5.
    py::tuple spaced =
        np.attr("linspace")(span.minimum, span.maximum, span.bins, py::arg("retstep") = true);
    self.attr("splits") = spaced[0];
    self.attr("bin_width") = spaced[1];
  }
}

// With the tails discarded, the column's own extremes close the two tail buckets (as plain ints
// on an integer column when they are whole).
void close_tail_buckets(const py::object& self) {
  // The column's real extremes are prepended and appended around the narrowed splits, so values in
  // the discarded tails still fall into an end bucket. For example, min 0, splits [5, 10, 15] and
  // max 20 give [0, 5, 10, 15, 20].
  const bool is_integer = pybridge::truthy(self.attr("is_integer"));
  auto tail_end = [&](py::object value) -> py::object {
    // Only a whole float is converted: 3.0 becomes 3, while 3.5 stays a float.
    if (is_integer && py::isinstance<py::float_>(value) &&
        pybridge::truthy(value.attr("is_integer")())) {
      return py::int_(value);
    }
    return value;
  };
  py::list splits;
  splits.append(tail_end(self.attr("min")));
  for (py::handle boundary : self.attr("splits").attr("tolist")()) splits.append(boundary);
  splits.append(tail_end(self.attr("max")));
  self.attr("splits") = splits;
}

// take_summary runs first because the sparse test depends on it. The sparse check comes before the
// existing-skip check, so a sparse column always gets the sparse reason. A column already skipped
// keeps its summary figures but gets no splits.
void set_numeric_stats(py::object self, py::object max_bins, py::object tail_discard_threshold) {
  py::float_ threshold(pybridge::as_double(tail_discard_threshold));
  py::object s = self.attr("summary");
  py::list tail_labels = global("get_tail_thresholds")(threshold);
  take_summary(self, s, tail_labels);

  if (pybridge::truthy(self.attr("sparse"))) {
    self.attr("skip_learning") = true;
    self.attr("skip_learning_reason") = kSparseReason;
    log_info(pybridge::format(kSparseLog, self.attr("name")));
    log_info(py::str(kSparseReason));
    return;
  }
  if (pybridge::truthy(self.attr("skip_learning"))) return;

  std::optional<BinSpan> span = bin_span(self, s, tail_labels, max_bins);
  // When no span is returned, bin_span has already set skip_learning and its reason.
  if (!span) return;
  set_splits(self, s, *span);
  // Must run after set_splits, since it extends the splits that call produced.
  if (pybridge::truthy(self.attr("is_tails_discarded"))) close_tail_buckets(self);
}

// Numeric figures are written only for an unskipped column whose dtype is the NUMERIC_CONTINUOUS
// member itself (an identity test). The skip reason appears only when it is not None.
py::dict to_json(py::object self) {
  py::object primitive = global("get_primitive_value");
  py::dict doc;
  doc["name"] = self.attr("name");
  // The enum's value is stored; the set's from_json rebuilds the dtype with ColumnType(value).
  doc["dtype"] = self.attr("dtype").attr("value");
  doc["count"] = primitive(self.attr("count"));
  doc["approx_count_distinct"] = primitive(self.attr("approx_count_distinct"));
  doc["sparse"] = self.attr("sparse");
  doc["skip_learning"] = self.attr("skip_learning");
  if (!pybridge::truthy(self.attr("skip_learning")) &&
      column_type("NUMERIC_CONTINUOUS").is(self.attr("dtype"))) {
    doc["min"] = primitive(self.attr("min"));
    doc["max"] = primitive(self.attr("max"));
    doc["mean"] = primitive(self.attr("mean"));
    doc["std"] = primitive(self.attr("std"));
    py::list percentiles;
    for (py::handle p : self.attr("percentiles")) percentiles.append(primitive(p));
    doc["percentiles"] = percentiles;
    if (!pybridge::truthy(self.attr("sparse")))
      doc["bin_width"] = primitive(self.attr("bin_width"));
    doc["is_tails_discarded"] = self.attr("is_tails_discarded");
    doc["tail_thresholds"] = self.attr("tail_thresholds");
  }
  py::object reason = self.attr("skip_learning_reason");
  if (!reason.is_none()) doc["skip_learning_reason"] = reason;
  return doc;
}

// Fields are read with get, so a missing key becomes None, except that bin_width and
// tail_thresholds keep their current values when absent. Numeric figures are read for both
// continuous and discrete dtypes. Splits and value_counts are not restored.
void from_json(py::object self, py::object json_obj) {
  py::object get = json_obj.attr("get");
  self.attr("count") = get("count");
  self.attr("sparse") = get("sparse");
  self.attr("skip_learning") = get("skip_learning");
  py::object dtype = self.attr("dtype");
  if (pybridge::equals(dtype, column_type("NUMERIC_CONTINUOUS")) ||
      pybridge::equals(dtype, column_type("NUMERIC_DISCRETE"))) {
    for (const char* key : {"min", "max", "mean", "std", "percentiles", "count_actual"}) {
      self.attr(key) = get(key);
    }
  }
  if (json_obj.contains("bin_width")) self.attr("bin_width") = get("bin_width");
  if (json_obj.contains("tail_thresholds")) self.attr("tail_thresholds") = get("tail_thresholds");
  // Reset first so that a document without the key always loads as not discarded.
  self.attr("is_tails_discarded") = false;
  if (json_obj.contains("is_tails_discarded")) {
    self.attr("is_tails_discarded") = get("is_tails_discarded");
  }
  self.attr("skip_learning_reason") = get("skip_learning_reason");
}

}  // namespace

// The imports and bound names become module globals, which the global() lookups above resolve at
// call time. compute_stats defaults the tail threshold to 0.01, while set_numeric_stats requires
// it.
PYBRIDGE_MODULE(column, m) {
  m.attr("logging") = py::module_::import("logging");
  m.attr("np") = py::module_::import("numpy");
  pybridge::bind_from(m, batch::kConstants, "ColumnType");
  pybridge::bind_from(m, batch::kRuleToolkit, {"get_primitive_value", "get_tail_thresholds"});
  m.attr("logger") = pybridge::module_logger();

  pybridge::ClassBuilder(m, "DataColumn")
      .def("__init__", &init, py::arg("name"), py::arg("dtype"))
      .def("compute_stats", &compute_stats, py::arg("training_data"), py::arg("total_rows"),
           py::arg("max_bins_for_range_constraint"), py::arg("tail_discard_threshold") = 0.01)
      .def("set_numeric_stats", &set_numeric_stats, py::arg("max_bins_for_range_constraint"),
           py::arg("tail_discard_threshold"))
      .def("to_json", &to_json)
      .def("from_json", &from_json, py::arg("json_obj"))
      .finish();
}

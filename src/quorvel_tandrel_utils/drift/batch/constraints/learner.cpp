// The batch constraint learner: the summary statistics frame, the column statistics stage, the
// bucket columns, the single-column and two-column stages, and the learning road that runs them
// on a Spark training frame.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/column_types.hpp"
#include "common/modules.hpp"
#include "kvcore/buckets.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

// Texts of the log and of the progress callback.
constexpr const char* kNumericalColumnsLog = "******** Numerical Columns [{}]: {} ********";
constexpr const char* kSummaryStatsDone = "Data Drift: Summary Stats Calculated";
constexpr const char* kCountingRows = "[SPARK-OP] Counting rows in training data.";
constexpr const char* kRowsCounted = "[SPARK-OP] {} rows in training data.";
constexpr const char* kAddingBuckets = "Adding bucketed columns to training data";
constexpr const char* kBucketAdded = " - Added column {} buckets transformation.";
constexpr const char* kDistinctCounting =
    "[SPARK-OP] Calculating approx distinct count in feature columns.";
constexpr const char* kDistinctCounted =
    "[SPARK-OP] Calculated approx distinct count in feature columns. {}";
constexpr const char* kComputingStats = "Computing stats for column: {}";
constexpr const char* kColumnStatsDone = "Data Drift: Column Stats calculated.";
constexpr const char* kRatioReason =
    "The number of unique values[{}] is too high for total count [{}].";
constexpr const char* kCountReason = "The number of unique values[{}] is too high.";
constexpr const char* kReduceAdvice =
    " Try to reduce the number of unique values in the column or ";
constexpr const char* kRaiseThreshold = "increase the categorical_unique_threshold [{}].";
constexpr const char* kRaiseMaximum = "increase the max_distinct_categories [{}].";
constexpr const char* kThresholdRange = "categorical_unique_threshold must be between 0 and 1";
constexpr const char* kMaximumRange = "max_distinct_categories must be greater than 0";
constexpr const char* kColumnHeader = "(#/total) : Column,Constraint,Time(ms)";
constexpr const char* kColumnLine = "({}/{}) : {},{},{}";
constexpr const char* kPairHeader = "(#/total) : SourceColumn,TargetColumn,Constraint,Time(ms)";
constexpr const char* kPairLine = "({}/{}) : {},{},{},{}";
constexpr const char* kCatNumColumnsLog = "******** CatNum Range Columns [{}]: {} ********";
constexpr const char* kCatCatColumnsLog = "******** CatCat Distribution Columns [{}]: {} ********";
constexpr const char* kSkippingPair =
    "Skipping combination '{}' from constraint learning process as it has {} unique values.";
constexpr const char* kProcessed = "Data Drift: ({}/{}) {} columns processed";
constexpr const char* kEmptyTrainingData =
    "The training data has no rows: there is nothing to learn constraints from.";
constexpr const char* kUntypedColumn =
    "The column {0!r} holds no value and has no type (Spark types it as void): there is nothing "
    "to learn from it. Give it a type, by casting it (e.g. col({0!r}).cast(\"double\")) or by "
    "creating the frame with a schema.";
constexpr const char* kUnlistedNonNumericColumn =
    "The column {0!r} is neither numeric nor listed in categorical_columns (Spark types it as "
    "{1}): it cannot be learnt as a number. List it in categorical_columns, or cast it to a "
    "number (e.g. col({0!r}).cast(\"double\")).";
constexpr const char* kUnusableBuckets =
    "The bucket boundaries {} do not form two or more increasing buckets. Skipped learning.";

constexpr const char* kColStatsDoc = "Class to compute column information from training data";
constexpr const char* kSingleDoc = "Class to learn single column constraints from training data";
constexpr const char* kTwoDoc = "Class to learn two column constraints from training data";
constexpr const char* kSingleLearnDoc = "Learns/mines single column constraints from a dataset";
constexpr const char* kTwoLearnDoc =
    "Method that learns/mines two column constraints from training data";

// Progress is reported after every fifth item of a pass, on top of the final report of the pass.
constexpr int kProgressEvery = 5;

using pybridge::global;

// logger is the module attribute set when the module is built.
void log_info(const py::object& message) { global("logger").attr("info")(message); }

// status is passed by keyword, so the callback must accept a parameter named status. compute_stats
// also calls the callback with one positional argument.
void report(const py::object& self, const py::object& status) {
  self.attr("callback")(py::arg("status") = status);
}

// This is wall-clock time from time.time, in milliseconds. It is used only to time each learnt
// item.
double now_ms() { return global("time").attr("time")().cast<double>() * 1000.0; }

using common::is_counted_type;

void check_lists(const py::object& feature_columns, const py::object& categorical_columns) {
  pybridge::check_exact_type(feature_columns, &PyList_Type, "feature_columns");
  pybridge::check_exact_type(categorical_columns, &PyList_Type, "categorical_columns");
}

// ---------------------------------------------------------------------------------------------
// DataConstraintLearner

void learner_init(py::object self, py::object training_data, py::object feature_columns,
                  py::object categorical_columns, py::object callback) {
  // The lists are checked before anything is stored. Both are kept as sorted copies. The numerical
  // columns are the features not listed as categorical. Categorical names that are not features
  // stay in categorical_columns.
  check_lists(feature_columns, categorical_columns);
  self.attr("training_data") = training_data;
  self.attr("feature_columns") = pybridge::sorted(feature_columns);
  self.attr("categorical_columns") = pybridge::sorted(categorical_columns);
  self.attr("callback") = callback;
  py::list categorical = self.attr("categorical_columns");
  py::list numerical;
  for (py::handle name : self.attr("feature_columns")) {
    if (!categorical.contains(name)) numerical.append(name);
  }
  self.attr("numerical_columns") = pybridge::sorted(numerical);
  py::list listed = self.attr("numerical_columns");
  log_info(pybridge::format(kNumericalColumnsLog, listed.size(), listed));
}

// The result has one row per statistic and one column per numerical column. When there are no
// numerical columns, an empty DataFrame is returned before any Spark job runs.
py::object compute_summary_df(py::object self, py::object tail_discard_threshold) {
  py::float_ threshold(pybridge::as_double(tail_discard_threshold));
  py::list numerical = self.attr("numerical_columns");
  py::object pd = global("pd");
  if (numerical.empty()) return pd.attr("DataFrame")();

  py::object tabulate = py::module_::import("tabulate").attr("tabulate");
  py::list statistics;
  for (const char* label : {"count", "mean", "stddev", "min", "25%", "50%", "75%", "max"}) {
    statistics.append(label);
  }
  // Whatever labels get_tail_thresholds returns for the threshold become extra statistics,
  // requested from Spark's summary next to the fixed ones.
  for (py::handle label : global("get_tail_thresholds")(threshold)) statistics.append(label);

  // One Spark job for every statistic of every numerical column.
  py::object frame = self.attr("training_data")
                         .attr("select")(numerical)
                         .attr("summary")(statistics)
                         .attr("toPandas")()
                         .attr("set_index")("summary")
                         .attr("astype")(pybridge::builtin("float"));
  py::object loc = frame.attr("loc");
  py::object np = global("np");
  auto row = [&](const char* label) { return py::object(loc[py::str(label)]); };
  auto log_frame = [&]() {
    log_info(py::str("\n") + py::str(tabulate(frame, py::arg("headers") = frame.attr("columns"))));
  };
  // bin_width is 2·IQR/∛count/3. For count 1000, IQR 30 and width 100: bin_width = 60/10/3 = 2,
  // bins = 50, and expected = round(1000/(10·50)) = 2. An IQR of 0 gives bins of inf under pandas
  // division and expected 0.
  loc[py::str("width")] = row("max") - row("min");
  loc[py::str("iqr")] = row("75%") - row("25%");
  loc[py::str("bin_width")] = (py::float_(2.0) * row("iqr")) /
                              np.attr("power")(row("count"), py::float_(1.0 / 3.0)) /
                              py::float_(3.0);
  // The frame is logged twice: once after the width rows, and again with bins and expected.
  log_frame();
  loc[py::str("bins")] = row("width") / row("bin_width");
  loc[py::str("expected")] = np.attr("round")(row("count") / (py::float_(10.0) * row("bins")));
  log_frame();
  return frame;
}

// The boundaries handed to Spark's Bucketizer: the column's splits, repaired so that a bucketizer
// accepts them, or none when they cannot form two increasing buckets.
py::object bucketizer_splits(const py::object& column) {
  // The column's splits are copied into doubles so that repair_bucket_splits can work on them in
  // place. Its false result becomes None, which the caller treats as a reason to skip the column.
  std::vector<double> splits;
  for (py::handle boundary : column.attr("splits")) {
    splits.push_back(pybridge::as_double(boundary));
  }
  if (!kvcore::repair_bucket_splits(splits, pybridge::truthy(column.attr("is_tails_discarded")))) {
    return py::none();
  }
  return py::cast(splits);
}

// The Spark types of a frame's columns, looked up by name as Spark resolves a name: the column
// of exactly that name, else, unless the session compares names with their letter case
// ("spark.sql.caseSensitive"), the one column whose name differs from it only in letter case ("V"
// reads column "v"). None when the frame has no such column or several (Spark then names the
// fault itself). The session's setting and the names by letter case are read once, when a name
// first has no exact match.
class SparkTypes {
 public:
  // The schema is read once. If it repeats a name, the later field's type replaces the earlier
  // one.
  explicit SparkTypes(const py::object& training_data) : training_data_(training_data) {
    py::object fields = training_data.attr("schema").attr("fields");
    for (py::handle field : fields) {
      exact_[field.attr("name")] = field.attr("dataType");
    }
  }

  py::object of(py::handle name) {
    // The exact name wins. A name that is not a string cannot match by letter case, so it gets
    // None.
    if (exact_.contains(name)) return exact_[name];
    if (!PyUnicode_Check(name.ptr())) return py::none();
    if (!by_case_) by_case_ = names_by_case();
    // dict.get gives None both for a name no column has and for one that several columns share.
    return by_case_->attr("get")(pybridge::lower(name));
  }

 private:
  // Each name in lower case -> its column's type, none where several columns share it; empty
  // when the session compares names with their letter case.
  py::dict names_by_case() const {
    py::dict out;
    py::object setting = training_data_.attr("sparkSession").attr("conf").attr("get")(
        "spark.sql.caseSensitive", "false");
    // The setting is stripped and lower-cased before the test, so " TRUE " also counts as
    // case-sensitive.
    if (pybridge::equals(pybridge::lower(pybridge::str(setting).attr("strip")()),
                         py::str("true"))) {
      return out;
    }
    for (auto [name, spark_type] : exact_) {
      py::str lowered = pybridge::lower(name);
      // A second column with the same lower-case name turns the entry into None. A third one
      // leaves it None, because the key is then already present.
      out[lowered] = out.contains(lowered) ? py::object(py::none())
                                           : py::reinterpret_borrow<py::object>(spark_type);
    }
    return out;
  }

  py::object training_data_;
  py::dict exact_;
  std::optional<py::dict> by_case_;
};

// Feature columns that learning cannot read are refused before any job runs, each from its Spark
// type, whatever the letter case they are named in. Spark types a column that holds no value as
// void when it infers the types (a pandas column of only None): its statistics leave it out and no
// bound or category could be learnt from it. A column that is not listed as categorical is learnt
// as a number: its statistics come from Spark's summary, which reads numbers and texts only, and
// its buckets from Spark's Bucketizer; any other (a boolean, a date) would be missing from the
// summary and fail deep inside a step. A text column goes on as before: one holding only numbers
// is learnt from them, any other fails where its summary is read as numbers. A column the frame
// lacks is left for Spark to name.
void refuse_unreadable_columns(const py::object& training_data, const py::list& feature_columns,
                               const py::list& numerical_columns) {
  // None from SparkTypes.of is not a NullType, so an absent column passes the first loop and is
  // skipped in the second. All feature columns are checked for void type. Only numerical ones are
  // checked for being numeric or text.
  py::module_ types = py::module_::import("pyspark.sql.types");
  SparkTypes spark_types(training_data);
  for (py::handle name : feature_columns) {
    if (py::isinstance(spark_types.of(name), types.attr("NullType"))) {
      pybridge::raise(PyExc_ValueError, pybridge::format(kUntypedColumn, name).cast<std::string>());
    }
  }
  for (py::handle name : numerical_columns) {
    py::object spark_type = spark_types.of(name);
    if (spark_type.is_none()) continue;
    if (!py::isinstance(spark_type, types.attr("NumericType")) &&
        !py::isinstance(spark_type, types.attr("StringType"))) {
      pybridge::raise(PyExc_ValueError,
                      pybridge::format(kUnlistedNonNumericColumn, name,
                                       spark_type.attr("simpleString")())
                          .cast<std::string>());
    }
  }
}

py::object learn_constraints(py::object self, py::object enable_two_col_learner,
                             py::object categorical_unique_threshold,
                             py::object max_distinct_categories, py::object max_ranges_modifier,
                             py::object tail_discard_threshold,
                             pybridge::FreshList user_overrides) {
  // Both thresholds are converted to float before any Spark job, so a value that is not a number
  // fails at once. These floats, not the raw arguments, are the ones recorded in user_inputs.
  py::float_ unique_threshold(pybridge::as_double(categorical_unique_threshold));
  py::float_ tail_threshold(pybridge::as_double(tail_discard_threshold));
  // This check runs before the summary job, the row count and everything else that touches the
  // data.
  refuse_unreadable_columns(self.attr("training_data"), self.attr("feature_columns"),
                            self.attr("numerical_columns"));

  // The method is reached through its name-mangled attribute, so a subclass that redefines
  // __compute_summary_df is honoured.
  self.attr("summary_df") = self.attr("_DataConstraintLearner__compute_summary_df")(tail_threshold);
  report(self, py::str(kSummaryStatsDone));
  py::object constraint_set = global("DataConstraintSet")();
  self.attr("constraint_set") = constraint_set;
  constraint_set.attr("summary_stats") = self.attr("summary_df");

  log_info(py::str(kCountingRows));
  // count() runs a Spark job. The result feeds the column statistics, the limits based on distinct
  // counts, and the two-column stage.
  py::object total_rows = self.attr("training_data").attr("count")();
  log_info(pybridge::format(kRowsCounted, total_rows));

  global("ColStatsComputer")(constraint_set, self.attr("training_data"), self.attr("summary_df"),
                             self.attr("feature_columns"), self.attr("categorical_columns"),
                             self.attr("callback"))
      .attr("compute_stats")(total_rows, unique_threshold, max_distinct_categories,
                             max_ranges_modifier, tail_threshold);

  log_info(py::str(kAddingBuckets));
  for (py::handle item : constraint_set.attr("columns").attr("items")()) {
    auto [name, column] = pybridge::unpack_two(item);
    // Bucket columns are added only for columns that are not counted types, not sparse and not
    // skipped. The single-column and two-column stages filter the same way, so each range-type
    // column that is learnt has its buckets column.
    if (is_counted_type(column.attr("dtype"))) continue;
    if (pybridge::truthy(column.attr("sparse"))) continue;
    if (pybridge::truthy(column.attr("skip_learning"))) continue;
    py::object splits = bucketizer_splits(column);
    if (splits.is_none()) {
      // Skewed or narrow columns can leave too few distinct boundaries; such a column is left
      // out of learning rather than ending the whole run.
      py::str reason = pybridge::format(kUnusableBuckets, pybridge::str(column.attr("splits")));
      // Marking the column skipped keeps both later stages from reading the buckets column that it
      // never got.
      column.attr("skip_learning") = true;
      column.attr("skip_learning_reason") = reason;
      log_info(pybridge::format("{}: {}", name, reason));
      continue;
    }
    py::object bucketizer_cls = py::module_::import("pyspark.ml.feature").attr("Bucketizer");
    // The output column is "<name>_buckets". With handleInvalid "keep", Spark puts invalid values
    // into an extra bucket instead of failing.
    py::object bucketizer =
        bucketizer_cls(py::arg("splits") = splits, py::arg("inputCol") = name,
                       py::arg("outputCol") = pybridge::format("{}_buckets", name),
                       py::arg("handleInvalid") = "keep");
    // The frame is replaced by the transformed one, so the stage learners built below receive a
    // frame that carries every buckets column.
    self.attr("training_data") = bucketizer.attr("transform")(self.attr("training_data"));
    log_info(pybridge::format(kBucketAdded, column.attr("name")));
  }

  global("SingleColCtrLearner")(constraint_set, self.attr("training_data"),
                                self.attr("feature_columns"), self.attr("categorical_columns"),
                                self.attr("callback"))
      .attr("learn_constraints")(py::arg("user_overrides") = user_overrides);
  // The two-column stage runs only when enabled. It alone receives the row count and
  // max_distinct_categories.
  if (pybridge::truthy(enable_two_col_learner)) {
    global("TwoColCtrLearner")(constraint_set, self.attr("training_data"),
                               self.attr("feature_columns"), self.attr("categorical_columns"),
                               self.attr("callback"))
        .attr("learn_constraints")(py::arg("total_rows") = total_rows,
                                   py::arg("max_distinct_categories") = max_distinct_categories,
                                   py::arg("user_overrides") = user_overrides);
  }

  // This records the inputs that the constraint set was learnt with, stored on the set that is
  // returned.
  py::dict user_inputs;
  user_inputs["enable_two_col_learner"] = enable_two_col_learner;
  user_inputs["categorical_unique_threshold"] = unique_threshold;
  user_inputs["max_distinct_categories"] = max_distinct_categories;
  user_inputs["max_ranges_modifier"] = max_ranges_modifier;
  user_inputs["tail_discard_threshold"] = tail_threshold;
  user_inputs["user_overrides"] = user_overrides;
  constraint_set.attr("user_inputs") = user_inputs;
  return constraint_set;
}

// ---------------------------------------------------------------------------------------------
// ColStatsComputer

void col_stats_init(py::object self, py::object ctrset, py::object training_data,
                    py::object summary_df, py::object feature_columns,
                    py::object categorical_columns, py::object callback) {
  // The references are stored as given, without the sorting that learner_init applies.
  check_lists(feature_columns, categorical_columns);
  self.attr("constraint_set") = ctrset;
  self.attr("training_data") = training_data;
  self.attr("summary_df") = summary_df;
  self.attr("feature_columns") = feature_columns;
  self.attr("categorical_columns") = categorical_columns;
  self.attr("callback") = callback;
}

// The threshold must lie strictly between 0 and 1, so 0.5 passes and both 0 and 1 raise. The
// maximum must be above 0.
void validate_params(py::object /*self*/, py::object categorical_unique_threshold,
                     py::object max_distinct_categories) {
  if (categorical_unique_threshold <= py::int_(0) || categorical_unique_threshold >= py::int_(1)) {
    pybridge::raise(PyExc_ValueError, kThresholdRange);
  }
  if (max_distinct_categories <= py::int_(0)) pybridge::raise(PyExc_ValueError, kMaximumRange);
}

py::dict approx_distinct_counts(const py::object& self, const py::list& feature_columns) {
  py::object approx_count_distinct =
      py::module_::import("pyspark.sql.functions").attr("approx_count_distinct");
  log_info(py::str(kDistinctCounting));
  py::dict counts;
  // Without feature columns an empty select would bring every row to the driver.
  if (!feature_columns.empty()) {
    py::list expressions;
    for (py::handle name : feature_columns) {
      expressions.append(approx_count_distinct(name).attr("alias")(name));
    }
    py::object transposed = self.attr("training_data")
                                .attr("select")(expressions)
                                .attr("toPandas")()
                                .attr("transpose")();
    // Transposing a single-row result gives one row per column. With one column, squeeze would
    // turn the 1×1 frame into a scalar, so to_dict()[0] picks the counts dict out of {0: {name:
    // count}} instead. With several columns, squeeze gives a Series of name to count.
    if (feature_columns.size() == 1) {
      counts = transposed.attr("to_dict")()[py::int_(0)];
    } else {
      counts = transposed.attr("squeeze")().attr("to_dict")();
    }
  }
  log_info(pybridge::format(kDistinctCounted, counts));
  return counts;
}

void compute_stats(py::object self, py::object total_rows, py::object categorical_unique_threshold,
                   py::object max_distinct_categories, py::object max_ranges_modifier,
                   py::object tail_discard_threshold) {
  py::float_ unique_threshold(pybridge::as_double(categorical_unique_threshold));
  py::float_ tail_threshold(pybridge::as_double(tail_discard_threshold));
  py::list feature_columns(self.attr("feature_columns"));
  // Zero rows raise only when there are features to learn. With no features, the empty input goes
  // on and nothing is learnt.
  if (!feature_columns.empty() && pybridge::equals(total_rows, py::int_(0))) {
    // The discrete limit takes log2 of the row count and the ratio rule divides by it.
    pybridge::raise(PyExc_ValueError, kEmptyTrainingData);
  }
  py::dict approx_count = approx_distinct_counts(self, feature_columns);

  py::object types = global("ColumnType");
  py::object categorical = self.attr("categorical_columns");
  py::object data_column = global("DataColumn");
  py::object max_bins_for = global("get_max_bins_for_column");
  py::object builtins = py::module_::import("builtins");
  py::object discrete_limit;
  for (py::handle name : feature_columns) {
    py::object count = approx_count[name];
    py::object column_type;
    py::object summary = py::none();
    if (pybridge::truthy(categorical.attr("__contains__")(name))) {
      column_type = types.attr("CATEGORICAL");
    } else {
      // The limit is computed once, on the first numerical column, and never when all columns are
      // categorical. For 1000 rows, log2 ≈ 9.97 rounds to 10, so the limit is 50. A column with at
      // most 50 approximate distinct values is discrete; above that it is continuous.
      if (!discrete_limit) {
        discrete_limit =
            py::int_(5) * builtins.attr("round")(global("np").attr("log2")(total_rows));
      }
      column_type = count <= discrete_limit ? types.attr("NUMERIC_DISCRETE")
                                            : types.attr("NUMERIC_CONTINUOUS");
      // Only numerical columns get their column of the summary frame. Categorical ones keep None.
      summary = self.attr("summary_df")[name];
    }
    py::object column = data_column(name, column_type);
    column.attr("summary") = summary;
    // The stored count is at least 1, even when Spark's approximate count is 0.
    column.attr("approx_count_distinct") = builtins.attr("max")(count, 1);

    // The parameters are validated each time a counted column is met, and not at all when no
    // column is a counted type.
    if (is_counted_type(column_type)) {
      self.attr("_ColStatsComputer__validate_params")(unique_threshold, max_distinct_categories);
      py::object distinct = column.attr("approx_count_distinct");
      py::object reason;
      // The ratio rule is tested first. For 600 distinct values over 1000 rows with threshold 0.5,
      // 0.6 > 0.5 gives the ratio reason. Only when the ratio passes is the absolute maximum
      // checked.
      if (distinct / total_rows > unique_threshold) {
        reason = pybridge::format(kRatioReason, distinct, total_rows) + py::str(kReduceAdvice) +
                 pybridge::format(kRaiseThreshold, unique_threshold);
      } else if (distinct > max_distinct_categories) {
        reason = pybridge::format(kCountReason, distinct) + py::str(kReduceAdvice) +
                 pybridge::format(kRaiseMaximum, max_distinct_categories);
      }
      // A skipped column still has its statistics computed and is still added to the set. The skip
      // flag keeps it out of the later stages.
      if (reason) {
        column.attr("skip_learning") = true;
        column.attr("skip_learning_reason") = reason;
        log_info(pybridge::format("{}: {}", name, reason));
      }
    }
    self.attr("callback")(pybridge::format(kComputingStats, name));
    // The helper receives the whole dict of distinct counts, not just this column's count.
    py::object max_bins = max_bins_for(name, approx_count, max_ranges_modifier);
    column.attr("compute_stats")(self.attr("training_data"), total_rows, max_bins, tail_threshold);
    // The column is added only after its statistics are computed.
    self.attr("constraint_set").attr("add_cl")(column);
  }
  report(self, py::str(kColumnStatsDone));
}

// ---------------------------------------------------------------------------------------------
// The two stage learners

void stage_init(py::object self, py::object ctrset, py::object training_data,
                py::object feature_columns, py::object categorical_columns, py::object callback) {
  check_lists(feature_columns, categorical_columns);
  self.attr("constraint_set") = ctrset;
  self.attr("training_data") = training_data;
  self.attr("feature_columns") = feature_columns;
  self.attr("categorical_columns") = categorical_columns;
  self.attr("callback") = callback;
}

// The constraint is returned even when it is not learnt, so that run_pass can log its name. It is
// added to the set only when learnt.
py::object single_helper(py::object self, py::object column, py::object constraint,
                         py::object is_learn_constraint) {
  if (pybridge::truthy(is_learn_constraint)) {
    constraint.attr("learn_constraints")(column, self.attr("training_data"));
    self.attr("constraint_set").attr("add_ctr")(constraint);
  }
  return constraint;
}

// One pass of a stage: header, one timed line per item, progress every fifth item and at the end.
template <typename LearnOne, typename Describe>
void run_pass(const py::object& self, const py::list& items, const char* header,
              const char* kind_name, LearnOne learn_one, Describe describe) {
  // The final report is always sent, even for an empty list ("(0/0)"). When the total is a
  // multiple of five, the last item is reported twice, for example at 5, at 10 and again at 10/10.
  const std::size_t total = items.size();
  log_info(py::str(header));
  for (std::size_t idx = 0; idx < total; ++idx) {
    const double start = now_ms();
    py::object constraint = learn_one(items[idx]);
    const double elapsed = now_ms() - start;
    // Each item's time in milliseconds covers the override check, the constraint's construction
    // and its learning.
    log_info(describe(idx + 1, total, items[idx], constraint.attr("name").attr("value"),
                      py::float_(elapsed)));
    if ((idx + 1) % kProgressEvery == 0) {
      report(self, pybridge::format(kProcessed, idx + 1, total, kind_name));
    }
  }
  report(self, pybridge::format(kProcessed, total, total, kind_name));
}

// What one pass of a stage learns: its constraint class (also its progress name) and which of
// the two switches of check_user_override turns it on.
struct Pass {
  const char* cls;
  // 0 selects the first result of check_user_override and 1 the second.
  std::size_t switch_index;
};
// Distribution kinds read switch 0 and range kinds read switch 1.
constexpr Pass kFrequencyPass{"CategoricalDistributionConstraint", 0};
constexpr Pass kSpanPass{"NumericRangeConstraint", 1};
constexpr Pass kGroupedSpanPass{"CategoricalNumericRangeConstraint", 1};
constexpr Pass kPairFrequencyPass{"CatCatDistributionConstraint", 0};

// Whether the user's overrides let `pass` learn on these columns.
py::object learning_switch(const Pass& pass, const py::list& column_names, const char* kind,
                           const py::object& user_overrides) {
  auto switches = pybridge::unpack_two(global("check_user_override")(
      py::arg("column_names") = column_names,
      py::arg("constraint_kind") = global("ConstraintKind").attr(kind).attr("value"),
      py::arg("user_overrides") = user_overrides));
  return pass.switch_index == 0 ? switches.first : switches.second;
}

// The columns of the set that single-column learning reads: counted ones and the others.
std::pair<py::list, py::list> single_column_sides(const py::object& self) {
  // The column objects come in the set's own order, unsorted, unlike pair_sides which returns
  // sorted names.
  py::list counted, ranged;
  for (py::handle column : self.attr("constraint_set").attr("columns").attr("values")()) {
    if (pybridge::truthy(column.attr("sparse")) || pybridge::truthy(column.attr("skip_learning"))) {
      continue;
    }
    (is_counted_type(column.attr("dtype")) ? counted : ranged).append(column);
  }
  return {counted, ranged};
}

py::object learn_column(const py::object& self, py::handle column, const Pass& pass,
                        const py::object& user_overrides) {
  py::list names;
  names.append(column.attr("name"));
  py::object learn = learning_switch(pass, names, "SINGLE_COLUMN", user_overrides);
  // Each column gets a new constraint instance, made from the class named in the pass.
  return self.attr("_learn_constraints_helper")(py::arg("column") = column,
                                                py::arg("constraint") = global(pass.cls)(),
                                                py::arg("is_learn_constraint") = learn);
}

py::object column_line(std::size_t position, std::size_t total, py::handle column,
                       py::object name_value, py::object elapsed) {
  return pybridge::format(kColumnLine, position, total, column.attr("name"), name_value, elapsed);
}

void column_pass(const py::object& self, const py::list& columns, const Pass& pass,
                 const py::object& user_overrides) {
  run_pass(
      self, columns, kColumnHeader, pass.cls,
      [&](py::handle column) { return learn_column(self, column, pass, user_overrides); },
      &column_line);
}

void single_learn_constraints(py::object self, pybridge::FreshList user_overrides) {
  // The counted columns are learnt before the others. Each group is its own timed pass with its
  // own progress reports.
  auto [counted, ranged] = single_column_sides(self);
  column_pass(self, counted, kFrequencyPass, user_overrides);
  column_pass(self, ranged, kSpanPass, user_overrides);
}

py::object two_helper(py::object self, py::object src_col, py::object tgt_col,
                      py::object constraint, py::object total_rows,
                      py::object is_learn_constraint) {
  if (pybridge::truthy(is_learn_constraint)) {
    // The pair holds names, so the helper looks up the column objects in the set. total_rows is
    // forwarded even when it is None.
    py::object columns = self.attr("constraint_set").attr("columns");
    constraint.attr("learn_constraints")(
        py::arg("source_column") = columns[src_col], py::arg("target_column") = columns[tgt_col],
        py::arg("training_data") = self.attr("training_data"), py::arg("total_rows") = total_rows);
    self.attr("constraint_set").attr("add_ctr")(constraint);
  }
  return constraint;
}

// The names of the set's columns that two-column learning pairs, each side sorted: counted
// columns (sources) and the others.
std::pair<py::list, py::list> pair_sides(const py::object& self) {
  py::list counted, ranged;
  for (py::handle column : self.attr("constraint_set").attr("columns").attr("values")()) {
    if (pybridge::truthy(column.attr("skip_learning")) || pybridge::truthy(column.attr("sparse"))) {
      continue;
    }
    (is_counted_type(column.attr("dtype")) ? counted : ranged).append(column.attr("name"));
  }
  return {pybridge::sorted(counted), pybridge::sorted(ranged)};
}

// Every (counted, other) pair of names.
py::list catnum_pairs(const py::list& counted, const py::list& ranged) {
  // Every counted name is paired with every other name, in sorted order. For counted [a, b] and
  // others [x], the pairs are (a,x) and (b,x).
  py::list pairs;
  for (py::handle source : counted) {
    for (py::handle target : ranged) pairs.append(py::make_tuple(source, target));
  }
  return pairs;
}

// Each unordered pair of different counted names once, the name that sorts first as the source,
// without the pairs whose distinct counts multiply beyond `max_distinct_categories`.
py::list catcat_pairs(const py::object& self, const py::list& counted,
                      const py::object& max_distinct_categories) {
  py::list candidates;
  for (std::size_t i = 0; i < counted.size(); ++i) {
    for (std::size_t j = i + 1; j < counted.size(); ++j) {
      // Names repeated in the set's values are not paired with themselves.
      if (pybridge::equals(counted[i], counted[j])) continue;
      candidates.append(py::make_tuple(counted[i], counted[j]));
    }
  }
  log_info(pybridge::format(kCatCatColumnsLog, candidates.size(), candidates));
  py::object columns = self.attr("constraint_set").attr("columns");
  py::list pairs;
  for (py::handle pair : candidates) {
    py::tuple names = py::reinterpret_borrow<py::tuple>(pair);
    // The approximate distinct counts multiply. For example, 20 × 30 = 600 skips the pair when
    // max_distinct_categories is 500.
    py::object product = py::object(columns[names[0]].attr("approx_count_distinct")) *
                         py::object(columns[names[1]].attr("approx_count_distinct"));
    if (product > max_distinct_categories) {
      log_info(pybridge::format(kSkippingPair, pair, product));
    } else {
      pairs.append(pair);
    }
  }
  // This logs again, now listing only the pairs that are kept.
  log_info(pybridge::format(kCatCatColumnsLog, pairs.size(), pairs));
  return pairs;
}

// `total_rows` is null for the range kind, which does not receive the row count.
py::object learn_pair(const py::object& self, py::handle pair, const Pass& pass,
                      const py::object& user_overrides, const py::object* total_rows) {
  py::tuple names = py::reinterpret_borrow<py::tuple>(pair);
  py::list column_names;
  column_names.append(names[0]);
  column_names.append(names[1]);
  py::object learn = learning_switch(pass, column_names, "TWO_COLUMN", user_overrides);
  py::object constraint = global(pass.cls)();
  py::object helper = self.attr("_learn_constraints_helper");
  // Without total_rows, the helper's keyword is left out, so its default None applies.
  if (!total_rows) {
    return helper(py::arg("src_col") = names[0], py::arg("tgt_col") = names[1],
                  py::arg("constraint") = constraint, py::arg("is_learn_constraint") = learn);
  }
  return helper(py::arg("src_col") = names[0], py::arg("tgt_col") = names[1],
                py::arg("constraint") = constraint, py::arg("total_rows") = *total_rows,
                py::arg("is_learn_constraint") = learn);
}

py::object pair_line(std::size_t position, std::size_t total, py::handle pair,
                     py::object name_value, py::object elapsed) {
  py::tuple names = py::reinterpret_borrow<py::tuple>(pair);
  return pybridge::format(kPairLine, position, total, names[0], names[1], name_value, elapsed);
}

void pair_pass(const py::object& self, const py::list& pairs, const Pass& pass,
               const py::object& user_overrides, const py::object* total_rows) {
  run_pass(
      self, pairs, kPairHeader, pass.cls,
      [&](py::handle pair) { return learn_pair(self, pair, pass, user_overrides, total_rows); },
      &pair_line);
}

void two_learn_constraints(py::object self, py::object total_rows,
                           py::object max_distinct_categories, pybridge::FreshList user_overrides) {
  auto [counted, ranged] = pair_sides(self);
  py::list catnum = catnum_pairs(counted, ranged);
  log_info(pybridge::format(kCatNumColumnsLog, catnum.size(), catnum));
  // The range pairs are learnt first, without the row count. The distribution pairs get a pointer
  // to total_rows, which is valid for the whole call.
  pair_pass(self, catnum, kGroupedSpanPass, user_overrides, nullptr);
  pair_pass(self, catcat_pairs(self, counted, max_distinct_categories), kPairFrequencyPass,
            user_overrides, &total_rows);
}

// The module's imports, in the order its names appear.
void bind_imports(py::module_& m) {
  // Each name becomes a module attribute, and global() later reads it from there.
  m.attr("logging") = py::module_::import("logging");
  m.attr("time") = py::module_::import("time");
  pybridge::bind_from(m, "itertools", "product");
  pybridge::bind_from(m, "typing", "Union");
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  pybridge::bind_from(m, batch::kPairFrequencyRule, "CatCatDistributionConstraint");
  pybridge::bind_from(m, batch::kFrequencyRule, "CategoricalDistributionConstraint");
  pybridge::bind_from(m, batch::kGroupedSpanRule, "CategoricalNumericRangeConstraint");
  pybridge::bind_from(m, batch::kColumn, "DataColumn");
  pybridge::bind_from(m, batch::kEntity, "DataConstraintSet");
  pybridge::bind_from(m, batch::kSpanRule, "NumericRangeConstraint");
  pybridge::bind_from(m, batch::kConstants, {"ColumnType", "ConstraintKind"});
  pybridge::bind_from(m, batch::kRuleToolkit,
                      {"check_user_override", "get_max_bins_for_column", "get_tail_thresholds"});
}

}  // namespace

PYBRIDGE_MODULE(learner, m) {
  bind_imports(m);
  // log_info writes through this logger.
  m.attr("logger") = pybridge::module_logger();

  // The name-mangled attribute lets Python code inside the class call self.__compute_summary_df.
  // The default tail threshold is 0.01.
  py::object base =
      pybridge::ClassBuilder(m, "DataConstraintLearner")
          .def("__init__", &learner_init, py::arg("training_data"), py::arg("feature_columns"),
               py::arg("categorical_columns"), py::arg("callback"))
          .def("_DataConstraintLearner__compute_summary_df", &compute_summary_df,
               py::arg("tail_discard_threshold") = 0.01)
          .def("learn_constraints", &learn_constraints, py::arg("enable_two_col_learner"),
               py::arg("categorical_unique_threshold"), py::arg("max_distinct_categories"),
               py::arg("max_ranges_modifier"), py::arg("tail_discard_threshold"),
               py::arg("user_overrides") = pybridge::fresh_list())
          .finish();
  // Each of the three classes below is built with this one-item tuple holding the learner class.
  py::tuple derived = py::make_tuple(base);

  pybridge::ClassBuilder(m, "ColStatsComputer", derived)
      .attr("__doc__", py::str(kColStatsDoc))
      .def("__init__", &col_stats_init, py::arg("ctrset"), py::arg("training_data"),
           py::arg("summary_df"), py::arg("feature_columns"), py::arg("categorical_columns"),
           py::arg("callback"))
      .def("compute_stats", &compute_stats, py::arg("total_rows"),
           py::arg("categorical_unique_threshold"), py::arg("max_distinct_categories"),
           py::arg("max_ranges_modifier"), py::arg("tail_discard_threshold"))
      .def("_ColStatsComputer__validate_params", &validate_params,
           py::arg("categorical_unique_threshold"), py::arg("max_distinct_categories"))
      .finish();

  pybridge::ClassBuilder(m, "SingleColCtrLearner", derived)
      .attr("__doc__", py::str(kSingleDoc))
      .def("__init__", &stage_init, py::arg("ctrset"), py::arg("training_data"),
           py::arg("feature_columns"), py::arg("categorical_columns"), py::arg("callback"))
      .def("_learn_constraints_helper", &single_helper, py::arg("column"), py::arg("constraint"),
           py::arg("is_learn_constraint"))
      .def("learn_constraints", &single_learn_constraints,
           py::arg("user_overrides") = pybridge::fresh_list(), kSingleLearnDoc)
      .finish();

  pybridge::ClassBuilder(m, "TwoColCtrLearner", derived)
      .attr("__doc__", py::str(kTwoDoc))
      .def("__init__", &stage_init, py::arg("ctrset"), py::arg("training_data"),
           py::arg("feature_columns"), py::arg("categorical_columns"), py::arg("callback"))
      .def("_learn_constraints_helper", &two_helper, py::arg("src_col"), py::arg("tgt_col"),
           py::arg("constraint"), py::arg("total_rows") = py::none(),
           py::arg("is_learn_constraint") = false)
      .def("learn_constraints", &two_learn_constraints, py::arg("total_rows"),
           py::arg("max_distinct_categories"), py::arg("user_overrides") = pybridge::fresh_list(),
           kTwoLearnDoc)
      .finish();
}

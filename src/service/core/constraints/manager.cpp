// The entry point of the service constraint path: learning a constraint set from an in-memory
// training frame. Each feature column is classified as categorical (listed by the caller, or of no
// numeric dtype), discrete numeric (few distinct values) or continuous numeric; continuous columns
// learn their numeric range and distribution constraints, and, when two-column learning is on, each
// pair of a categorical or discrete column with a continuous one learns the categorical-numeric
// distribution, and each pair of categorical or discrete columns the categorical-categorical one.
// The user overrides decide which of them each column or pair learns.
#include <cmath>
#include <string>

#include "common/modules.hpp"
#include "pybridge/columns.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kClassDoc =
    "This is the entry-point class for learning the constraints of the service path";
constexpr const char* kLearnDoc =
    "Learns constraints from a training data frame and returns the DataConstraintSet; the set "
    "is false in a truth test when no constraint was learnt.\n\n"
    "training_data: pandas data frame of the training data\n"
    "feature_columns: names of the feature columns\n"
    "categorical_columns: names of the categorical columns among them, or None\n"
    "progress_bar: show a progress bar of the learning steps\n"
    "enable_two_col_learner: learn two-column constraints as well\n"
    "categorical_unique_threshold: a categorical or discrete column whose distinct values exceed "
    "this share of its rows is not learnt; between 0 and 1\n"
    "debug: log each learning step\n"
    "user_overrides: which constraints to learn on which features";
// The check rejects 0 and 1 themselves, and NaN as well, because every comparison with NaN is
// false.
constexpr const char* kThresholdRange = "categorical_unique_threshold must be between 0 and 1";
// Raised only when there are feature columns; an empty frame with an empty feature list gives an
// empty set.
constexpr const char* kEmptyTrainingData = "The training data has no rows to learn from.";
constexpr const char* kMissingColumns = "Feature columns missing in training data. Details: {}";
constexpr const char* kTooUnique =
    "Column {} has {} distinct values in {} rows, more than the categorical_unique_threshold "
    "[{}] allows.";
// Filled with the constraint's name value, the column names and whether it was learnt.
constexpr const char* kStepLog = "Learnt {} on {}: {}";

using pybridge::global;

py::object column_type(const char* member) { return global("ColumnType").attr(member); }

// A numeric column is discrete when it takes at most 5 x log2(rows) distinct values.
py::object classify(const py::object& values, bool listed, std::size_t rows) {
  if (listed) return column_type("CATEGORICAL");
  py::object np = global("np");
  py::object dtype = values.attr("dtype");
  const bool numeric = py::isinstance<py::dtype>(dtype) &&
                       (pybridge::truthy(np.attr("issubdtype")(dtype, np.attr("number"))) ||
                        pybridge::truthy(np.attr("issubdtype")(dtype, np.attr("bool_"))));
  if (!numeric) return column_type("CATEGORICAL");
  // The limit is 5 times log2(rows) rounded to the nearest integer: 1000 rows give log2 9.97,
  // rounded 10, limit 50, so 50 distinct values are discrete and 51 continuous. A single row gives
  // limit 0, so even a boolean column is continuous there.
  const double limit = 5.0 * std::nearbyint(std::log2(static_cast<double>(rows)));
  const double distinct = py::int_(values.attr("nunique")()).cast<double>();
  return distinct <= limit ? column_type("NUMERIC_DISCRETE") : column_type("NUMERIC_CONTINUOUS");
}

bool is_counted(const py::object& column) {
  py::object dtype = column.attr("dtype");
  return dtype.is(column_type("CATEGORICAL")) || dtype.is(column_type("NUMERIC_DISCRETE"));
}

// Advances the progress bar by one per learning step and, when debug is on, logs each learnt step.
struct Steps {
  py::object bar;
  py::object logger;
  bool debug;

  void done(const py::object& constraint, const py::object& where) {
    bar.attr("update")(1);
    if (debug) {
      logger.attr("info")(pybridge::format(kStepLog, constraint.attr("name").attr("value"), where,
                                           constraint.attr("constraint_learned")));
    }
  }
};

py::object learn_constraints(py::object /*self*/, py::object training_data,
                             py::object feature_columns, py::object categorical_columns,
                             py::object progress_bar, py::object enable_two_col_learner,
                             py::object categorical_unique_threshold, py::object debug,
                             pybridge::FreshList user_overrides) {
  pybridge::check_exact_type(feature_columns, &PyList_Type, "feature_columns", false);
  pybridge::check_exact_type(categorical_columns, &PyList_Type, "categorical_columns");
  pybridge::check_exact_type(user_overrides, &PyList_Type, "user_overrides");
  // Converted once and reused in the skip test, the message and the recorded user inputs.
  const double unique_threshold = pybridge::as_double(categorical_unique_threshold);
  if (!(unique_threshold > 0.0 && unique_threshold < 1.0)) {
    pybridge::raise(PyExc_ValueError, kThresholdRange);
  }
  // Every missing name is collected before raising, so the message lists all of them at once.
  py::list missing;
  py::object labels = training_data.attr("columns");
  for (py::handle name : feature_columns) {
    if (!pybridge::truthy(labels.attr("__contains__")(name))) missing.append(name);
  }
  if (!missing.empty())
    pybridge::raise(PyExc_Exception, pybridge::format(kMissingColumns, missing));
  const std::size_t rows = py::len(training_data);
  if (rows == 0 && !py::list(feature_columns).empty()) {
    pybridge::raise(PyExc_Exception, kEmptyTrainingData);
  }

  // A feature column of a nullable, Arrow-backed or categorical dtype is classified and learnt
  // as the same data in a numpy dtype would be.
  training_data = pybridge::numpy_equivalent_frame(training_data, feature_columns);
  // Created only after the arguments pass the checks above.
  py::object constraint_set = global("DataConstraintSet")();
  py::list listed = categorical_columns.is_none() ? py::list() : py::list(categorical_columns);
  py::list counted, continuous;
  py::object logger = global("logger");
  for (py::handle name : feature_columns) {
    py::object values = training_data[name];
    py::object type = classify(values, pybridge::truthy(listed.attr("__contains__")(name)), rows);
    py::object column = global("DataColumn")(name, type);
    // Statistics are needed first, because the uniqueness test below reads value_counts and
    // skip_learning.
    column.attr("compute_stats")(training_data);
    if (is_counted(column) && !pybridge::truthy(column.attr("skip_learning"))) {
      py::object distinct = py::int_(py::len(column.attr("value_counts")));
      // The share divides distinct present values by all rows, missing ones included: 850 distinct
      // in 1000 rows is 0.85 and is skipped at threshold 0.8, while exactly 800 gives 0.8 and is
      // still learnt.
      if (py::float_(distinct) / py::float_(static_cast<double>(rows)) >
          py::float_(unique_threshold)) {
        column.attr("skip_learning") = true;
        column.attr("skip_learning_reason") =
            pybridge::format(kTooUnique, name, distinct, rows, unique_threshold);
        logger.attr("info")(column.attr("skip_learning_reason"));
      }
    }
    // Skipped columns still enter the set, so the document keeps their statistics and skip reason.
    constraint_set.attr("add_cl")(column);
    if (pybridge::truthy(column.attr("skip_learning"))) continue;
    (is_counted(column) ? counted : continuous).append(name);
  }
  // Sorted so that the pairs and the order of learning do not depend on the order of
  // feature_columns.
  counted = pybridge::sorted(counted);
  continuous = pybridge::sorted(continuous);

  const bool two_columns = pybridge::truthy(enable_two_col_learner);
  py::list catnum, catcat;
  if (two_columns) {
    // Every counted column pairs with every continuous one; counted columns pair only with later
    // ones, so there are no self-pairs or reversed duplicates. Three counted and two continuous
    // columns give 6 and 3 pairs.
    for (py::handle source : counted) {
      for (py::handle target : continuous) catnum.append(py::make_tuple(source, target));
    }
    for (std::size_t i = 0; i < counted.size(); ++i) {
      for (std::size_t j = i + 1; j < counted.size(); ++j) {
        catcat.append(py::make_tuple(counted[i], counted[j]));
      }
    }
  }
  // Each continuous column takes two steps and each pair one, matching the learn calls below; the
  // example above totals 4 + 6 + 3 = 13.
  const std::size_t total = 2 * continuous.size() + catnum.size() + catcat.size();
  Steps steps{global("tqdm")(py::arg("total") = total, py::arg("desc") = "Learning constraints",
                             py::arg("file") = py::module_::import("sys").attr("stdout"),
                             py::arg("unit") = "constraint", py::arg("dynamic_ncols") = true,
                             py::arg("disable") = !pybridge::truthy(progress_bar)),
              logger, pybridge::truthy(debug)};

  py::object columns = constraint_set.attr("columns");
  py::object resolve = global("check_user_override");
  py::object single = global("ConstraintKind").attr("SINGLE_COLUMN").attr("value");
  py::object two = global("ConstraintKind").attr("TWO_COLUMN").attr("value");
  // The constraint class is looked up by name in the module; add_constraint keeps only constraints
  // that were learnt. A step the overrides refuse still advances the bar, so the bar reaches
  // total.
  auto learn = [&](bool wanted, const char* kind, py::object where, auto&&... args) {
    if (wanted) {
      py::object constraint = global(kind)();
      constraint.attr("learn_constraints")(args...);
      constraint_set.attr("add_constraint")(constraint);
      steps.done(constraint, where);
    } else {
      steps.bar.attr("update")(1);
    }
  };
  for (py::handle name : continuous) {
    py::list names;
    names.append(name);
    // The first flag of the resolved pair gates the distribution constraint and the second the
    // range constraint.
    auto [distribution, range] = pybridge::unpack_two(resolve(names, single, user_overrides));
    py::object column = columns[name];
    learn(pybridge::truthy(range), "NumericRangeConstraint", names, column, training_data);
    learn(pybridge::truthy(distribution), "NumericDistributionConstraint", names, column,
          training_data);
  }
  // All categorical-numeric pairs are learnt before the categorical-categorical ones.
  for (const py::list* pairs : {&catnum, &catcat}) {
    const char* kind = pairs == &catnum ? "CategoricalNumericDistributionConstraint"
                                        : "CatCatDistributionConstraint";
    for (py::handle pair : *pairs) {
      auto [source, target] = pybridge::unpack_two(pair);
      py::list names;
      names.append(source);
      names.append(target);
      auto [distribution, range] = pybridge::unpack_two(resolve(names, two, user_overrides));
      (void)range;  // the two-column kinds of this path are distribution constraints
      learn(pybridge::truthy(distribution), kind, names, columns[source], columns[target],
            training_data);
    }
  }
  steps.bar.attr("close")();

  // The settings are recorded in the set, so its document carries the threshold, the two-column
  // switch and the overrides it was learnt with.
  py::object inputs = constraint_set.attr("user_inputs");
  inputs["enable_two_col_learner"] = py::bool_(two_columns);
  inputs["categorical_unique_threshold"] = py::float_(unique_threshold);
  inputs["user_overrides"] = user_overrides;
  // The set's length counts only learnt constraints, which is what makes it false in a truth test
  // when nothing was learnt.
  return constraint_set;
}

}  // namespace

PYBRIDGE_MODULE(manager, m) {
  m.attr("logging") = py::module_::import("logging");
  m.attr("np") = py::module_::import("numpy");
  pybridge::bind_from(m, "tqdm", "tqdm");
  pybridge::bind_from(m, service::kConstants, {"ColumnType", "ConstraintKind"});
  pybridge::bind_from(m, service::kUtil, "check_user_override");
  pybridge::bind_from(m, service::kColumn, "DataColumn");
  pybridge::bind_from(m, service::kEntity, "DataConstraintSet");
  pybridge::bind_from(m, service::kSpanRule, "NumericRangeConstraint");
  pybridge::bind_from(m, service::kShapeRule, "NumericDistributionConstraint");
  pybridge::bind_from(m, service::kGroupedShapeRule, "CategoricalNumericDistributionConstraint");
  pybridge::bind_from(m, service::kPairFrequencyRule, "CatCatDistributionConstraint");
  m.attr("logger") = pybridge::module_logger();

  // The defaults here are the ones the learn docstring describes, including a
  // categorical_unique_threshold of 0.8 and two-column learning switched on.
  pybridge::ClassBuilder(m, "DataConstraintMgr")
      .attr("__doc__", py::str(kClassDoc))
      .def("learn_constraints", &learn_constraints, py::arg("training_data"),
           py::arg("feature_columns"), py::arg("categorical_columns") = py::none(),
           py::arg("progress_bar") = true, py::arg("enable_two_col_learner") = true,
           py::arg("categorical_unique_threshold") = 0.8, py::arg("debug") = false,
           py::arg("user_overrides") = pybridge::fresh_list(), kLearnDoc)
      .finish();
}

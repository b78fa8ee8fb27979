// The entry point of the batch constraint path: learning a constraint set, generating the
// drifted-transactions schema, and checking a payload against a set with its drift counts.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/batch_kinds.hpp"
#include "common/modules.hpp"
#include "kvcore/counts.hpp"
#include "kvcore/parallel.hpp"
#include "pybridge/columns.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kClassDoc =
    "This is the entry-point class for all that needs to be done with constraints";
constexpr const char* kLearnDoc =
    "Learns/mines constraints from a dataset\n\n"
    "training_data: the Spark data frame of the training data\n"
    "feature_columns: names of the feature columns\n"
    "categorical_columns: names of the categorical columns among them\n"
    "callback: function through which the learner reports the status of its operations\n"
    "enable_two_col_learner: learn two-column constraints as well\n"
    "categorical_unique_threshold: a categorical column whose distinct values exceed this share of "
    "its rows is not learnt (0.8: more than 80 % of the rows); between 0 and 1\n"
    "max_distinct_categories: a categorical column with more distinct values is not learnt, nor a "
    "categorical-categorical pair with more value combinations (100000); greater than 0\n"
    "max_ranges_modifier: bounds the bins of a numeric column to this share of its distinct "
    "values (0.01), or a dictionary of such shares by column (0.01 for the others); greater than "
    "0\n"
    "tail_discard_threshold: share of values discarded at either end of a numeric column whose "
    "bins exceed that bound (0.01: one percentile each end); between 0 and 0.1\n"
    "user_overrides: which constraints to learn on which features; the first configuration that "
    "names a column takes precedence";
constexpr const char* kSchemaDoc =
    "Generate Drifted Transactions Table Schema\n\n"
    "Returns the generated DriftedTransactionsSchema; its to_json() gives the schema document.";
constexpr const char* kCheckDoc =
    "Checks violations against constraints and returns:\n"
    "a data frame with one column per constraint id holding 1 for each transaction that violates "
    "that constraint and 0 otherwise, followed by the record id (and timestamp) column.";

constexpr const char* kNeedOneDrift =
    "Need either model drift or data drift enabled to generate schema.";
constexpr const char* kNeedConstraintSet =
    "Data Constraint Set needs to be provided if Data Drift is enabled.";
constexpr const char* kCountsLog = "\npart_{} {}";

using pybridge::global;

// ---------------------------------------------------------------------------------------------
// Learning and schema

py::object learn_constraints(py::object training_data, py::object feature_columns,
                             py::object categorical_columns, py::object callback,
                             py::object enable_two_col_learner,
                             py::object categorical_unique_threshold,
                             py::object max_distinct_categories, py::object max_ranges_modifier,
                             py::object tail_discard_threshold,
                             pybridge::FreshList user_overrides) {
  py::float_ tail_threshold(pybridge::as_double(tail_discard_threshold));
  py::dict learning_params;
  learning_params["enable_two_col_learner"] = enable_two_col_learner;
  learning_params["categorical_unique_threshold"] = categorical_unique_threshold;
  learning_params["max_distinct_categories"] = max_distinct_categories;
  learning_params["user_overrides"] = user_overrides;
  learning_params["max_ranges_modifier"] = max_ranges_modifier;
  learning_params["tail_discard_threshold"] = tail_threshold;
  py::object learner = global("DataConstraintLearner")(training_data, feature_columns,
                                                       categorical_columns, callback);
  return learner.attr("learn_constraints")(**learning_params);
}

py::object generate_schema(py::object record_id_column, py::object record_timestamp_column,
                           py::object model_drift_enabled, py::object data_drift_enabled,
                           py::object max_constraints_per_column, py::object constraint_set) {
  pybridge::check_exact_type(record_id_column, &PyUnicode_Type, "record_id_column");
  pybridge::check_exact_type(record_timestamp_column, &PyUnicode_Type, "record_timestamp_column");
  if (!pybridge::truthy(model_drift_enabled) && !pybridge::truthy(data_drift_enabled)) {
    pybridge::raise(PyExc_Exception, kNeedOneDrift);
  }
  if (pybridge::truthy(data_drift_enabled) && constraint_set.is_none()) {
    pybridge::raise(PyExc_Exception, kNeedConstraintSet);
  }
  py::object schema = global("DriftedTransactionsSchema")(py::arg("max_constraints_per_column") =
                                                              max_constraints_per_column);
  schema.attr("generate")(record_id_column, record_timestamp_column, constraint_set);
  return schema;
}

// ---------------------------------------------------------------------------------------------
// Violation check

// The payload as if labelled 0..n-1: marks and copied columns are placed by row label, and rows
// are matched by position whatever labels the caller's frame carries.
py::object by_position(const py::object& payload_df) {
  py::object index = payload_df.attr("index");
  py::object range_index = global("pd").attr("RangeIndex");
  if (py::isinstance(index, range_index) && pybridge::equals(index.attr("start"), py::int_(0)) &&
      pybridge::equals(index.attr("step"), py::int_(1))) {
    return payload_df;
  }
  return payload_df.attr("reset_index")(py::arg("drop") = true);
}

py::list keys_of(const py::object& mapping) { return py::list(mapping.attr("keys")()); }

struct Groups {
  std::vector<py::list> keys;  // the mark columns of each group
};

// The checks and counts of one call share the machine's cores.
std::size_t check_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

// The counts on the whole frame with pandas: rows of the selection whose sum is above 0.
std::vector<std::int64_t> count_with_pandas(const py::object& results_df, const Groups& groups) {
  std::vector<std::int64_t> counts;
  for (const py::list& keys : groups.keys) {
    py::object selected = results_df[keys];
    py::object rows = selected.attr("sum")(py::arg("axis") = 1).attr("__gt__")(0);
    counts.push_back(py::int_(rows.attr("sum")()).cast<std::int64_t>());
  }
  return counts;
}

// For each mark column (in key order), the groups it belongs to; none when a group names a column
// the frame does not hold.
std::optional<std::vector<std::vector<std::int32_t>>> groups_of_columns(
    const py::list& constraint_keys, const Groups& groups) {
  py::dict position;
  for (std::size_t c = 0; c < constraint_keys.size(); ++c) {
    position[constraint_keys[c]] = py::int_(c);
  }
  std::vector<std::vector<std::int32_t>> groups_of_column(constraint_keys.size());
  for (std::size_t g = 0; g < groups.keys.size(); ++g) {
    for (py::handle key : groups.keys[g]) {
      if (!position.contains(key)) return std::nullopt;
      groups_of_column[position[key].cast<std::size_t>()].push_back(static_cast<std::int32_t>(g));
    }
  }
  return groups_of_column;
}

// From one bit per row of each mark column.
std::vector<std::int64_t> count_with_bits(const std::vector<const std::uint64_t*>& bits,
                                          const std::vector<std::vector<std::int32_t>>& groups_of,
                                          const Groups& groups, std::size_t n) {
  py::gil_scoped_release release;
  return kvcore::count_marked_bits(bits, n, groups_of, groups.keys.size(), check_threads());
}

// ---------------------------------------------------------------------------------------------
// The package's own kinds, checked per payload column

// Runs every constraint's check in the set's order, single-column constraints first. The
// constraints of the package's own kinds are planned per payload column and write their marks
// straight into the zero block behind the result frame, on a few threads without the GIL; every
// other constraint gets its own check_violations(payload, results_df), after the marks of the
// constraints before it have been written. After such a check, a mark column is still written in
// place only while the frame shows it from the block, and over what that check may have written
// into it, as the kind's own check writes over the column.
class CheckRun {
 public:
  CheckRun(py::object payload, py::object results_df, py::array zeros, const py::list& keys)
      : payload_(std::move(payload)),
        results_df_(std::move(results_df)),
        zeros_(std::move(zeros)),
        n_(static_cast<std::size_t>(py::len(payload_))),
        keys_(keys),
        columns_(payload_) {
    for (std::size_t i = 0; i < keys.size(); ++i) position_[keys[i]] = py::int_(i);
    written_.assign(keys.size(), false);
    by_job_.assign(keys.size(), false);
    bits_.resize(keys.size());
    // The frame must show the block itself (a copying frame, as under copy-on-write, would not)
    // and the payload must name each column once (the check refuses repeated names).
    direct_ = n_ > 0 && !keys.empty() &&
              pybridge::truthy(payload_.attr("columns").attr("is_unique")) &&
              pybridge::truthy(global("np").attr("shares_memory")(
                  py::object(results_df_[keys[0]]).attr("to_numpy")(), zeros_));
  }

  void check(const py::handle& constraint) {
    if (direct_) {
      if (auto job = plan(constraint)) {
        jobs_.push_back(std::move(*job));
        return;
      }
    }
    flush();
    constraint.attr("check_violations")(payload_, results_df_);
    own_only_ = false;
    if (auto column = column_of(constraint)) written_[*column] = true;
  }

  // Writes the planned marks, and their bits for the counts.
  void flush() {
    if (jobs_.empty()) return;
    std::vector<QueuedJob> jobs = std::move(jobs_);
    jobs_.clear();
    const std::size_t n = n_;
    py::gil_scoped_release release;
    kvcore::for_each_piece(jobs.size(), check_threads(), [&](std::size_t i) {
      jobs[i].job.write(jobs[i].out, jobs[i].zeros);
      kvcore::mark_bits(jobs[i].out, n, jobs[i].bits);
    });
  }

  // One bit per row of every mark column: a job's own bits while no constraint has run a check of
  // its own, else the bits of the column as the frame shows it. None when a column is not one int64
  // column or holds a negative mark (a sum of marks that could cancel), which the pandas reading
  // then counts.
  std::optional<std::vector<const std::uint64_t*>> bits() {
    std::vector<std::size_t> from_frame;
    std::vector<pybridge::ColumnView<std::int64_t>> views;
    for (std::size_t c = 0; c < keys_.size(); ++c) {
      if (own_only_ && by_job_[c]) continue;
      auto view = pybridge::view_column<std::int64_t>(results_df_[keys_[c]]);
      if (!view || view->span.size != n_) return std::nullopt;
      from_frame.push_back(c);
      views.push_back(std::move(*view));
    }
    std::vector<char> negative(views.size(), 0);
    {
      py::gil_scoped_release release;
      kvcore::for_each_piece(views.size(), check_threads(), [&](std::size_t i) {
        const kvcore::Span<std::int64_t> marks = views[i].span;
        negative[i] = std::any_of(marks.begin(), marks.end(), [](std::int64_t m) { return m < 0; });
        std::vector<std::uint64_t>& words = bits_[from_frame[i]];
        words.assign((n_ + 63) / 64, 0);
        kvcore::mark_bits(marks.data, n_, words.data());
      });
    }
    if (std::any_of(negative.begin(), negative.end(), [](char b) { return b != 0; })) {
      return std::nullopt;
    }
    std::vector<const std::uint64_t*> out;
    for (const auto& words : bits_) out.push_back(words.data());
    return out;
  }

 private:
  // A job and where it writes.
  struct QueuedJob {
    common::MarksJob job;
    std::int64_t* out;
    std::uint64_t* bits;
    bool zeros;  // `out` still holds the block's zeros
  };

  // The mark column of the constraint's id; none when the frame has no column of that id.
  std::optional<std::size_t> column_of(const py::handle& constraint) const {
    try {
      py::object id = constraint.attr("id");
      PyObject* found = PyDict_GetItemWithError(position_.ptr(), id.ptr());
      if (found) return PyLong_AsSize_t(found);
      PyErr_Clear();
    } catch (py::error_already_set&) {
    }
    return std::nullopt;
  }

  std::int64_t* block_column(std::size_t column) {
    return static_cast<std::int64_t*>(zeros_.mutable_data()) + column * n_;
  }

  // Whether the frame's mark column is still the block's column (a check that replaced another
  // column may have moved it).
  bool frame_shows(std::size_t column) {
    auto view = pybridge::view_column<std::int64_t>(results_df_[keys_[column]]);
    return view && view->span.data == block_column(column);
  }

  std::optional<QueuedJob> plan(const py::handle& constraint) {
    const std::optional<common::LoadedKind> loaded = common::own_kind_of(constraint);
    if (!loaded) return std::nullopt;
    std::optional<std::size_t> found = column_of(constraint);
    if (!found) return std::nullopt;
    const std::size_t column = *found;
    // A column that another constraint of the same id has written keeps what the kinds make of it.
    if (written_[column]) return std::nullopt;
    if (!own_only_ && !frame_shows(column)) return std::nullopt;
    auto job = common::plan_job(*loaded, py::reinterpret_borrow<py::object>(constraint), columns_);
    if (!job) return std::nullopt;
    written_[column] = true;
    by_job_[column] = true;
    bits_[column].resize((n_ + 63) / 64);
    // Until a constraint runs a check of its own, no other check writes into the column.
    return QueuedJob{std::move(*job), block_column(column), bits_[column].data(), own_only_};
  }

  py::object payload_;
  py::object results_df_;
  py::array zeros_;
  std::size_t n_;
  py::list keys_;
  common::PayloadColumns columns_;
  py::dict position_;         // constraint id -> mark column
  std::vector<bool> written_;  // by any constraint's check
  std::vector<bool> by_job_;   // by a planned job, with its bits
  std::vector<std::vector<std::uint64_t>> bits_;
  bool direct_ = false;    // the frame shows the block, and the payload names each column once
  bool own_only_ = true;   // no constraint has run its own check
  std::vector<QueuedJob> jobs_;
};

// The result frame holds one column per constraint id beside the record id (and timestamp)
// column: an id of the same name would overwrite the record ids without a word.
void refuse_shared_names(const py::list& constraint_keys, const py::object& record_id_column,
                         const py::object& record_timestamp_column) {
  for (py::handle key : constraint_keys) {
    for (const py::object* column : {&record_id_column, &record_timestamp_column}) {
      if (column->is_none() || !pybridge::truthy(*column) || !pybridge::equals(key, *column)) {
        continue;
      }
      pybridge::raise(PyExc_ValueError,
                      pybridge::format("The constraint id {!r} is also the name of the record id "
                                       "or timestamp column; the result frame cannot hold both.",
                                       key)
                          .cast<std::string>());
    }
  }
}

py::object check_violations(py::object index, py::object constraints_set, py::object payload_df,
                            py::object violations_counter, py::object record_id_column,
                            py::object record_timestamp_column,
                            pybridge::FreshList feature_columns) {
  pybridge::check_exact_type(record_id_column, &PyUnicode_Type, "record_id_column");
  pybridge::check_exact_type(record_timestamp_column, &PyUnicode_Type, "record_timestamp_column");
  pybridge::check_exact_type(feature_columns, &PyList_Type, "feature_columns");

  py::object payload = by_position(payload_df);
  const std::size_t n = py::len(payload);
  py::list constraint_keys = keys_of(constraints_set.attr("constraints"));
  refuse_shared_names(constraint_keys, record_id_column, record_timestamp_column);
  py::object np = global("np");
  // One zero block, column-major so that each mark column is one contiguous run.
  py::object zeros = np.attr("zeros")(py::make_tuple(n, constraint_keys.size()),
                                      py::arg("dtype") = np.attr("int64"), py::arg("order") = "F");
  py::object results_df =
      global("pd").attr("DataFrame")(zeros, py::arg("columns") = constraint_keys);
  results_df[record_id_column] = payload[record_id_column].attr("copy")();
  if (!record_timestamp_column.is_none() && pybridge::truthy(record_timestamp_column)) {
    results_df[record_timestamp_column] = payload[record_timestamp_column].attr("copy")();
  }

  CheckRun run(payload, results_df, zeros, constraint_keys);
  try {
    for (const char* selection : {"single_column_constraints", "two_column_constraints"}) {
      for (py::handle constraint : constraints_set.attr(selection)().attr("values")()) {
        run.check(constraint);
      }
    }
  } catch (...) {
    // The constraints before the failure have marked their rows, as in a check-by-check run.
    run.flush();
    throw;
  }
  run.flush();

  // Groups: all constraints, one per constraint name, one per listed feature.
  Groups groups;
  groups.keys.push_back(constraint_keys);
  py::list members(global("ConstraintName"));
  for (py::handle member : members) {
    groups.keys.push_back(keys_of(constraints_set.attr("get_constraints_for_name")(member)));
  }
  py::list features;
  for (py::handle column : feature_columns) {  // none fails here, after the marks
    features.append(column);
    groups.keys.push_back(keys_of(constraints_set.attr("get_constraints_for_column")(column)));
  }
  std::vector<std::int64_t> counts;
  auto groups_of = groups_of_columns(constraint_keys, groups);
  auto bits = groups_of ? run.bits() : std::nullopt;
  if (bits) {
    counts = count_with_bits(*bits, *groups_of, groups, n);
  } else {
    counts = count_with_pandas(results_df, groups);
  }

  py::dict per_name;
  for (std::size_t i = 0; i < members.size(); ++i) {
    per_name[members[i].attr("value")] = py::int_(counts[1 + i]);
  }
  py::dict per_feature;
  for (std::size_t i = 0; i < features.size(); ++i) {
    per_feature[features[i]] = py::int_(counts[1 + members.size() + i]);
  }
  py::dict drift;
  drift["count"] = py::int_(counts[0]);
  drift["constraints"] = per_name;
  drift["features"] = per_feature;
  py::dict counter_str;
  counter_str["data_drift"] = drift;

  global("logger").attr("warning")(
      py::str(kCountsLog).format(pybridge::str(index).attr("zfill")(5), counter_str));
  violations_counter.attr("add")(counter_str);
  return results_df;
}

}  // namespace

PYBRIDGE_MODULE(manager, m) {
  m.attr("logging") = py::module_::import("logging");
  pybridge::bind_from(m, "typing", "Union");
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  pybridge::bind_from(m, batch::kEntity, "DataConstraintSet");
  pybridge::bind_from(m, batch::kLearner, "DataConstraintLearner");
  pybridge::bind_from(m, batch::kSchema, "DriftedTransactionsSchema");
  pybridge::bind_from(
      m, batch::kConstants,
      {"CATEGORICAL_UNIQUE_THRESHOLD", "MAX_DISTINCT_CATEGORIES", "ConstraintName"});
  m.attr("logger") = pybridge::module_logger();

  pybridge::ClassBuilder(m, "DataConstraintMgr")
      .attr("__doc__", py::str(kClassDoc))
      .def_static("learn_constraints", &learn_constraints, py::arg("training_data"),
                  py::arg("feature_columns"), py::arg("categorical_columns"), py::arg("callback"),
                  py::arg("enable_two_col_learner") = true,
                  py::arg("categorical_unique_threshold") = m.attr("CATEGORICAL_UNIQUE_THRESHOLD"),
                  py::arg("max_distinct_categories") = m.attr("MAX_DISTINCT_CATEGORIES"),
                  py::arg("max_ranges_modifier") = 0.01, py::arg("tail_discard_threshold") = 0.01,
                  py::arg("user_overrides") = pybridge::fresh_list(), kLearnDoc)
      .def_static("generate_schema", &generate_schema, py::arg("record_id_column"),
                  py::arg("record_timestamp_column") = py::none(),
                  py::arg("model_drift_enabled") = true, py::arg("data_drift_enabled") = true,
                  py::arg("max_constraints_per_column") = 1000000,
                  py::arg("constraint_set") = py::none(), kSchemaDoc)
      .def_static("check_violations", &check_violations, py::arg("index"),
                  py::arg("constraints_set"), py::arg("payload_df"), py::arg("violations_counter"),
                  py::arg("record_id_column"), py::arg("record_timestamp_column") = py::none(),
                  py::arg("feature_columns") = pybridge::fresh_list(), kCheckDoc)
      .finish();
}

// The drift trainer: the entry point through which a caller prepares model drift and data drift
// monitoring of one deployed model. It validates the training frame and the drift detection input,
// trains the drift detection model and rejects one whose estimate of the client model's accuracy
// is too far off, learns data constraints through the service constraint manager, and writes the
// drift archive.
#include <string>

#include "common/modules.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

using pybridge::global;

constexpr const char* kUnsupportedProblem =
    "Drift detection is not supported for {}. Supported types for model drift are: {}. "
    "Supported types for data drift are: {}";
constexpr const char* kLabelMissing = "'label_column':{} missing in training data";
constexpr const char* kFeaturesNotList = "'feature_columns should be a non empty list";
constexpr const char* kFeaturesMissing = "Feature columns missing in training data.Details:{}";
constexpr const char* kCategoricalNotList = "'categorical_columns' should be a list of values";
constexpr const char* kCategoricalNotFeatures =
    "'categorical_columns' should be subset of feature columns.Details:{}";
constexpr const char* kQualityMessage =
    "The trained drift detection model did not meet quality standards . Drop in accuracy cannot "
    "be detected.";
constexpr const char* kNothingToArchive =
    "Archive creation cannot proceed as drift detection model or constraints json does not exist";
constexpr const char* kDeprecated =
    "Call to deprecated method. This method will be removed in the next release.";

py::list model_drift_types() { return py::list(py::make_tuple("binary", "multiclass")); }
py::list data_drift_types() {
  return py::list(py::make_tuple("binary", "multiclass", "regression"));
}

// The service constraint modules come from another part of the system and may be absent from an
// installation that monitors model drift only: the trainer then loads without them and imports
// them when constraints are first learnt, failing there with the host's import error.
bool bind_if_present(py::module_& module, const char* from_module, const char* name) {
  // Only a ModuleNotFoundError naming exactly from_module is swallowed. If the module exists but
  // one of its own imports fails, the error carries another name and is re-raised, so a broken
  // installation is not taken for an absent one.
  try {
    pybridge::bind_from(module, from_module, name);
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError) ||
        !pybridge::equals(e.value().attr("name"), py::str(from_module))) {
      throw;
    }
    return false;
  }
}

// Binds the manager and the constraint set on first use when module load skipped them; once bound,
// later calls find the attribute and skip the import. It returns the class, which the caller
// instantiates.
py::object constraint_manager() {
  py::module_ module = pybridge::this_module();
  if (!py::hasattr(module, "DataConstraintMgr")) {
    pybridge::bind_from(module, service::kManager, "DataConstraintMgr");
    pybridge::bind_from(module, service::kEntity, "DataConstraintSet");
  }
  return global("DataConstraintMgr");
}

// The names of `names` that `known` lacks, each once, in the order of `names`.
py::list missing_from(const py::object& names, const py::object& known) {
  // Example: names [a, b, a, c] checked against known [b] give [a, c]; the second a is dropped
  // through seen.
  py::set present(known);
  py::set seen;
  py::list missing;
  for (py::handle name : names) {
    if (present.contains(name) || seen.contains(name)) continue;
    seen.add(name);
    missing.append(name);
  }
  return missing;
}

// Only an exact list passes: a tuple, a numpy array, a string or a subclass of list is refused.
bool is_list(const py::object& value) { return PyList_CheckExact(value.ptr()); }

// ---------------------------------------------------------------------------------------------
// Construction and validation

void validate_drift_input(py::object self, py::object training_data_frame,
                          py::object drift_detection_input) {
  // One problem type can raise both flags: "binary" enables model and data drift, while
  // "regression" enables data drift alone. An unknown or missing type enables neither and fails
  // just below. The flags must already exist on self, which init_trainer ensures.
  py::object problem_type = drift_detection_input.attr("get")("problem_type");
  py::list model_types = model_drift_types();
  py::list data_types = data_drift_types();
  if (model_types.contains(problem_type)) self.attr("_enable_model_drift") = true;
  if (data_types.contains(problem_type)) self.attr("_enable_data_drift") = true;
  if (!pybridge::truthy(self.attr("_enable_model_drift")) &&
      !pybridge::truthy(self.attr("_enable_data_drift"))) {
    pybridge::raise(PyExc_Exception,
                    std::string(pybridge::format(kUnsupportedProblem, pybridge::str(problem_type),
                                                 model_types, data_types)));
  }

  py::list columns = pybridge::builtin("list")(training_data_frame.attr("columns").attr("values"));
  py::object label_column = drift_detection_input.attr("get")("label_column");
  // The label must be a frame column even though it is not a feature. A missing label_column key
  // reads as None and fails here unless a column is named None.
  if (!columns.contains(label_column)) {
    pybridge::raise(PyExc_Exception, std::string(pybridge::format(kLabelMissing, label_column)));
  }
  py::object features = drift_detection_input.attr("get")("feature_columns");
  // None, a non-list and an empty list give the same error. Missing features are then all reported
  // at once, each once, in the caller's order.
  if (features.is_none() || !is_list(features) || py::len(features) == 0) {
    pybridge::raise(PyExc_Exception, kFeaturesNotList);
  }
  py::list missing = missing_from(features, columns);
  if (!missing.empty()) {
    pybridge::raise(PyExc_Exception, std::string(pybridge::format(kFeaturesMissing, missing)));
  }
  // Categorical columns are optional: None and an empty list both pass. Otherwise they must lie
  // within the feature columns, not merely within the frame, so a frame column left out of the
  // features is refused.
  py::object categorical = drift_detection_input.attr("get")("categorical_columns");
  if (categorical.is_none()) return;
  if (!is_list(categorical)) pybridge::raise(PyExc_Exception, kCategoricalNotList);
  if (py::len(categorical) == 0) return;
  py::list outside = missing_from(categorical, features);
  if (!outside.empty()) {
    pybridge::raise(PyExc_Exception,
                    std::string(pybridge::format(kCategoricalNotFeatures, outside)));
  }
}

void init_trainer(py::object self, py::object training_dataframe,
                  py::object drift_detection_input) {
  // The flags are reset before validation because _validate_drift_input only ever sets them to
  // true and then reads both.
  self.attr("_enable_model_drift") = false;
  self.attr("_enable_data_drift") = false;
  self.attr("_validate_drift_input")(training_dataframe, drift_detection_input);
  self.attr("training_data_frame") = training_dataframe;
  for (const char* key : {"label_column", "feature_columns", "categorical_columns"}) {
    self.attr(key) = drift_detection_input.attr("get")(key);
  }
  // These start empty and are filled by generate_shift_sentinel and learn_constraints.
  // create_archive reads them and raises unless at least one of those steps has produced a model
  // or constraints.
  for (const char* field : {"shift_sentinel", "constraints", "ddm_message", "ddm_properties"}) {
    self.attr(field) = py::none();
  }
}

// ---------------------------------------------------------------------------------------------
// Model drift

void generate_shift_sentinel(py::object self, py::object score, py::object optimise,
                             py::object callback, py::object progress_bar, py::object batch_size,
                             py::object check_for_ddm_quality,
                             py::object ddm_quality_check_threshold) {
  // With model drift off, whether by problem type or by an earlier rejection, this returns at once
  // and shift_sentinel stays as it was.
  if (!pybridge::truthy(self.attr("_enable_model_drift"))) return;
  // The model trains on a copy, so whatever generate does to its frame does not reach
  // training_data_frame, which learn_constraints still reads.
  py::object frame = self.attr("training_data_frame").attr("copy")();
  py::object model = global("DriftDetectionModel")(
      self.attr("label_column"), self.attr("feature_columns"), self.attr("categorical_columns"));
  self.attr("shift_sentinel") = model;
  model.attr("generate")(score, frame, optimise, callback, progress_bar, batch_size);

  if (!pybridge::truthy(check_for_ddm_quality)) return;
  py::object client = model.attr("base_client_accuracy");
  py::object predicted = model.attr("base_predicted_accuracy");
  py::object gap = pybridge::builtin("abs")(client - predicted);
  // The model is rejected only when the gap strictly exceeds the threshold. With the default 0.3,
  // client accuracy 0.90 and predicted 0.55 give 0.35, which is rejected; 0.90 and 0.70 give 0.20,
  // which is kept.
  if (!pybridge::compare_true(gap, ddm_quality_check_threshold, Py_GT)) return;

  self.attr("ddm_message") = kQualityMessage;
  // The properties are kept only when data drift goes on, so the archive can record why it holds
  // constraints without a model. They hold both accuracies as numbers and the flag as the text
  // "false".
  if (pybridge::truthy(self.attr("_enable_data_drift"))) {
    py::dict properties;
    properties["model_drift_enabled"] = "false";
    properties["base_model_accuracy"] = client;
    properties["base_predicted_accuracy"] = predicted;
    properties["message"] = self.attr("ddm_message");
    self.attr("ddm_properties") = properties;
  }
  // Dropping the model and clearing the flag make a later create_archive omit the model and a
  // second call here return at once. With data drift off as well, create_archive will then refuse.
  self.attr("shift_sentinel") = py::none();
  self.attr("_enable_model_drift") = false;
  pybridge::warn(PyExc_UserWarning, kQualityMessage);
}

// ---------------------------------------------------------------------------------------------
// Data drift

void learn_constraints(py::object self, py::object progress_bar,
                       py::object two_column_learner_limit, py::object categorical_unique_threshold,
                       py::object debug, pybridge::FreshList user_overrides) {
  if (!pybridge::truthy(self.attr("_enable_data_drift"))) return;
  py::object manager = constraint_manager()();
  py::object feature_columns = self.attr("feature_columns");
  // The two-column learner runs only when the feature count is at most the limit: 150 features
  // with the default 200 enable it, and 250 disable it.
  const bool two_columns =
      pybridge::compare_true(py::int_(py::len(feature_columns)), two_column_learner_limit, Py_LE);
  self.attr("constraints") = manager.attr("learn_constraints")(
      self.attr("training_data_frame"), feature_columns, self.attr("categorical_columns"),
      progress_bar, py::arg("enable_two_col_learner") = two_columns,
      py::arg("categorical_unique_threshold") = categorical_unique_threshold,
      py::arg("debug") = debug, py::arg("user_overrides") = user_overrides);
}

// ---------------------------------------------------------------------------------------------
// Archive

py::object constraints_document(const py::object& constraints) {
  if (pybridge::truthy(constraints)) return constraints.attr("to_json")();
  return py::none();
}

void create_archive(py::object self, py::object path_prefix, py::object file_name) {
  py::object model = self.attr("shift_sentinel");
  py::object constraints = self.attr("constraints");
  // Either part alone is enough, so a rejected model with learnt constraints still gives an
  // archive; calling this before either step raises.
  if (!pybridge::truthy(model) && !pybridge::truthy(constraints)) {
    pybridge::raise(PyExc_Exception, kNothingToArchive);
  }
  // The properties are passed as they stand: None unless the quality check rejected the model
  // while data drift was enabled.
  global("DriftDetectionModel")
      .attr("create_model_tar")(model, constraints_document(constraints),
                                self.attr("ddm_properties"), path_prefix, file_name);
}

void create_model_tar(py::object shift_sentinel, py::object constraints, py::object path_prefix,
                      py::object file_name) {
  // Unlike create_archive it refuses nothing: given neither a model nor constraints, older callers
  // get an archive holding the properties alone.
  pybridge::warn(PyExc_DeprecationWarning, kDeprecated);
  global("DriftDetectionModel")
      .attr("create_model_tar")(shift_sentinel, constraints_document(constraints), py::none(),
                                path_prefix, file_name);
}

}  // namespace

PYBRIDGE_MODULE(sentinel_builder, m) {
  m.attr("warnings") = py::module_::import("warnings");
  // DataConstraintSet is bound only alongside the manager. When the service package is absent,
  // neither name exists until constraint_manager binds them.
  if (bind_if_present(m, service::kManager, "DataConstraintMgr")) {
    pybridge::bind_from(m, service::kEntity, "DataConstraintSet");
  }
  pybridge::bind_from(m, model_drift::kShiftSentinel, "DriftDetectionModel");

  pybridge::ClassBuilder(m, "DriftTrainer")
      .def("__init__", &init_trainer, py::arg("training_dataframe"),
           py::arg("drift_detection_input"))
      .def("_validate_drift_input", &validate_drift_input, py::arg("training_data_frame"),
           py::arg("drift_detection_input"))
      .def("generate_shift_sentinel", &generate_shift_sentinel, py::arg("score"),
           py::arg("optimise") = true, py::arg("callback") = py::none(),
           py::arg("progress_bar") = true, py::arg("batch_size") = 5000,
           py::arg("check_for_ddm_quality") = true, py::arg("ddm_quality_check_threshold") = 0.3)
      .def("learn_constraints", &learn_constraints, py::arg("progress_bar") = true,
           py::arg("two_column_learner_limit") = 200, py::arg("categorical_unique_threshold") = 0.8,
           py::arg("debug") = false, py::arg("user_overrides") = pybridge::fresh_list())
      .def("create_archive", &create_archive, py::arg("path_prefix") = ".",
           py::arg("file_name") = "shift_sentinel.tar.gz")
      .def_static("create_model_tar", &create_model_tar, py::arg("shift_sentinel"),
                  py::arg("constraints") = py::none(), py::arg("path_prefix") = ".",
                  py::arg("file_name") = "shift_sentinel.tar.gz")
      .finish();
}

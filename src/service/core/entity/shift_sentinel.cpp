// The drift detection model: a gradient-boosting classifier that learns, from a row's feature
// values and the monitored (client) model's class probabilities, whether the client model's
// prediction for that row is right. Training scores the caller's data through the caller's score
// function, maps the probability columns to class labels, balances right and wrong outcomes and
// fits the classifier, optionally through a randomised parameter search; a trained model scores
// new rows and is written, with its properties and the learnt data constraints, into the drift
// archive.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kvcore/margins.hpp"
#include "pybridge/columns.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

using pybridge::global;

// The scikit-learn release line the model is built and stored with.
constexpr const char* kSupportedSklearnLine = "1.9.";
constexpr std::int64_t kRandomState = 111;

constexpr const char* kUnsupportedVersion =
    "Unsupported version {} of scikit-learn. Use a minor version of {}x.";
constexpr const char* kInvalidScore =
    "The score function is invalid. Please send a valid function in input.";
constexpr const char* kNoRowsLeft =
    "There are no rows left in the training data after dropping missing values. Please fix the "
    "missing values in the training data.";
constexpr const char* kSingleLabel =
    "The training data holds a single distinct label ({}). A drift detection model needs at "
    "least two distinct labels.";
constexpr const char* kBadBatchSize = "batch_size must be a whole number of at least 1, not {!r}.";
constexpr const char* kProbabilitiesNotArray =
    "The probabilities output of score function is not of type numpy.ndarray.";
constexpr const char* kProbabilitiesShape =
    "The shape of probabilities output of score function is {} but should be {}";
constexpr const char* kProbabilitiesCast =
    "The probabilities output of score function is of type `{}` which can not be cast to float.";
constexpr const char* kProbabilitiesRange =
    "The probabilities output of score function does not lie between 0 and 1.";
constexpr const char* kPredictionsNotArray =
    "The predictions output of score function is not of type numpy.ndarray.";
constexpr const char* kPredictionsShape =
    "The shape of predictions output of score function is {} but should be {}";
constexpr const char* kPredictionsCast =
    "The predictions output of score function is of type '{}' and can not be cast to training "
    "labels' type '{}'.";
constexpr const char* kPredictionsClasses =
    "The model predictions {} are different from class names {} in the training data";
constexpr const char* kOverFitted =
    "There are no incorrect predictions from the client model. The client model seems to be "
    "over-fitted. Please retry this configuration after re-training client model.";
constexpr const char* kUnderFitted =
    "There are no correct predictions from the client model. The client model seems to be "
    "under-fitted. Please retry this configuration after re-training client model.";
constexpr const char* kTarFailed =
    "There was a problem creating tar file for drift detection model.";

constexpr const char* kProbabilityColumn = "Probability of Class '{}'";
constexpr const char* kDifferenceColumn = "Probability Difference Between Top Two Classes";
constexpr const char* kMissingLabel = "Missing Label {}";
constexpr const char* kScoringBar = "Scoring training dataframe...";
constexpr const char* kSearchBar = "Optimising Drift Detection Model...";
constexpr const char* kModelMember = "shift_sentinel.pkl";
constexpr const char* kPropertiesMember = "ddm_properties.json";
constexpr const char* kConstraintsMember = "data_drift_constraints.json";
constexpr const char* kVersionKey = "drift_model_version";
constexpr const char* kVersionValue = "scikit-learn-{}";
constexpr const char* kStageDoc =
    "Enumerated type for different stages involved in drift model creation.";

// Rows times columns of the balanced training frame from which the fixed classifier learns faster.
constexpr std::int64_t kLargeFrameCells = 1000000;

py::object drift_exception() { return global("DriftException"); }

[[noreturn]] void raise_drift(const py::str& message) {
  pybridge::raise(drift_exception().ptr(), std::string(message));
}

py::object random_state() { return global("DriftDetectionModel").attr("RANDOM_STATE"); }

// Text labels: object columns and pandas' own string columns alike.
bool is_text_dtype(const py::object& dtype) {
  return pybridge::equals(dtype, py::str("object")) ||
         py::isinstance(dtype, global("pd").attr("StringDtype"));
}

bool labels_are_text(const py::object& labels) {
  return is_text_dtype(global("pd").attr("Series")(labels).attr("dtype"));
}

py::str lowered_text(py::handle value) { return pybridge::lower(pybridge::str(value)); }

// The plain values of an array (numpy 2 prints its scalars with their type names).
py::object plain_list(const py::object& values) {
  if (py::hasattr(values, "tolist")) return values.attr("tolist")();
  return py::list(values);
}

void check_batch_size(const py::object& batch_size) {
  const bool whole = (PyLong_Check(batch_size.ptr()) && !PyBool_Check(batch_size.ptr())) ||
                     py::isinstance(batch_size, global("np").attr("integer"));
  if (!whole || pybridge::compare_true(py::int_(batch_size), py::int_(1), Py_LT)) {
    pybridge::raise(PyExc_ValueError, std::string(pybridge::format(kBadBatchSize, batch_size)));
  }
}

// The rows scored per call: a checked batch size, or all rows at once when it is at least their
// number, however large it is.
std::int64_t rows_per_batch(const py::object& batch_size, std::int64_t rows) {
  int overflow = 0;
  const long long size = PyLong_AsLongLongAndOverflow(py::int_(batch_size).ptr(), &overflow);
  if (overflow > 0 || size >= rows) return std::max<std::int64_t>(rows, 1);
  return size;
}

// scikit-learn keeps feature names only when every column name is a text; with other names the
// classifier sees the values alone, in fitting and in scoring alike.
py::object classifier_input(const py::object& frame) {
  for (py::handle name : frame.attr("columns")) {
    if (!PyUnicode_CheckExact(name.ptr())) return frame.attr("to_numpy")();
  }
  return frame;
}

// Replaces each categorical column by its codes among the stored classes (whole columns, so the
// codes take their own integer type).
void encode_categoricals(const py::object& self, py::object frame) {
  py::object categorical_map = self.attr("categorical_map");
  for (py::handle name : self.attr("categorical_columns")) {
    py::object encoder = global("LabelEncoder")();
    encoder.attr("fit")(categorical_map[name]);
    frame[name] = encoder.attr("transform")(frame[name]);
  }
}

// ---------------------------------------------------------------------------------------------
// Construction

void init_model(py::object self, py::object label_column, py::object feature_columns,
                pybridge::FreshList categorical_columns) {
  py::object version = global("sklearn").attr("__version__");
  py::object line = global("SUPPORTED_SKLEARN_LINE");
  if (!pybridge::truthy(pybridge::str(version).attr("startswith")(line))) {
    raise_drift(pybridge::format(kUnsupportedVersion, version, line));
  }
  self.attr("label_column") = label_column;
  self.attr("feature_columns") = feature_columns;
  self.attr("categorical_columns") = categorical_columns;
  if (pybridge::equals(categorical_columns, py::none())) {
    self.attr("categorical_columns") = py::list();
  }
  self.attr("categorical_map") = py::dict();
  self.attr("training_labels") = py::list();
  self.attr("predicted_labels") = py::list();
  self.attr("ddm_features") = py::list();
  self.attr("dd_model") = py::none();
  self.attr("base_client_accuracy") = py::int_(0);
  self.attr("base_predicted_accuracy") = py::int_(0);
}

// ---------------------------------------------------------------------------------------------
// Validation of score outputs

py::object validate_score_probabilities(py::object self, py::object probabilities,
                                        py::object expected_rows) {
  py::object np = global("np");
  if (!py::isinstance(probabilities, np.attr("ndarray"))) {
    pybridge::raise(PyExc_Exception, kProbabilitiesNotArray);
  }
  py::tuple expected_shape = py::make_tuple(expected_rows, py::len(self.attr("training_labels")));
  py::object shape = probabilities.attr("shape");
  if (!pybridge::equals(shape, expected_shape)) {
    pybridge::raise(PyExc_Exception,
                    std::string(pybridge::format(kProbabilitiesShape, shape, expected_shape)));
  }
  py::object cast;
  try {
    cast = probabilities.attr("astype")(pybridge::builtin("float"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    pybridge::raise_in_handler(
        e, PyExc_Exception,
        pybridge::format(kProbabilitiesCast, probabilities.attr("dtype").attr("name")));
  }
  const bool in_range =
      pybridge::truthy(np.attr("all")(pybridge::compare(cast, py::int_(0), Py_GE))) &&
      pybridge::truthy(np.attr("all")(pybridge::compare(cast, py::int_(1), Py_LE)));
  if (!in_range) pybridge::raise(PyExc_Exception, kProbabilitiesRange);
  return cast;
}

py::object validate_score_predictions(py::object self, py::object predictions,
                                      py::object expected_rows) {
  py::object np = global("np");
  if (!py::isinstance(predictions, np.attr("ndarray"))) {
    pybridge::raise(PyExc_Exception, kPredictionsNotArray);
  }
  py::tuple expected_shape = py::make_tuple(expected_rows);
  py::object shape = predictions.attr("shape");
  if (!pybridge::equals(shape, expected_shape)) {
    pybridge::raise(PyExc_Exception,
                    std::string(pybridge::format(kPredictionsShape, shape, expected_shape)));
  }
  py::object training_labels = self.attr("training_labels");
  py::object classnames_dtype = np.attr("array")(training_labels).attr("dtype").attr("name");
  if (pybridge::equals(classnames_dtype, py::str("object"))) classnames_dtype = py::str("str");
  py::object predictions_dtype = predictions.attr("dtype").attr("name");
  py::object cast;
  try {
    cast = predictions.attr("astype")(classnames_dtype);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    pybridge::raise_in_handler(
        e, PyExc_Exception,
        pybridge::format(kPredictionsCast, predictions_dtype, classnames_dtype));
  }
  if (py::len(training_labels) == 0) return cast;

  py::object predicted_classes = np.attr("unique")(cast);
  py::object candidates = predicted_classes;
  py::object known = training_labels;
  if (labels_are_text(training_labels)) {
    py::list lowered_predictions, lowered_labels;
    for (py::handle value : predicted_classes) lowered_predictions.append(lowered_text(value));
    for (py::handle value : training_labels) lowered_labels.append(lowered_text(value));
    candidates = lowered_predictions;
    known = lowered_labels;
  }
  for (py::handle value : candidates) {
    if (!pybridge::truthy(known.attr("__contains__")(value))) {
      raise_drift(
          pybridge::format(kPredictionsClasses, predicted_classes, plain_list(training_labels)));
    }
  }
  return cast;
}

// ---------------------------------------------------------------------------------------------
// Probability frame and predicted labels

py::object get_probability_dataframe(py::object self, py::object probabilities) {
  py::object np = global("np");
  py::list columns;
  for (py::handle label : self.attr("predicted_labels")) {
    columns.append(pybridge::format(kProbabilityColumn, label));
  }
  py::object frame = global("pd").attr("DataFrame")(probabilities, py::arg("columns") = columns);
  const auto rows = static_cast<std::size_t>(py::len(frame));
  const std::size_t cols = columns.size();
  // The matrix row by row as one run of values.
  pybridge::ColumnView<double> values =
      pybridge::view_column<double>(
          np.attr("asarray")(probabilities, py::arg("dtype") = np.attr("float64"))
              .attr("reshape")(rows, cols)
              .attr("ravel")())
          .value();
  py::array_t<double> margins(static_cast<py::ssize_t>(rows));
  {
    double* out = margins.mutable_data();
    py::gil_scoped_release release;
    kvcore::top_two_margin(values.span, rows, cols, out);
  }
  frame[kDifferenceColumn] = margins;
  return frame;
}

std::size_t count_unset(const py::list& labels) {
  std::size_t unset = 0;
  for (py::handle label : labels) unset += label.is_none() ? 1 : 0;
  return unset;
}

// The first training label not yet listed; text labels compare without regard to letter case,
// as the predictions' validation does.
py::object first_unlisted_label(const py::object& training_labels, const py::list& labels) {
  const bool text = labels_are_text(training_labels);
  py::list listed;
  for (py::handle label : labels) {
    if (!label.is_none())
      listed.append(text ? py::object(lowered_text(label))
                         : py::reinterpret_borrow<py::object>(label));
  }
  for (py::handle label : training_labels) {
    py::object key =
        text ? py::object(lowered_text(label)) : py::reinterpret_borrow<py::object>(label);
    if (!pybridge::truthy(listed.attr("__contains__")(key))) {
      return py::reinterpret_borrow<py::object>(label);
    }
  }
  return py::object();
}

py::list get_predicted_labels(py::object self, py::object probabilities, py::object predictions) {
  py::object np = global("np");
  py::object training_labels = self.attr("training_labels");
  const std::size_t k = py::len(training_labels);
  py::list labels;
  for (std::size_t i = 0; i < k; ++i) labels.append(py::none());

  py::object values = np.attr("asarray")(probabilities);
  const std::size_t rows = std::min<std::size_t>(py::len(values), py::len(predictions));
  if (rows > 0 && values.attr("ndim").cast<int>() == 2 &&
      values.attr("shape")[py::int_(1)].cast<std::size_t>() > 0) {
    // Per row: how many columns hold the row's maximum, and the first of them.
    py::object at_max = pybridge::compare(
        values, values.attr("max")(py::arg("axis") = 1, py::arg("keepdims") = true), Py_EQ);
    auto max_count = pybridge::view_column<std::int64_t>(
                         at_max.attr("sum")(py::arg("axis") = 1).attr("astype")(np.attr("int64")))
                         .value();
    auto max_column =
        pybridge::view_column<std::int64_t>(
            at_max.attr("argmax")(py::arg("axis") = 1).attr("astype")(np.attr("int64")))
            .value();
    const kvcore::Span<std::int64_t> count = max_count.span;
    const kvcore::Span<std::int64_t> column = max_column.span;
    for (std::size_t r = 0; r < rows; ++r) {
      if (count[r] != 1) continue;  // a tie names no column
      py::object prediction = predictions[py::int_(r)];
      if (!pybridge::truthy(labels.attr("__contains__")(prediction))) {
        labels[py::int_(column[r])] = prediction;
      }
      if (count_unset(labels) == 1) {
        py::object last = first_unlisted_label(training_labels, labels);
        if (last) {
          for (std::size_t i = 0; i < k; ++i) {
            if (labels[i].is_none()) labels[i] = last;
          }
          break;
        }
      }
    }
  }
  for (std::size_t i = 0; i < k; ++i) {
    if (labels[i].is_none()) {
      labels[i] = pybridge::format(kMissingLabel, global("uuid").attr("uuid4")());
    }
  }
  return labels;
}

// ---------------------------------------------------------------------------------------------
// Balancing of outcomes

py::tuple balance_data(py::object self, py::object train, py::object train_y) {
  (void)self;
  py::object np = global("np");
  py::object pd = global("pd");
  const auto correct = py::int_(train_y.attr("__eq__")(1).attr("sum")()).cast<std::int64_t>();
  const auto incorrect = py::int_(train_y.attr("__eq__")(0).attr("sum")()).cast<std::int64_t>();
  if (incorrect == 0) raise_drift(py::str(kOverFitted));
  if (correct == 0) raise_drift(py::str(kUnderFitted));
  const std::int64_t minority = correct > incorrect ? 0 : 1;
  const std::int64_t majority_count = correct > incorrect ? correct : incorrect;
  const std::int64_t minority_count = correct > incorrect ? incorrect : correct;
  py::object positions =
      np.attr("flatnonzero")(train_y.attr("__eq__")(minority).attr("to_numpy")());
  const auto multiplier = static_cast<std::int64_t>(static_cast<double>(majority_count) /
                                                    static_cast<double>(minority_count));
  const std::int64_t remainder = majority_count - minority_count * multiplier;

  // Two draws from the global generator, as sampling the minority rows and then their targets
  // takes them; a draw of no rows still advances the generator.
  py::object sampled = pd.attr("Series")(positions).attr("sample")(remainder).attr("to_numpy")();
  pd.attr("Series")(np.attr("full")(minority_count, minority)).attr("sample")(remainder);

  py::list pieces;
  pieces.append(np.attr("arange")(py::len(train)));
  pieces.append(sampled);
  pieces.append(np.attr("tile")(positions, std::max<std::int64_t>(multiplier - 1, 0)));
  py::object rows = np.attr("concatenate")(pieces).attr("astype")(np.attr("intp"));
  py::object balanced = train.attr("take")(rows).attr("reset_index")(py::arg("drop") = true);
  py::object balanced_y = train_y.attr("take")(rows).attr("reset_index")(py::arg("drop") = true);
  return py::make_tuple(balanced, balanced_y);
}

// ---------------------------------------------------------------------------------------------
// Run-time scoring

py::object predict(py::object self, py::object input_df, py::object probability_column_name) {
  py::object pd = global("pd");
  py::object cleaned = input_df.attr("dropna")(py::arg("subset") = self.attr("feature_columns"));
  cleaned.attr("reset_index")(py::arg("drop") = true, py::arg("inplace") = true);
  py::object working = cleaned.attr("copy")();
  encode_categoricals(self, working);
  py::object probabilities = global("np").attr("stack")(working[probability_column_name]);
  py::object probability_df = self.attr("_get_probability_dataframe")(probabilities);
  working = pd.attr("concat")(py::make_tuple(working, probability_df), py::arg("axis") = 1);
  py::object result = pd.attr("concat")(py::make_tuple(cleaned.attr("copy")(), probability_df),
                                        py::arg("axis") = 1);
  py::object model = self.attr("dd_model");
  py::object features = self.attr("ddm_features");
  result["prediction"] = model.attr("predict")(classifier_input(working[features]));
  result["prediction_confidence"] = global("np").attr("max")(
      model.attr("predict_proba")(classifier_input(working[features])), py::arg("axis") = 1);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Batch scoring

py::tuple split_and_score(py::object self, py::object score, py::object input_df,
                          py::object batch_size, py::object progress_bar) {
  check_batch_size(batch_size);
  py::object np = global("np");
  const auto rows = static_cast<std::int64_t>(py::len(input_df));
  const std::int64_t step = rows_per_batch(batch_size, rows);
  py::object bar = global("tqdm")(py::arg("total") = rows, py::arg("desc") = kScoringBar,
                                  py::arg("file") = global("sys").attr("stdout"),
                                  py::arg("unit") = "rows", py::arg("dynamic_ncols") = true,
                                  py::arg("disable") = !pybridge::truthy(progress_bar));
  // Probabilities go straight into one buffer; predictions, whose text width may differ from
  // batch to batch, are joined once at the end with numpy's promotion.
  py::object probabilities = py::none();
  py::list predictions;
  for (std::int64_t start = 0; start < rows; start += step) {
    const std::int64_t end = std::min(start + step, rows);
    py::object batch = input_df.attr("iloc")[py::slice(start, end, 1)];
    auto [batch_probabilities, batch_predictions] = pybridge::unpack_two(score(batch));
    batch_probabilities =
        self.attr("_validate_score_probabilities")(batch_probabilities, end - start);
    batch_predictions = self.attr("_validate_score_predictions")(batch_predictions, end - start);
    if (probabilities.is_none()) {
      probabilities =
          np.attr("empty")(py::make_tuple(rows, batch_probabilities.attr("shape")[py::int_(1)]),
                           py::arg("dtype") = batch_probabilities.attr("dtype"));
    }
    probabilities[py::slice(start, end, 1)] = batch_probabilities;
    predictions.append(batch_predictions);
    bar.attr("update")(py::arg("n") = end - start);
  }
  bar.attr("close")();
  if (predictions.empty()) return py::make_tuple(py::none(), py::none());
  py::object joined =
      predictions.size() == 1 ? py::object(predictions[0]) : np.attr("concatenate")(predictions);
  return py::make_tuple(probabilities, joined);
}

// ---------------------------------------------------------------------------------------------
// Training

py::dict search_grid() {
  py::object np = global("np");
  py::dict grid;
  grid["loss"] = py::list(py::make_tuple("log_loss"));
  grid["learning_rate"] = py::list(py::make_tuple(0.1, 0.15, 0.2));
  grid["min_samples_split"] = np.attr("linspace")(0.005, 0.01, 5);
  grid["min_samples_leaf"] = np.attr("linspace")(0.0005, 0.001, 5);
  grid["max_leaf_nodes"] = py::list(py::make_tuple(3, 5, 7, 9, 11));
  grid["max_features"] = py::list(py::make_tuple("log2", "sqrt"));
  grid["subsample"] = np.attr("linspace")(0.3, 0.9, 6);
  py::list estimators;
  for (int n = 100; n <= 400; n += 50) estimators.append(n);
  grid["n_estimators"] = estimators;
  return grid;
}

py::object optimised_classifier(py::object callback, py::object progress_bar, const py::object& x,
                                const py::object& y) {
  py::object search = global("CustomRandomSearch")(
      global("GradientBoostingClassifier")(py::arg("random_state") = random_state(),
                                           py::arg("verbose") = 0),
      search_grid(), py::arg("n_iter") = 40, py::arg("scoring") = "f1", py::arg("n_jobs") = -1,
      py::arg("cv") = global("StratifiedKFold")(py::arg("n_splits") = 3, py::arg("shuffle") = true,
                                                py::arg("random_state") = random_state()),
      py::arg("verbose") = 0, py::arg("random_state") = random_state(),
      py::arg("return_train_score") = true, py::arg("callback") = callback,
      py::arg("progress_bar") = progress_bar,
      py::arg("model_stage") =
          global("DriftModelStage").attr("CREATE_OPTIMIZED_DRIFT_MODEL").attr("value"));
  search.attr("fit")(x, y);
  return search.attr("best_estimator_");
}

void generate(py::object self, py::object score, py::object input_df, py::object optimise,
              py::object callback, py::object progress_bar, py::object batch_size) {
  if (!pybridge::truthy(score)) pybridge::raise(PyExc_Exception, kInvalidScore);
  check_batch_size(batch_size);
  py::object np = global("np");
  py::object pd = global("pd");
  py::object stage = global("DriftModelStage");
  const bool report = pybridge::truthy(callback);
  py::object feature_columns = self.attr("feature_columns");
  py::object label_column = self.attr("label_column");

  // A row without its label cannot say whether the client model was right.
  py::list needed = pybridge::builtin("list")(feature_columns);  // a copy, never the caller's
  needed.append(label_column);
  py::object new_input = input_df.attr("dropna")(py::arg("subset") = needed);
  if (py::len(new_input) == 0) raise_drift(py::str(kNoRowsLeft));
  py::object train_df = new_input[feature_columns];
  py::object train_y_df = new_input[label_column];
  py::object training_labels = np.attr("unique")(train_y_df);
  if (py::len(training_labels) < 2) {
    raise_drift(pybridge::format(kSingleLabel, plain_list(training_labels)));
  }
  self.attr("training_labels") = training_labels;

  py::object categorical_map = self.attr("categorical_map");
  for (py::handle name : self.attr("categorical_columns")) {
    py::object encoder = global("LabelEncoder")();
    encoder.attr("fit")(train_df[name]);
    categorical_map[name] = encoder.attr("classes_");
  }

  py::tuple split = global("train_test_split")(train_df, train_y_df, py::arg("test_size") = 0.2,
                                               py::arg("stratify") = train_y_df,
                                               py::arg("random_state") = random_state());
  train_df = split[0];
  py::object test_df = split[1];
  train_y_df = split[2];
  py::object test_y_df = split[3];
  for (const py::object& part : {train_df, test_df, train_y_df, test_y_df}) {
    part.attr("reset_index")(py::arg("drop") = true, py::arg("inplace") = true);
  }

  if (report) callback(stage.attr("SCORE_SPLIT_TRN_DATA").attr("value"));
  auto [train_probabilities, train_predictions] = pybridge::unpack_two(
      self.attr("_split_and_score")(score, train_df, batch_size, progress_bar));
  self.attr("predicted_labels") =
      self.attr("_get_predicted_labels")(train_probabilities, train_predictions);

  encode_categoricals(self, train_df);
  py::object ddm_train = pd.attr("concat")(
      py::make_tuple(train_df, self.attr("_get_probability_dataframe")(train_probabilities)),
      py::arg("axis") = 1);
  self.attr("ddm_features") = py::list(ddm_train.attr("columns"));

  const bool text_labels = is_text_dtype(train_y_df.attr("dtype"));
  py::object right;
  if (text_labels) {
    py::object predicted = pd.attr("Series")(train_predictions).attr("str").attr("lower")();
    right = predicted.attr("__eq__")(train_y_df.attr("str").attr("lower")());
  } else {
    right = pd.attr("Series")(train_predictions).attr("__eq__")(train_y_df);
  }
  py::object ddm_train_y = right.attr("astype")(np.attr("int64"));

  auto [balanced, balanced_y] =
      pybridge::unpack_two(self.attr("_balance_data")(ddm_train, ddm_train_y));
  py::object x = classifier_input(balanced);
  if (pybridge::truthy(optimise)) {
    self.attr("dd_model") = optimised_classifier(callback, progress_bar, x, balanced_y);
  } else {
    py::tuple shape = balanced.attr("shape");
    const auto cells = shape[0].cast<std::int64_t>() * shape[1].cast<std::int64_t>();
    if (report) callback(stage.attr("CREATE_DRIFT_MODEL").attr("value"));
    self.attr("dd_model") = global("GradientBoostingClassifier")(
        py::arg("random_state") = random_state(),
        py::arg("learning_rate") = cells < kLargeFrameCells ? 0.05 : 0.1,
        py::arg("n_estimators") = 1500, py::arg("verbose") = 0, py::arg("n_iter_no_change") = 5,
        py::arg("min_samples_split") = 0.005, py::arg("min_samples_leaf") = 0.0005,
        py::arg("max_leaf_nodes") = 10);
    self.attr("dd_model").attr("fit")(x, balanced_y);
  }

  if (report) callback(stage.attr("SCORE_SPLIT_TEST_DATA").attr("value"));
  auto [test_probabilities, test_predictions] =
      pybridge::unpack_two(self.attr("_split_and_score")(score, test_df, batch_size, progress_bar));
  py::object truth = test_y_df;
  py::object predicted = test_predictions;
  if (text_labels) {
    predicted = pd.attr("Series")(test_predictions)
                    .attr("astype")(pybridge::builtin("str"))
                    .attr("str")
                    .attr("lower")();
    truth = test_y_df.attr("astype")(pybridge::builtin("str")).attr("str").attr("lower")();
  }
  self.attr("base_client_accuracy") =
      pybridge::builtin("float")(global("accuracy_score")(truth, predicted));

  py::object ddm_test = pd.attr("concat")(
      py::make_tuple(test_df, self.attr("_get_probability_dataframe")(test_probabilities)),
      py::arg("axis") = 1);
  encode_categoricals(self, ddm_test);
  py::object estimates = self.attr("dd_model").attr("predict")(classifier_input(ddm_test));
  self.attr("base_predicted_accuracy") =
      pybridge::builtin("float")(estimates.attr("sum")().attr("__truediv__")(py::len(estimates)));
}

// ---------------------------------------------------------------------------------------------
// Drift archive

py::bytes json_bytes(const py::object& document) {
  return global("json").attr("dumps")(document, py::arg("indent") = 4).attr("encode")("utf8");
}

bool is_archive_failure(const py::error_already_set& e) {
  return e.matches(global("pickle").attr("PickleError")) ||
         e.matches(global("tarfile").attr("TarError")) || e.matches(PyExc_OSError);
}

void remove_quietly(const py::object& path) {
  py::object os = global("os");
  try {
    if (pybridge::truthy(os.attr("path").attr("exists")(path))) os.attr("remove")(path);
  } catch (py::error_already_set&) {
    // The error that ended the write is the one to report.
  }
}

// The directories of `path` that do not exist yet, deepest first: those that making it creates.
py::list missing_directories(const py::object& path) {
  py::object os_path = global("os").attr("path");
  py::list missing;
  py::object current = path;
  while (pybridge::truthy(current) && !pybridge::truthy(os_path.attr("exists")(current))) {
    missing.append(current);
    py::object parent = os_path.attr("dirname")(current);
    if (pybridge::equals(parent, current)) break;
    current = parent;
  }
  return missing;
}

// Removes what is left of the directories a failed write made, deepest first; one that now holds
// something (or is gone) stays as it is.
void remove_directories_quietly(const py::list& directories) {
  py::object os = global("os");
  for (py::handle directory : directories) {
    try {
      os.attr("rmdir")(directory);
    } catch (py::error_already_set&) {
      // The error that ended the write is the one to report.
    }
  }
}

using Members = std::vector<std::pair<const char*, py::bytes>>;

// Writes the gzip-compressed tar stream of the members into an open binary file and closes it,
// also when writing fails. `name` is what the gzip header records.
void write_archive(const py::object& file, const py::object& name, const Members& members) {
  py::object tarfile = global("tarfile");
  try {
    py::object archive = tarfile.attr("open")(py::arg("name") = name, py::arg("mode") = "w:gz",
                                              py::arg("fileobj") = file);
    for (const auto& [member, content] : members) {
      py::object info = tarfile.attr("TarInfo")(member);
      info.attr("size") = py::len(content);
      archive.attr("addfile")(py::arg("tarinfo") = info,
                              py::arg("fileobj") = global("io").attr("BytesIO")(content));
    }
    archive.attr("close")();
  } catch (py::error_already_set&) {
    try {
      file.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
  file.attr("close")();
}

// What stands at the archive's path, links followed: none when nothing does yet. The writer
// resolves the path itself (to replace the file a link names), which would also make a name such
// as "missing/../m" or "m/." reach "m"; opening the path reaches every directory before its last
// part literally, so where that directory does not exist the error opening gives is raised.
py::object status_of(const py::object& path) {
  py::object os = global("os");
  try {
    return os.attr("stat")(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
    py::object directory = os.attr("path").attr("dirname")(path);
    if (!pybridge::truthy(directory)) directory = os.attr("curdir");
    if (!pybridge::truthy(os.attr("path").attr("isdir")(directory))) throw;
    return py::none();
  }
}

// A file name ending in a separator names a directory: opening it for writing fails, and so does
// the writer, before it creates anything (the path functions would drop the separator and write
// the file the name only looks like).
void refuse_directory_name(const py::object& file_name) {
  if (!PyUnicode_Check(file_name.ptr())) return;
  py::object path = global("os").attr("path");
  for (const char* separator : {"sep", "altsep"}) {
    py::object text = path.attr(separator);
    if (text.is_none() || !pybridge::truthy(file_name.attr("endswith")(text))) continue;
    py::object error = py::reinterpret_borrow<py::object>(PyExc_IsADirectoryError)(
        EISDIR, global("os").attr("strerror")(EISDIR), file_name);
    PyErr_SetObject(PyExc_IsADirectoryError, error.ptr());
    throw py::error_already_set();
  }
}

// The archive replaces an existing file by renaming over it, which needs the directory's
// permission only; writing a path means opening it. So the file is opened for writing first, as
// opening it "wb" would (links followed, the caller's own permissions, read-only files refused),
// without truncating it: a file the caller may not write is refused with that error and stays as
// it is. One that is gone meanwhile is simply written anew.
void refuse_unwritable_file(const py::object& path) {
  py::object os = global("os");
  try {
    os.attr("close")(os.attr("open")(path, os.attr("O_WRONLY")));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
  }
}

// Every member is produced whole before anything is made or opened, and a failed write removes
// the directories of the prefix that it made. A regular file at the target (or none yet) is
// replaced whole: the archive is written beside it under a temporary name, which takes the
// replaced file's permission bits and is renamed over it only when complete, so a failure never
// leaves a partial archive nor touches an existing one; a file the caller may not open for
// writing is not replaced. A link is followed, so the file it names is replaced and the link
// stays. Anything else (a device, a named pipe) is written through as opening the path for
// writing would: renaming over it would destroy the node itself.
void create_model_tar(py::object shift_sentinel, py::object constraints, py::object ddm_properties,
                      py::object path_prefix, py::object file_name) {
  py::object os = global("os");
  py::object temporary = py::none();
  py::list made;
  try {
    refuse_directory_name(file_name);
    Members members;
    if (pybridge::truthy(shift_sentinel)) {
      members.emplace_back(kModelMember, global("pickle").attr("dumps")(shift_sentinel));
    }
    if (ddm_properties.is_none()) ddm_properties = py::dict();
    ddm_properties[kVersionKey] =
        pybridge::format(kVersionValue, global("sklearn").attr("__version__"));
    members.emplace_back(kPropertiesMember, json_bytes(ddm_properties));
    if (pybridge::truthy(constraints)) {
      members.emplace_back(kConstraintsMember, json_bytes(constraints));
    }

    py::object target = os.attr("path").attr("join")(path_prefix, file_name);
    made = missing_directories(path_prefix);
    os.attr("makedirs")(path_prefix, py::arg("exist_ok") = true);
    py::object status = status_of(target);
    py::object stat = global("stat");
    if (!status.is_none() && !pybridge::truthy(stat.attr("S_ISREG")(status.attr("st_mode")))) {
      write_archive(global("io").attr("open")(target, "wb"), target, members);
      return;
    }
    if (!status.is_none()) refuse_unwritable_file(target);
    py::object destination = os.attr("path").attr("realpath")(target);
    // A fixed-length name, so that any name the file system allows for the target is usable.
    temporary = os.attr("path").attr("join")(
        os.attr("path").attr("dirname")(destination),
        pybridge::format(".{}.tmp", global("uuid").attr("uuid4")().attr("hex")));
    py::object file = global("io").attr("open")(temporary, "xb");
    if (!status.is_none()) {
      try {
        os.attr("chmod")(temporary, stat.attr("S_IMODE")(status.attr("st_mode")));
      } catch (py::error_already_set&) {
        file.attr("close")();
        throw;
      }
    }
    write_archive(file, target, members);
    os.attr("replace")(temporary, destination);
  } catch (py::error_already_set& e) {
    if (!temporary.is_none()) remove_quietly(temporary);
    remove_directories_quietly(made);
    if (!is_archive_failure(e)) throw;
    pybridge::raise_in_handler(e, PyExc_Exception, kTarFailed);
  }
}

// ---------------------------------------------------------------------------------------------
// Randomised parameter search

void init_search(py::object cls, py::object self, py::object estimator,
                 py::object param_distributions, py::object progress_bar, py::object callback,
                 py::object n_iter, py::object scoring, py::object n_jobs, py::object refit,
                 py::object cv, py::object verbose, py::object pre_dispatch,
                 py::object random_state_arg, py::object error_score, py::object return_train_score,
                 py::object model_stage) {
  self.attr("param_distributions") = param_distributions;
  self.attr("n_iter") = n_iter;
  self.attr("random_state") = random_state_arg;
  self.attr("progress_bar") = progress_bar;
  self.attr("callback") = callback;
  self.attr("model_stage") = model_stage;
  pybridge::super_(cls, self).attr("__init__")(
      py::arg("estimator") = estimator,
      py::arg("param_distributions") = self.attr("param_distributions"),
      py::arg("n_iter") = self.attr("n_iter"), py::arg("random_state") = self.attr("random_state"),
      py::arg("scoring") = scoring, py::arg("n_jobs") = n_jobs, py::arg("refit") = refit,
      py::arg("cv") = cv, py::arg("verbose") = verbose, py::arg("pre_dispatch") = pre_dispatch,
      py::arg("error_score") = error_score, py::arg("return_train_score") = return_train_score);
}

// The library sends the search itself to its worker processes with every candidate's fits,
// where the callback is never called; the caller's callback (which may hold a lock or a
// connection) stays behind, so that any callback works with any parallel back end.
py::object search_state(py::object cls, py::object self) {
  py::dict state = pybridge::builtin("dict")(pybridge::super_(cls, self).attr("__getstate__")());
  if (state.contains("callback")) state["callback"] = py::none();
  return std::move(state);
}

void run_search(py::object self, py::object evaluate_candidates) {
  py::list params(global("ParameterSampler")(self.attr("param_distributions"), self.attr("n_iter"),
                                             py::arg("random_state") = self.attr("random_state")));
  const std::size_t total = params.size();
  py::object bar = global("tqdm")(
      params, py::arg("desc") = kSearchBar, py::arg("unit") = "models",
      py::arg("file") = global("sys").attr("stdout"), py::arg("dynamic_ncols") = true,
      py::arg("disable") = !pybridge::truthy(self.attr("progress_bar")));
  py::object callback = self.attr("callback");
  if (!pybridge::truthy(callback)) {
    // Nobody to report to or to stop the search: all candidates in one call, so that their
    // fits run in parallel together. Folds and seeds are fixed, so the results are the same.
    evaluate_candidates(params);
    bar.attr("update")(total);
    bar.attr("close")();
    return;
  }
  std::size_t idx = 0;
  for (py::handle candidate : bar) {
    py::object start_time = global("time").attr("time")() * py::int_(1000);
    py::list one;
    one.append(candidate);
    evaluate_candidates(one);
    py::object stop =
        callback(self.attr("model_stage"), py::arg("progress_step") = idx + 1,
                 py::arg("progress_total_count") = total, py::arg("start_time") = start_time);
    ++idx;
    if (pybridge::truthy(stop)) break;
  }
  bar.attr("close")();
}

}  // namespace

PYBRIDGE_MODULE(shift_sentinel, m) {
  for (const char* name :
       {"io", "json", "os", "pickle", "stat", "sys", "tarfile", "time", "uuid"}) {
    m.attr(name) = py::module_::import(name);
  }
  pybridge::bind_from(m, "enum", "Enum");
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  m.attr("sklearn") = py::module_::import("sklearn");
  m.attr("warnings") = py::module_::import("warnings");
  // Set before the scikit-learn submodules load, so their deprecation warnings are ignored too.
  m.attr("warnings")
      .attr("simplefilter")("ignore", py::arg("category") = py::handle(PyExc_DeprecationWarning));
  pybridge::bind_from(m, "sklearn.ensemble", "GradientBoostingClassifier");
  pybridge::bind_from(m, "sklearn.metrics", "accuracy_score");
  pybridge::bind_from(
      m, "sklearn.model_selection",
      {"ParameterSampler", "RandomizedSearchCV", "StratifiedKFold", "train_test_split"});
  pybridge::bind_from(m, "sklearn.preprocessing", "LabelEncoder");
  pybridge::bind_from(m, "tqdm", "tqdm");
  m.attr("SUPPORTED_SKLEARN_LINE") = kSupportedSklearnLine;

  pybridge::ClassBuilder model(m, "DriftDetectionModel");
  model.attr("RANDOM_STATE", py::int_(kRandomState));
  m.attr("np").attr("random").attr("seed")(kRandomState);
  model
      .def("__init__", &init_model, py::arg("label_column"), py::arg("feature_columns"),
           py::arg("categorical_columns") = pybridge::fresh_list())
      .def("_validate_score_probabilities", &validate_score_probabilities, py::arg("probabilities"),
           py::arg("expected_rows"))
      .def("_validate_score_predictions", &validate_score_predictions, py::arg("predictions"),
           py::arg("expected_rows"))
      .def("_get_probability_dataframe", &get_probability_dataframe, py::arg("probabilities"))
      .def("_get_predicted_labels", &get_predicted_labels, py::arg("probabilities"),
           py::arg("predictions"))
      .def("_balance_data", &balance_data, py::arg("train"), py::arg("train_y"))
      .def("_predict", &predict, py::arg("input_df"), py::arg("probability_column_name"))
      .def("_split_and_score", &split_and_score, py::arg("score"), py::arg("input_df"),
           py::arg("batch_size"), py::arg("progress_bar"))
      .def("generate", &generate, py::arg("score"), py::arg("input_df"), py::arg("optimise") = true,
           py::arg("callback") = py::none(), py::arg("progress_bar") = true,
           py::arg("batch_size") = 5000)
      .def_static("create_model_tar", &create_model_tar, py::arg("shift_sentinel"),
                  py::arg("constraints") = py::none(), py::arg("ddm_properties") = py::none(),
                  py::arg("path_prefix") = ".", py::arg("file_name") = "shift_sentinel.tar.gz")
      .finish();

  pybridge::ClassBuilder(m, "CustomRandomSearch", py::make_tuple(m.attr("RandomizedSearchCV")))
      .attr("_required_parameters", py::list(py::make_tuple("estimator", "param_distributions")))
      .def_cls(
          "__init__", &init_search, py::arg("estimator"), py::arg("param_distributions"),
          py::arg("progress_bar") = true, py::arg("callback") = py::none(), py::arg("n_iter") = 10,
          py::arg("scoring") = py::none(), py::arg("n_jobs") = py::none(), py::arg("refit") = true,
          py::arg("cv") = py::none(), py::arg("verbose") = 0, py::arg("pre_dispatch") = "2*n_jobs",
          py::arg("random_state") = py::none(), py::arg("error_score") = "raise",
          py::arg("return_train_score") = false, py::arg("model_stage") = py::none())
      .def_cls("__getstate__", &search_state)
      .def("_run_search", &run_search, py::arg("evaluate_candidates"))
      .finish();

  py::object stage =
      pybridge::make_enum(m, "DriftModelStage",
                          {{"READ_TRN_DATA", "READ_TRN_DATA"},
                           {"SCORE_SPLIT_TRN_DATA", "SCORE_SPLIT_TRN_DATA"},
                           {"SCORE_SPLIT_TEST_DATA", "SCORE_SPLIT_TEST_DATA"},
                           {"CREATE_DRIFT_MODEL", "CREATE_DRIFT_MODEL"},
                           {"CREATE_OPTIMIZED_DRIFT_MODEL", "CREATE_OPTIMIZED_DRIFT_MODEL"},
                           {"STORE_DRIFT_MODEL", "STORE_DRIFT_MODEL"},
                           {"DRIFT_MODEL_COMPLETE", "DRIFT_MODEL_COMPLETE"},
                           {"DRIFT_MODEL_TRAINING_FAILED", "DRIFT_MODEL_TRAINING_FAILED"},
                           {"POORLY_TRAINED_DRIFT_MODEL", "POORLY_TRAINED_DRIFT_MODEL"}});
  stage.attr("__doc__") = kStageDoc;

  pybridge::ClassBuilder(m, "DriftException", py::make_tuple(py::handle(PyExc_Exception))).finish();
}

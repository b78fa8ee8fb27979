// Explains single predictions of a tabular model with LIME from model outputs the caller scored
// beforehand: prepares the rows (filling missing and unseen values, coding categories), hands LIME
// the pre-scored outputs as its model, reruns a classification dominated by negative weights with
// the sign-constrained ridge regressor, shapes LIME's answer, and turns a failing row into that
// row's error result.
#include <cmath>
#include <string>
#include <vector>

#include "common/modules.hpp"
#include "kvcore/peaks.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

using pybridge::contains;
using pybridge::global;

// LIME draws its samples from a generator seeded with this, so the caller can score the very
// samples every run of a row draws.
constexpr int kRandomState = 10;
// Every failed row's error result carries this code; the message below has its {0} filled with the
// failure's text, which is also passed on as the error's single value.
constexpr const char* kErrorCode = "KVXES1001E";
constexpr const char* kErrorMessage = "There was an error while computing the explanation. {0}";
// Only when the configured feature selection's value equals this does a failed sign-constrained
// rerun get a second try with "auto" selection.
constexpr const char* kLassoPath = "lasso_path";
// Raised when LIME's explanation holds no weights for the asked label; {0} becomes that label.
constexpr const char* kNoLabel = "Could not find explanation for the label {0}";
// Raised when every feature weight of an explanation is zero, or when there are no weights at all.
constexpr const char* kNoInsight =
    "Local explanation could not be generated. An attempt to learn the model behavior around the "
    "transaction did not provide any meaningful insights.";
// Value of the complementary prediction when no single other class can be named.
constexpr const char* kOthers = "Others";

// Compares by identity with the member looked up in this module's globals, so only that very enum
// object matches, not a merely equal value.
bool is_member(const py::object& value, const char* enum_name, const char* member) {
  return value.is(global(enum_name).attr(member));
}

bool is_regression(const py::object& config) {
  return is_member(config.attr("problem_type"), "ProblemType", "REGRESSION");
}

// ---------------------------------------------------------------------------------------------
// LimeTabularExplainer: set-up and data preparation

void explainer_init(py::object cls, py::object self, py::object insight_settings) {
  // The base `__init__` stores the settings as `config`; `possible_predictions` and `label_map`
  // start empty and are refilled by `predict_proba` during every LIME run.
  pybridge::super_(cls, self).attr("__init__")(insight_settings);
  self.attr("possible_predictions") = py::list();
  self.attr("label_map") = py::dict();
}

// `Explainer` keeps an instance only when this is true: structured input, with LIME among the
// requested explanation types.
bool is_valid(py::object self) {
  py::object config = self.attr("config");
  if (!is_member(config.attr("input_data_type"), "InputDataType", "STRUCTURED")) return false;
  return contains(config.attr("explanation_types"), global("ExplanationType").attr("LIME"));
}

// The least frequent training category; the first of them in the counts' order on a tie.
py::object least_frequent(const py::object& cat_counts, py::handle feature) {
  // `value` stays empty until the first item, so empty counts raise below. Example: {"red": 5,
  // "blue": 1, "green": 1} gives "blue", because the strict less-than keeps the earlier of the
  // tied counts.
  py::object value;
  py::object fewest;
  for (py::handle item : cat_counts.attr("items")()) {
    auto [category, count] = pybridge::unpack_two(item);
    if (!value || pybridge::compare_true(count, fewest, Py_LT)) {
      value = category;
      fewest = count;
    }
  }
  if (!value) {
    pybridge::raise(
        PyExc_ValueError,
        pybridge::format("The training statistics hold no category of the feature {!r}.", feature)
            .cast<std::string>());
  }
  return value;
}

// Works on the feature columns, the prediction column and, for classification, the probability
// column. It fills missing and unseen values and then label-encodes the categorical features.
// Example: training counts {"red": 5, "blue": 2} and row values "green" and NaN both become
// "blue". In a numeric column, NaN becomes the training maximum.
py::object prepare_data(py::object self, py::object data_rows) {
  py::object config = self.attr("config");
  py::object stats = config.attr("training_stats");
  py::list feature_columns(config.attr("feature_columns"));
  py::list cols;
  for (py::handle f : feature_columns) cols.append(f);
  cols.append(config.attr("prediction_column"));
  if (!is_regression(config)) cols.append(config.attr("probability_column"));
  // A copy of its own: the columns are replaced below and the caller's frame stays as it was.
  py::object data_df = data_rows[cols].attr("copy")();

  py::object categorical_columns = config.attr("categorical_columns");
  py::object nan = global("np").attr("nan");
  // `i` is the feature's position in `feature_columns`; the training statistics are indexed by
  // that position, not by the column name.
  py::ssize_t i = 0;
  for (py::handle f : feature_columns) {
    const py::int_ position(i++);
    py::list to_replace;
    to_replace.append(nan);
    py::object value;
    if (contains(categorical_columns, f)) {
      py::object cat_counts = stats.attr("categorical_counts")[position];
      // Categories never seen in training join NaN in the list of values to replace, so both get
      // the least frequent training category.
      py::object unseen = py::set(data_df[f].attr("unique")()) - py::set(cat_counts.attr("keys")());
      for (py::handle category : unseen) to_replace.append(category);
      value = least_frequent(cat_counts, f);
    } else {
      // `maxs` is read with `get`, so a position without a maximum gives none instead of raising.
      value = stats.attr("maxs").attr("get")(position);
      // Without a training maximum the missing values stay; the row then fails on its own, with
      // its error result, instead of the frame library choosing a fill of its own.
      if (value.is_none()) continue;
    }
    // A column with nothing to fill is left as it is: replacing would only copy it.
    if (to_replace.size() == 1 && !pybridge::truthy(data_df[f].attr("hasnans"))) continue;
    // Filled values keep the column's type: the frame library is not to recast the column.
    pybridge::With keep_types(
        global("pd").attr("option_context")("future.no_silent_downcasting", true));
    // Assigning the replaced column back keeps the frame's other columns untouched.
    pybridge::set_item(data_df, f, data_df[f].attr("replace")(to_replace, value));
  }

  // The dict is attached to `self` before it is filled, so entries added in the loop are visible
  // through `cat_col_encoders`.
  py::dict encoders;
  self.attr("cat_col_encoders") = encoders;
  // Keys are feature positions, converted with `int`. Each encoder is fitted on the map's category
  // list, so the encoding maps each category to its index in that sorted list. A row value absent
  // from the list makes `transform` raise; this runs before the rows are split, so the whole call
  // fails rather than one row.
  for (py::handle item : stats.attr("cat_cols_encoding_map").attr("items")()) {
    auto [k, v] = pybridge::unpack_two(item);
    py::object le = global("LabelEncoder")().attr("fit")(v);
    py::object index = pybridge::builtin("int")(k);
    // Negative positions are refused because Python indexing would otherwise count them from the
    // end of the feature columns.
    if (index.cast<long long>() < 0) {
      pybridge::raise(PyExc_IndexError,
                      pybridge::format("The encoded feature index {} lies outside the feature "
                                       "columns.",
                                       index)
                          .cast<std::string>());
    }
    py::object feature_name = config.attr("feature_columns")[index];
    pybridge::set_item(data_df, feature_name, le.attr("transform")(data_df[feature_name]));
    encoders[feature_name] = le;
  }
  return data_df;
}

// ---------------------------------------------------------------------------------------------
// LimeTabularExplainer: the pre-scored prediction function

// LIME asks the model for its outputs on the samples it drew; the caller scored those samples
// beforehand, so the outputs are read from the scoring response, with the explained row's own
// outputs in entry 0 (LIME's first sample is the row itself).
py::object predict_proba(py::object self, py::object /*data*/) {
  // The response is read as a dict. Entry 0 is overwritten in the response's own lists, so each
  // row's run replaces the previous row's entry 0 there.
  py::object response = self.attr("scoring_response");
  py::object predictions = response.attr("get")("predictions");
  py::object probabilities = response.attr("get")("probabilities");
  // Regression hands LIME the predictions as a flat float vector; classification hands it the
  // probability matrix.
  if (is_regression(self.attr("config"))) {
    predictions[py::int_(0)] = self.attr("prediction");
    return pybridge::float_vector(predictions);
  }
  // `probability` and `prediction` were stored by `explain_row` before the LIME run that calls
  // this.
  probabilities[py::int_(0)] = self.attr("probability");
  if (pybridge::truthy(predictions)) {
    predictions[py::int_(0)] = self.attr("prediction");
  } else {
    // Without the caller's predictions each sample's class is its most probable position.
    py::list derived;
    // One buffer is reused for every entry; `read_doubles` refills it.
    std::vector<double> values;
    for (py::handle entry : probabilities) {
      pybridge::read_doubles(entry, values);
      if (values.empty()) pybridge::raise(PyExc_ValueError, "A probability entry is empty.");
      derived.append(kvcore::peak(values.data(), values.size()).position);
    }
    predictions = derived;
  }
  // Both setters run on every LIME call, so they reflect the latest run's predictions when
  // `response_of` reads them.
  self.attr("_LimeTabularExplainer__set_possible_predictions")(predictions);
  self.attr("_LimeTabularExplainer__set_label_map")(predictions, probabilities);
  return pybridge::float_matrix(probabilities);
}

// None predictions are dropped and the rest reduced to sorted distinct values. Example: a binary
// run whose predictions are all "yes" takes the training class labels instead, so
// `get_others_label` can still name the other class.
void set_possible_predictions(py::object self, py::object predictions) {
  py::list present;
  for (py::handle p : predictions)
    if (!p.is_none()) present.append(p);
  py::object np = global("np");
  py::list distinct = np.attr("unique")(np.attr("array")(present)).attr("tolist")();
  py::object config = self.attr("config");
  if (distinct.size() < 2 && is_member(config.attr("problem_type"), "ProblemType", "BINARY")) {
    self.attr("possible_predictions") = config.attr("training_stats").attr("class_labels");
  } else {
    self.attr("possible_predictions") = distinct;
  }
}

// Maps each predicted value to the column of its highest probability. Example: prediction "yes"
// with [0.2, 0.8] gives label_map["yes"] = 1. Nothing is recorded when the predictions are empty
// or the two lists differ in length. A later sample with the same prediction overwrites an earlier
// one.
void set_label_map(py::object self, py::object predictions, py::object probabilities) {
  if (predictions.is_none() || !pybridge::truthy(predictions)) return;
  if (py::len(probabilities) != py::len(predictions)) return;
  py::object label_map = self.attr("label_map");
  std::vector<double> values;
  py::ssize_t i = 0;
  for (py::handle entry : probabilities) {
    const py::int_ position(i++);
    if (entry.is_none() || py::len(entry) == 0) continue;
    pybridge::read_doubles(entry, values);
    const kvcore::Peak peak = kvcore::peak(values.data(), values.size());
    // A tie at the top names no class.
    if (peak.unique) label_map[predictions[position]] = peak.position;
  }
}

// ---------------------------------------------------------------------------------------------
// LimeTabularExplainer: explaining rows

py::list explain_data(py::object self, py::object data_rows, py::object scoring_response) {
  // The response is stored on `self` because `predict_proba`, which LIME calls without it, reads
  // it from there.
  py::list explanations;
  self.attr("scoring_response") = scoring_response;
  py::object df =
      self.attr("_LimeTabularExplainer__prepare_data")(py::arg("data_rows") = data_rows);
  // One result per prepared row, in frame order, each a dict of the filled and encoded values.
  for (py::handle record : df.attr("to_dict")(py::arg("orient") = "records")) {
    explanations.append(self.attr("_LimeTabularExplainer__explain_row")(record));
  }
  return explanations;
}

// The smaller of the configured count and the number of features; a configured count that is
// taken must be a whole number.
py::object feature_count(const py::object& config) {
  // Example with 5 feature columns: a configured 10 gives 5 and a configured 3 gives 3. A
  // configured 3.5 has no integer index, so `PyNumber_Index` raises, and inside `explain_row` that
  // becomes the row's error result.
  py::object features_count = config.attr("features_count");
  py::int_ available(py::len(config.attr("feature_columns")));
  if (pybridge::compare_true(available, features_count, Py_LT)) return std::move(available);
  PyObject* index = PyNumber_Index(features_count.ptr());
  if (!index) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(index);
}

// The failure's text fills the message's {0} and is also the error's single value; the target
// names the LIME explanation type.
py::object error_explanation(const py::object& failure) {
  py::list vals;
  vals.append(pybridge::str(failure));
  py::object error =
      global("Error")(py::arg("code") = kErrorCode,
                      py::arg("message") = py::str(kErrorMessage).attr("format")(*vals),
                      py::arg("target") = global("ErrorTarget")(
                          "field", global("ExplanationType").attr("LIME").attr("value")),
                      py::arg("vals") = vals);
  return global("LimeExplanation")(py::arg("error") = error);
}

// Everything inside the lambda is covered: any ordinary failure there, including from LIME or the
// response checks, yields the error result instead.
py::object explain_row(py::object self, py::object data_row) {
  py::object explanation;
  py::object failure = pybridge::ordinary_failure([&] {
    py::object config = self.attr("config");
    py::object transaction = global("Transaction")(config, data_row);
    py::object num_features = feature_count(config);
    // Stored on `self` before LIME runs, because `predict_proba` writes them into entry 0 of the
    // pre-scored outputs.
    self.attr("prediction") = transaction.attr("prediction");
    py::object response;
    if (is_regression(config)) {
      response = self.attr("_LimeTabularExplainer__get_regression_explanation")(
          py::arg("transaction") = transaction, py::arg("num_features") = num_features);
    } else {
      self.attr("probability") = transaction.attr("probabilities");
      response = self.attr("_LimeTabularExplainer__get_classification_explanation")(
          py::arg("transaction") = transaction, py::arg("num_features") = num_features);
    }
    // Only the response's predictions are kept in the result.
    explanation = global("LimeExplanation")(py::arg("predictions") = response.attr("predictions"));
  });
  // Building the error result, and serialising either result, are not covered: their failure
  // ends the call.
  if (failure) explanation = error_explanation(failure);
  return global("LimeExplanationSchema")().attr("dump")(explanation);
}

// Hands the response the `possible_predictions` and `label_map` that `predict_proba` set during
// the run just made, since `explain_instance` calls it.
py::object response_of(const py::object& self, const py::object& lime_explanation,
                       const py::object& transaction) {
  return global("LimeTabularResponse")(lime_explanation, transaction, self.attr("config"),
                                       self.attr("possible_predictions"), self.attr("label_map"));
}

py::object get_regression_explanation(py::object self, py::object transaction,
                                      py::object num_features) {
  // A fresh LIME explainer with the fixed random state per call, so its samples match the ones the
  // caller scored.
  py::object lime_explainer = self.attr("_LimeTabularExplainer__get_lime_explainer")("regression");
  py::object lime_explanation = lime_explainer.attr("explain_instance")(
      py::arg("data_row") = transaction.attr("row"),
      py::arg("predict_fn") = self.attr("_LimeTabularExplainer__predict_proba"),
      py::arg("num_features") = num_features,
      py::arg("num_samples") = self.attr("config").attr("perturbations_count"));
  return response_of(self, lime_explanation, transaction);
}

// One classification run of `lime_explainer`, with `model_regressor` as LIME's local model unless
// it is empty.
py::object classification_run(const py::object& self, const py::object& lime_explainer,
                              const py::object& transaction, const py::object& num_features,
                              const py::object& model_regressor) {
  // Keyword arguments are gathered in a dict so that `model_regressor` can be left out entirely.
  py::dict kwargs;
  kwargs["data_row"] = transaction.attr("row");
  kwargs["predict_fn"] = self.attr("_LimeTabularExplainer__predict_proba");
  kwargs["num_features"] = num_features;
  kwargs["num_samples"] = self.attr("config").attr("perturbations_count");
  kwargs["labels"] = transaction.attr("get_labels")();
  // An empty `py::object` converts to false, so LIME then keeps its own default local model.
  if (model_regressor) kwargs["model_regressor"] = model_regressor;
  py::object lime_explanation = lime_explainer.attr("explain_instance")(**kwargs);
  return response_of(self, lime_explanation, transaction);
}

// A first explanation dominated by negative weights is rerun with the sign-constrained local
// model; when that rerun fails under lasso-path selection, once more with "auto" selection. A
// failed rerun falls back to the first explanation.
py::object get_classification_explanation(py::object self, py::object transaction,
                                          py::object num_features) {
  // Every run gets a new LIME explainer seeded the same way, so a rerun draws the same samples and
  // the pre-scored outputs still line up with them.
  py::object get_lime_explainer = self.attr("_LimeTabularExplainer__get_lime_explainer");
  py::object first = classification_run(self, get_lime_explainer("classification"), transaction,
                                        num_features, py::object());
  // Example: weights 0.3, −0.2 and −0.4 give a negative mass of 0.6 against 0.3, so a rerun
  // follows.
  if (!pybridge::truthy(first.attr("negative_weights_dominate")())) return first;

  py::object retry_explainer = get_lime_explainer("classification");
  py::object response;
  py::object failure = pybridge::ordinary_failure([&] {
    response = classification_run(self, retry_explainer, transaction, num_features,
                                  global("PositiveCoefficientsRegressor")());
  });
  if (!failure) return response;

  // The setting's value is compared as a string with `kLassoPath`; any other selection returns the
  // first explanation at once.
  py::object selection = self.attr("config").attr("feature_selection").attr("value");
  if (!pybridge::equals(selection, py::str(kLassoPath))) return first;
  failure = pybridge::ordinary_failure([&] {
    py::object auto_explainer =
        get_lime_explainer("classification", py::arg("feature_selection") = "auto");
    response = classification_run(self, auto_explainer, transaction, num_features,
                                  global("PositiveCoefficientsRegressor")());
  });
  // The first explanation is also what comes back when the "auto" rerun fails.
  return failure ? first : response;
}

// A none or empty `feature_selection` falls back to the configured selection's value.
py::object get_lime_explainer(py::object self, py::object mode, py::object feature_selection) {
  py::object config = self.attr("config");
  py::object stats = config.attr("training_stats");
  py::object np = global("np");
  if (feature_selection.is_none() || pybridge::equals(feature_selection, py::str(""))) {
    feature_selection = config.attr("feature_selection").attr("value");
  }
  // LIME takes its statistics from `training_data_stats`; the training data only gives it the
  // number of features.
  py::object training_data =
      np.attr("zeros")(py::make_tuple(1, py::len(config.attr("feature_columns"))));
  return global("lime_tabular")
      .attr("LimeTabularExplainer")(
          py::arg("training_data") = training_data,
          py::arg("feature_names") = np.attr("array")(config.attr("feature_columns")),
          py::arg("categorical_features") = stats.attr("cat_col_indexes"),
          py::arg("categorical_names") = stats.attr("cat_cols_encoding_map"),
          py::arg("mode") = mode, py::arg("random_state") = kRandomState,
          py::arg("training_data_stats") = stats.attr("get_lime_stats")(),
          py::arg("discretize_continuous") = config.attr("discretize_continuous"),
          py::arg("discretizer") = config.attr("discretizer"),
          py::arg("sample_around_instance") = config.attr("sample_around_instance"),
          py::arg("kernel") = config.attr("kernel"),
          py::arg("kernel_width") = config.attr("kernel_width"),
          py::arg("feature_selection") = feature_selection);
}

// ---------------------------------------------------------------------------------------------
// LimeTabularResponse: LIME's answer for one row as the system's answer

void response_init(py::object self, py::object lime_explanation, py::object transaction,
                   py::object config, py::object possible_predictions, py::object label_map) {
  // Order matters: the weights need `lime_explanation`, `config` and `label_map`, and
  // `__get_predictions` reads `weighted_features`, so it must come after it.
  self.attr("lime_explanation") = lime_explanation;
  self.attr("transaction") = transaction;
  self.attr("config") = config;
  self.attr("possible_predictions") = possible_predictions;
  self.attr("label_map") = label_map;
  self.attr("weighted_features") = self.attr("_LimeTabularResponse__get_weighted_features")();
  self.attr("predictions") = self.attr("_LimeTabularResponse__get_predictions")();
}

// Regression takes LIME's default label. Classification asks `__get_label`, and LIME's KeyError
// for an absent label becomes an exception naming that label.
py::object get_weighted_features(py::object self) {
  py::object lime_explanation = self.attr("lime_explanation");
  py::object weighted;
  if (is_regression(self.attr("config"))) {
    weighted = lime_explanation.attr("as_list")();
  } else {
    py::object label = self.attr("_LimeTabularResponse__get_label")();
    try {
      weighted = lime_explanation.attr("as_list")(py::arg("label") = label);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_KeyError)) throw;
      pybridge::raise(PyExc_Exception, pybridge::format(kNoLabel, label).cast<std::string>());
    }
  }
  // Scaling comes before validation, so an explanation whose weights are all zero after scaling
  // also raises.
  py::object updated = self.attr("_LimeTabularResponse__get_updated_weighted_features")(weighted);
  self.attr("_LimeTabularResponse__validate_feature_weights")(updated);
  return updated;
}

// A single requested label is used as it is. Otherwise the label comes from `label_map` for the
// row's prediction, and failing that from LIME's first available label.
py::object get_label(py::object self) {
  py::object transaction = self.attr("transaction");
  py::object labels = transaction.attr("get_labels")();
  if (py::len(labels) == 1) return labels[py::int_(0)];
  py::object label = self.attr("label_map").attr("get")(transaction.attr("prediction"));
  if (label.is_none())
    label = self.attr("lime_explanation").attr("available_labels")()[py::int_(0)];
  return label;
}

// Without discretisation LIME's weight of a continuous feature is per scaled unit; multiplied by
// the row's scaled value it becomes that feature's contribution to this row.
py::object get_updated_weighted_features(py::object self, py::object weighted_feature_list) {
  // Example: weight 0.4 for a numeric "age" whose scaled value is 2.5 becomes 1.0. Categorical
  // entries keep their weight, and the result is sorted by absolute weight, largest first.
  py::object config = self.attr("config");
  if (pybridge::truthy(config.attr("discretize_continuous"))) return weighted_feature_list;
  py::object feature_columns = config.attr("feature_columns");
  py::set numeric = py::set(feature_columns) - py::set(config.attr("categorical_columns"));
  py::object scaled_row = self.attr("lime_explanation").attr("domain_mapper").attr("scaled_row");
  py::list updated;
  for (py::handle entry : weighted_feature_list) {
    auto [label, weight] = pybridge::unpack_two(entry);
    if (numeric.contains(label)) {
      // `scaled_row` follows the order of `feature_columns`, so the feature's position there picks
      // its value.
      py::object scaled = scaled_row[feature_columns.attr("index")(label)];
      updated.append(py::make_tuple(label, weight * scaled));
    } else {
      updated.append(entry);
    }
  }
  // Python's sort stays stable in reverse: equal magnitudes keep their order.
  py::object magnitude = py::cpp_function([](py::object entry) {
    return py::reinterpret_steal<py::object>(PyNumber_Absolute(entry[py::int_(1)].ptr()));
  });
  return pybridge::builtin("sorted")(updated, py::arg("key") = magnitude,
                                     py::arg("reverse") = true);
}

// Returns at the first non-zero weight; only when none exists, including an empty list, does it
// raise.
void validate_feature_weights(py::object /*self*/, py::object weighted_features) {
  py::int_ zero(0);
  for (py::handle entry : weighted_features) {
    if (!pybridge::equals(entry[py::int_(1)], zero)) return;
  }
  pybridge::raise(PyExc_Exception, kNoInsight);
}

// A zero weight counts as positive. Equal masses give false, so no rerun follows.
bool negative_weights_dominate(py::object self) {
  double positive_coefficients = 0.0;
  double negative_coefficients = 0.0;
  for (py::handle entry : self.attr("weighted_features")) {
    const double weight = pybridge::as_double(entry[py::int_(1)]);
    if (weight >= 0) positive_coefficients += weight;
    if (weight < 0) negative_coefficients += std::fabs(weight);
  }
  return negative_coefficients > positive_coefficients;
}

// The first prediction carries the explanation features. Classification adds the complementary
// prediction without features. Example: probability 0.7 gives the other prediction 1 − 0.7.
py::list get_predictions(py::object self) {
  py::object transaction = self.attr("transaction");
  py::object features = self.attr("_LimeTabularResponse__get_explanation_from_weighted_features")();
  py::list predictions;
  py::object prediction = global("Prediction");
  predictions.append(prediction(py::arg("value") = transaction.attr("prediction"),
                                py::arg("explanation_features") = features,
                                py::arg("probability") = transaction.attr("probability")));
  if (is_regression(self.attr("config"))) return predictions;
  py::object rest = py::int_(1) - transaction.attr("probability");
  predictions.append(
      prediction(py::arg("value") = self.attr("_LimeTabularResponse__get_others_label")(),
                 py::arg("explanation_features") = py::none(),
                 py::arg("probability") = pybridge::builtin("float")(rest)));
  return predictions;
}

// For a binary problem whose prediction is among the possible predictions, the first different
// value is returned; in every other case the result is "Others".
py::object get_others_label(py::object self) {
  py::object config = self.attr("config");
  py::object prediction = self.attr("transaction").attr("prediction");
  py::object possible = self.attr("possible_predictions");
  if (is_member(config.attr("problem_type"), "ProblemType", "BINARY") &&
      contains(possible, prediction)) {
    for (py::handle other : possible) {
      if (!pybridge::equals(other, prediction)) return py::reinterpret_borrow<py::object>(other);
    }
  }
  return py::str(kOthers);
}

// The weights are normalised first. A feature counts as categorical only when its name, cut at the
// first "=" and stripped, is one of the categorical columns.
py::list get_explanation_from_weighted_features(py::object self) {
  py::object config = self.attr("config");
  py::object categorical_columns = config.attr("categorical_columns");
  py::object parse = global("FeatureObjectParserUtil").attr("get_feature_object");
  py::list features;
  for (py::handle entry :
       global("NumberUtil").attr("normalize_feature_weights")(self.attr("weighted_features"))) {
    // "city=NY" names the category city; a discretised "age <= 30.00" never names a category.
    py::object name = pybridge::str(entry[py::int_(0)]).attr("split")("=", 1)[py::int_(0)];
    name = name.attr("strip")();
    features.append(parse(py::arg("weighted_feature") = entry,
                          py::arg("is_categorical") = contains(categorical_columns, name),
                          py::arg("discretize_continuous") = config.attr("discretize_continuous")));
  }
  return features;
}

}  // namespace

// The bindings become module globals, which is where `global` looks names up.
PYBRIDGE_MODULE(local_surrogate, m) {
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  pybridge::bind_from(m, "collections", "Counter");
  m.attr("lime_tabular") = py::module_::import("lime.lime_tabular");
  pybridge::bind_from(m, "sklearn.preprocessing", "LabelEncoder");
  pybridge::bind_from(m, explanation::kAttributionContract, "BaseExplainer");
  pybridge::bind_from(m, explanation::kInsightSettings, "ExplainConfig");
  pybridge::bind_from(m, explanation::kConstants,
                      {"ProblemType", "InputDataType", "ExplanationType"});
  pybridge::bind_from(m, explanation::kTransaction, "Transaction");
  pybridge::bind_from(m, explanation::kFigureTools, "NumberUtil");
  pybridge::bind_from(m, explanation::kAttributeReader, "FeatureObjectParserUtil");
  pybridge::bind_from(
      m, explanation::kInsightReply,
      {"Prediction", "LimeExplanation", "LimeExplanationSchema", "Error", "ErrorTarget"});
  pybridge::bind_from(m, explanation::kSignedRidge, "PositiveCoefficientsRegressor");

  // The class derives from `BaseExplainer`, so `explain` runs `initialize` and then this class's
  // `explain_data`. The double-underscore names are registered in mangled form, the form the
  // methods above use to call them.
  pybridge::ClassBuilder(m, "LimeTabularExplainer", py::make_tuple(m.attr("BaseExplainer")))
      .attr("__doc__", py::str("Class to compute lime explanation for structured data."))
      .def_cls("__init__", &explainer_init, py::arg("insight_settings"))
      .def("is_valid", &is_valid)
      .def("explain_data", &explain_data, py::arg("data_rows"), py::arg("scoring_response"))
      .def("_LimeTabularExplainer__explain_row", &explain_row, py::arg("data_row"))
      .def("_LimeTabularExplainer__get_regression_explanation", &get_regression_explanation,
           py::arg("transaction"), py::arg("num_features"))
      .def("_LimeTabularExplainer__get_classification_explanation", &get_classification_explanation,
           py::arg("transaction"), py::arg("num_features"))
      .def("_LimeTabularExplainer__get_lime_explainer", &get_lime_explainer, py::arg("mode"),
           py::arg("feature_selection") = py::none())
      .def("_LimeTabularExplainer__predict_proba", &predict_proba, py::arg("data"))
      .def("_LimeTabularExplainer__prepare_data", &prepare_data, py::arg("data_rows"))
      .def("_LimeTabularExplainer__set_possible_predictions", &set_possible_predictions,
           py::arg("predictions"))
      .def("_LimeTabularExplainer__set_label_map", &set_label_map, py::arg("predictions"),
           py::arg("probabilities"))
      .finish();

  // `negative_weights_dominate` is the one member used from outside:
  // `get_classification_explanation` calls it on the first response.
  pybridge::ClassBuilder(m, "LimeTabularResponse")
      .def("__init__", &response_init, py::arg("lime_explanation"), py::arg("transaction"),
           py::arg("config"), py::arg("possible_predictions"), py::arg("label_map"))
      .def("negative_weights_dominate", &negative_weights_dominate)
      .def("_LimeTabularResponse__get_weighted_features", &get_weighted_features)
      .def("_LimeTabularResponse__get_label", &get_label)
      .def("_LimeTabularResponse__get_updated_weighted_features", &get_updated_weighted_features,
           py::arg("weighted_feature_list"))
      .def("_LimeTabularResponse__validate_feature_weights", &validate_feature_weights,
           py::arg("weighted_features"))
      .def("_LimeTabularResponse__get_predictions", &get_predictions)
      .def("_LimeTabularResponse__get_explanation_from_weighted_features",
           &get_explanation_from_weighted_features)
      .def("_LimeTabularResponse__get_others_label", &get_others_label)
      .finish();
}

// The explanation configuration of a request and the training statistics it carries: which rows
// and features to explain, how LIME samples around a row, and what training taught about each
// feature (categories and their counts, maxima, LIME's sampling statistics).
#include "common/modules.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

using pybridge::global;

// The keys LIME checks in its training statistics; "bins" joins them when continuous features
// are discretised.
constexpr const char* kLimeStatKeys[] = {"means", "mins",           "maxs",
                                         "stds",  "feature_values", "feature_frequencies"};
constexpr const char* kBins = "bins";

// Statistics documents arrive with feature indexes as texts (JSON keys); LIME and the explainer
// look features up by whole number.
py::dict int_keys(py::handle mapping, const char* what) {
  // None gives an empty dict, and any object with items() is accepted. For example, {"0": 1.5,
  // "3": 2.0} becomes {0: 1.5, 3: 2.0}. A key that int cannot read, such as "a", raises
  // ValueError, and keys that read as the same number, such as "1" and "01", collapse into one
  // entry with the later value kept.
  py::dict out;
  if (mapping.is_none()) return out;
  if (!py::isinstance<py::dict>(mapping) && !py::hasattr(mapping, "items")) {
    pybridge::raise(PyExc_TypeError,
                    pybridge::format("{} must be a mapping from feature index to value.", what)
                        .cast<std::string>());
  }
  py::object as_int = pybridge::builtin("int");
  for (py::handle item : mapping.attr("items")()) {
    auto [key, value] = pybridge::unpack_two(item);
    out[as_int(key)] = value;
  }
  return out;
}

py::list list_or_empty(py::handle value) {
  return value.is_none() ? py::list() : py::list(py::reinterpret_borrow<py::object>(value));
}

void stats_init(py::object self, py::object lime_stats, py::object cat_col_indexes,
                py::object cat_cols_encoding_map, py::object categorical_counts, py::object maxs,
                py::object class_labels) {
  // Unlike the other statistics, lime_stats may not be None: it must be a dict, and every missing
  // key is named in one error, in the order of kLimeStatKeys.
  if (!py::isinstance<py::dict>(lime_stats)) {
    pybridge::raise(PyExc_TypeError, "lime_stats must be a dictionary of LIME's statistics.");
  }
  py::dict given = py::reinterpret_borrow<py::dict>(lime_stats);
  py::list missing;
  for (const char* key : kLimeStatKeys)
    if (!given.contains(key)) missing.append(key);
  if (!missing.empty()) {
    pybridge::raise(
        PyExc_ValueError,
        pybridge::format("The LIME statistics lack the keys {}.", missing).cast<std::string>());
  }
  py::dict stats;
  // Each statistic gets a new dictionary keyed by number, so the caller's lime_stats is left
  // unchanged. bins is copied only when present and not None, and otherwise the stored statistics
  // lack that key.
  for (const char* key : kLimeStatKeys) stats[key] = int_keys(given[key], key);
  if (given.contains(kBins) && !given[kBins].is_none())
    stats[kBins] = int_keys(given[kBins], kBins);

  py::list indexes;
  // Indexes go through int, so "2" and 2.7 both become 2, and None gives an empty list.
  for (py::handle index : list_or_empty(cat_col_indexes))
    indexes.append(pybridge::builtin("int")(index));
  self.attr("cat_col_indexes") = indexes;
  self.attr("cat_cols_encoding_map") = int_keys(cat_cols_encoding_map, "cat_cols_encoding_map");
  self.attr("categorical_counts") = int_keys(categorical_counts, "categorical_counts");
  self.attr("maxs") = int_keys(maxs, "maxs");
  self.attr("class_labels") = list_or_empty(class_labels);
  self.attr("lime_stats") = stats;
}

// A new dictionary on every call: LIME keeps what it is given.
py::dict get_lime_stats(py::object self) {
  py::dict stats = self.attr("lime_stats");
  py::dict out;
  // Only the outer dictionary is new: the per-statistic dictionaries inside are the stored ones.
  for (auto item : stats) out[item.first] = item.second;
  return out;
}

void require_member(py::handle value, const char* enum_name, const char* field) {
  py::object enum_cls = global(enum_name);
  // Membership is tested with isinstance, so a plain value such as "binary" is refused and the
  // caller must pass the enum member.
  if (!py::isinstance(value, enum_cls)) {
    pybridge::raise(PyExc_TypeError, pybridge::format("{} must be a member of {}, not {!r}.", field,
                                                      enum_name, value)
                                         .cast<std::string>());
  }
}

void require_count(py::handle value, const char* field) {
  // The exact-int check refuses True, 5.0 and "5" as well as 0 and negative numbers.
  if (!PyLong_CheckExact(value.ptr()) || value.cast<long long>() < 1) {
    pybridge::raise(PyExc_ValueError,
                    pybridge::format("{} must be a positive whole number, not {!r}.", field, value)
                        .cast<std::string>());
  }
}

void config_init(py::object self, py::object feature_columns, py::object problem_type,
                 py::object training_stats, py::object categorical_columns,
                 py::object prediction_column, py::object probability_column,
                 py::object input_data_type, py::object explanation_types,
                 py::object features_count, py::object perturbations_count,
                 py::object discretize_continuous, py::object discretizer,
                 py::object sample_around_instance, py::object kernel, py::object kernel_width,
                 py::object feature_selection) {
  // Every check runs before any attribute is set, so a refused configuration leaves the object
  // without any of its fields.
  if (!py::isinstance<py::list>(feature_columns) || py::len(feature_columns) == 0) {
    pybridge::raise(PyExc_ValueError, "feature_columns must be a non-empty list of column names.");
  }
  // Duplicates are found by the size of the set: [a, b, a] gives 2 against 3. This also requires
  // column names to be hashable.
  if (py::len(py::set(feature_columns)) != py::len(feature_columns)) {
    pybridge::raise(PyExc_ValueError, "feature_columns must not name a column twice.");
  }
  // None becomes an empty list, which passes the membership loop; each listed categorical column
  // must also appear in feature_columns.
  if (categorical_columns.is_none()) categorical_columns = py::list();
  for (py::handle column : categorical_columns) {
    if (!pybridge::truthy(feature_columns.attr("__contains__")(column))) {
      pybridge::raise(
          PyExc_ValueError,
          pybridge::format("The categorical column {!r} is not a feature column.", column)
              .cast<std::string>());
    }
  }
  // Defaults are resolved before the checks, so None for these three always passes. problem_type
  // has no default and must be given as a ProblemType member.
  if (input_data_type.is_none()) input_data_type = global("InputDataType").attr("STRUCTURED");
  if (explanation_types.is_none()) {
    py::list lime;
    lime.append(global("ExplanationType").attr("LIME"));
    explanation_types = lime;
  }
  if (feature_selection.is_none()) feature_selection = global("FeatureSelection").attr("AUTO");
  require_member(problem_type, "ProblemType", "problem_type");
  require_member(input_data_type, "InputDataType", "input_data_type");
  require_member(feature_selection, "FeatureSelection", "feature_selection");
  require_count(features_count, "features_count");
  require_count(perturbations_count, "perturbations_count");

  self.attr("input_data_type") = input_data_type;
  self.attr("explanation_types") = explanation_types;
  self.attr("feature_columns") = feature_columns;
  self.attr("categorical_columns") = categorical_columns;
  self.attr("prediction_column") = prediction_column;
  self.attr("probability_column") = probability_column;
  self.attr("problem_type") = problem_type;
  self.attr("features_count") = features_count;
  self.attr("perturbations_count") = perturbations_count;
  // discretize_continuous, discretizer, sample_around_instance, kernel and kernel_width are stored
  // without checks, and training_stats is not checked to be a TrainingStats.
  self.attr("discretize_continuous") = discretize_continuous;
  self.attr("discretizer") = discretizer;
  self.attr("sample_around_instance") = sample_around_instance;
  self.attr("kernel") = kernel;
  self.attr("kernel_width") = kernel_width;
  self.attr("feature_selection") = feature_selection;
  self.attr("training_stats") = training_stats;
}

}  // namespace

PYBRIDGE_MODULE(insight_settings, m) {
  pybridge::bind_from(m, explanation::kConstants,
                      {"ProblemType", "InputDataType", "ExplanationType", "FeatureSelection"});

  // Every argument after lime_stats is keyword-only, and each of these optional arguments turns
  // None into an empty list or dict.
  pybridge::ClassBuilder(m, "TrainingStats")
      .def("__init__", &stats_init, py::arg("lime_stats"), py::kw_only(),
           py::arg("cat_col_indexes") = py::none(), py::arg("cat_cols_encoding_map") = py::none(),
           py::arg("categorical_counts") = py::none(), py::arg("maxs") = py::none(),
           py::arg("class_labels") = py::none())
      .def("get_lime_stats", &get_lime_stats)
      .finish();

  pybridge::ClassBuilder(m, "ExplainConfig")
      .def("__init__", &config_init, py::arg("feature_columns"), py::arg("problem_type"),
           py::arg("training_stats"), py::kw_only(), py::arg("categorical_columns") = py::none(),
           py::arg("prediction_column") = "prediction",
           py::arg("probability_column") = "probability", py::arg("input_data_type") = py::none(),
           py::arg("explanation_types") = py::none(), py::arg("features_count") = 10,
           py::arg("perturbations_count") = 5000, py::arg("discretize_continuous") = true,
           py::arg("discretizer") = "quartile", py::arg("sample_around_instance") = false,
           py::arg("kernel") = py::none(), py::arg("kernel_width") = py::none(),
           py::arg("feature_selection") = py::none())
      .finish();
}

// Finds the attributes co-related with a protected attribute: a regression predicts the protected
// attribute from the other attributes (the target left out), and the attributes that weigh most
// in it, by a statistical cut and the thresholds of `proxy_thresholds`, are the co-related ones.
#include <cstddef>

#include "common/modules.hpp"
#include "pybridge/columns.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

// Finds which attributes stand in for a protected attribute. find_co_related_attributes runs the
// whole pipeline through the class it was called on. pre_processing_df turns the data into int,
// float and category-code columns, and category_finder then picks a classification or a regression
// from whether the protected attribute was a text column. find_correlation_coefficient fits that
// model and returns its absolute weights with a quality score. co_related_attributes_identifier
// drops a poor model, turns the weights into shares, keeps the shares above a mean-and-deviation
// cut (at most five of them) and hands them to get_co_relation_information as feature records.
constexpr const char* kClassDoc =
    "Class for utility methods related to finding co-related attributes of a given protected "
    "attribute";
constexpr const char* kCoefficientDoc =
    "Builds logistic regression for categorical protected_attribute and linear regression for "
    "numerical protected_attribute and returns co-relation coefficients of all the features";
constexpr const char* kIdentifierDoc =
    "A model is built to identify co-related attributes for given protected attribute, with all "
    "the attributes as features and protected attribute as the label column\n\n"
    ":return: Co-related attributes based on their co_relation coefficient in the model built.";

constexpr const char* kCategorical = "categorical";
constexpr const char* kContinuous = "continuous";
// The most co-related attributes that are reported.
constexpr std::size_t kMostAttributes = 5;

using pybridge::compare_true;
using pybridge::contains;
using pybridge::global;

// Each call reads the named attribute from the module bound as proxy_thresholds, so the value is
// looked up afresh at every comparison.
py::object threshold(const char* name) { return global("proxy_thresholds").attr(name); }

// Converts to a Python float first, so numpy scalars and ints round alike; e.g. 0.123456 to four
// digits gives 0.1235.
py::object round_to(const py::object& value, int digits) {
  return pybridge::builtin("round")(pybridge::builtin("float")(value), digits);
}

// The frame's column labels without the protected attribute and the target (first occurrences),
// the order in which the regression weighs them.
py::list regressor_columns(const py::object& frame, const py::object& protected_attribute,
                           const py::object& target) {
  py::list columns = frame.attr("columns").attr("values").attr("tolist")();
  // list.remove drops only the first occurrence, so a duplicated label keeps its later copies; an
  // absent label is skipped, not raised.
  if (contains(columns, protected_attribute)) columns.attr("remove")(protected_attribute);
  if (contains(columns, target)) columns.attr("remove")(target);
  return columns;
}

// ---------------------------------------------------------------------------------------------
// Regression weights

py::tuple pre_processing_df(py::object, py::object dataset, py::object, py::object target) {
  // The regression frame is chosen by dtype: a nullable, Arrow-backed, text or categorical column
  // joins it as the same data in a numpy dtype would.
  dataset =
      pybridge::numpy_equivalent_frame(dataset, py::none(), pybridge::Reading::kExtensionColumns);
  // The target must be a column here, since list.remove raises if it is absent. These headers are
  // taken before the dtype slicing, so they can name columns that the final frame lacks.
  py::list headers = dataset.attr("columns").attr("values").attr("tolist")();
  headers.attr("remove")(target);
  // Each slice is a copy, so re-coding the object columns below leaves the converted dataset as it
  // was.
  auto slice = [&dataset](const char* dtype) {
    py::list include;
    include.append(dtype);
    return dataset.attr("select_dtypes")(py::arg("include") = include).attr("copy")();
  };
  // Only int64, float64 and object columns reach the regression; a column of any other dtype, such
  // as bool or datetime, is left out of the final frame.
  py::object int_df = slice("int64");
  py::object float_df = slice("float64");
  py::object obj_df = slice("object");
  py::list obj_df_headers = obj_df.attr("columns").attr("values").attr("tolist")();
  // Replaced by position: pandas judges an assignment by label from the caller's reference count,
  // which a call from C++ does not have, and takes it for a chained one.
  for (std::size_t i = 0; i < obj_df_headers.size(); ++i) {
    py::object column = obj_df.attr("iloc")[py::make_tuple(py::slice(), i)];
    // Category codes number the sorted distinct values from 0, with -1 for a missing value; e.g.
    // 'b', 'a', NaN becomes 1, 0, -1.
    obj_df.attr("isetitem")(i, column.attr("astype")("category").attr("cat").attr("codes"));
  }
  py::list parts;
  parts.append(int_df);
  parts.append(float_df);
  parts.append(obj_df);
  // Concatenation puts the int columns first, then the float ones, then the coded object columns,
  // so the column order can differ from the input's. regressor_columns reads this final order,
  // which keeps weights and names aligned.
  py::object final_dataset = global("pd").attr("concat")(parts, py::arg("axis") = 1);
  return py::make_tuple(final_dataset, headers, obj_df_headers);
}

// Categorical only if the protected attribute was an object column before coding; a numeric one,
// however few its distinct values, is continuous.
py::str category_finder(py::object, py::object protected_attribute, py::object obj_df_headers) {
  return py::str(contains(obj_df_headers, protected_attribute) ? kCategorical : kContinuous);
}

py::list absolute(const py::object& coefficients) {
  return py::list(global("np").attr("abs")(coefficients));
}

py::object find_correlation_coefficient(py::object, py::object dataset,
                                        py::object protected_attribute, py::object target,
                                        py::object pa_type) {
  py::object x = dataset[regressor_columns(dataset, protected_attribute, target)];
  py::object y = dataset[protected_attribute];
  // With shuffle off, the first 80% of rows train and the rest test, so the score depends on row
  // order; e.g. 10 rows give rows 0-7 for training and 8-9 for testing.
  std::vector<py::object> split = pybridge::unpack(
      global("train_test_split")(x, y, py::arg("test_size") = 0.20, py::arg("random_state") = 0,
                                 py::arg("shuffle") = false),
      4);
  const py::object& x_train = split[0];
  const py::object& x_test = split[1];
  const py::object& y_train = split[2];
  const py::object& y_test = split[3];
  // scikit-learn refuses frames whose column labels mix types; the rows are the same as arrays.
  py::object train = x_train.attr("to_numpy")();
  py::object test = x_test.attr("to_numpy")();
  py::object metrics = global("metrics");

  if (pybridge::equals(pa_type, py::str(kCategorical))) {
    py::object model = global("LogisticRegression")();
    model.attr("fit")(train, y_train);
    // coef_ holds one row per class once there are more than two classes; row 0 is taken, which
    // for two classes is the only row.
    py::list weights = absolute(model.attr("coef_")[py::int_(0)]);
    py::object predicted = model.attr("predict")(test);
    // The score is the share of test rows whose class is predicted exactly.
    return py::make_tuple(weights, metrics.attr("accuracy_score")(y_test, predicted));
  }
  if (pybridge::equals(pa_type, py::str(kContinuous))) {
    py::object model = global("LinearRegression")();
    model.attr("fit")(train, y_train);
    py::list weights = absolute(model.attr("coef_"));
    py::object predicted = model.attr("predict")(test);
    py::object error =
        global("np").attr("sqrt")(metrics.attr("mean_squared_error")(y_test, predicted));
    // Root mean squared error divided by the sample standard deviation of the test labels; a value
    // near 1 is about the error of always guessing their mean. statistics.stdev needs at least two
    // test rows.
    return py::make_tuple(weights, error / global("statistics").attr("stdev")(y_test));
  }
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// Selection

// The (name, weight) entries of `info`, heaviest first; equal weights keep their order.
py::list heaviest_first(const py::dict& info) {
  // sorted with reverse=True stays stable, so equal weights keep dict insertion order.
  py::object by_weight = py::module_::import("operator").attr("itemgetter")(1);
  return pybridge::builtin("sorted")(info.attr("items")(), py::arg("key") = by_weight,
                                     py::arg("reverse") = true);
}

// Used when no attribute reaches the per-attribute threshold. Takes attributes heaviest first
// until their sum reaches the cumulative threshold or five are taken, and returns nothing if the
// sum still falls short. E.g. with a threshold of 0.5, weights 0.3, 0.25, 0.2 stop after the
// second (sum 0.55) and keep two; weights 0.2, 0.1 sum to 0.3 and give an empty dict.
py::dict fallback_choice(const py::dict& strongest) {
  py::dict chosen;
  py::object total_weight = py::int_(0);
  std::size_t taken = 0;
  for (auto [name, weight] : strongest) {
    total_weight = total_weight + weight;
    chosen[name] = weight;
    ++taken;
    if (taken > kMostAttributes - 1 ||
        compare_true(total_weight, threshold("CUMULATIVE_CO_RELATION_COEFF_THRESHOLD"), Py_GE)) {
      break;
    }
  }
  if (compare_true(total_weight, threshold("CUMULATIVE_CO_RELATION_COEFF_THRESHOLD"), Py_LT)) {
    return py::dict();
  }
  return chosen;
}

py::object co_related_attributes_identifier(py::object cls, py::object final_dataset, py::object,
                                            py::object obj_df_headers,
                                            py::object protected_attribute, py::object target) {
  // Every step is dispatched through cls, so a subclass override of any of them is used.
  py::object pa_type = cls.attr("category_finder")(protected_attribute, obj_df_headers);
  auto [weights, score] = pybridge::unpack_two(cls.attr("find_correlation_coefficient")(
      final_dataset, protected_attribute, target, pa_type));
  // A categorical model must reach the accuracy threshold; a continuous one is kept while its
  // normalised error is at most 1.
  if (pybridge::equals(pa_type, py::str(kCategorical))) {
    if (compare_true(score, threshold("MODEL_ACCURACY_THRESHOLD"), Py_LT)) return py::list();
  } else if (compare_true(score, py::int_(1), Py_GT)) {
    return py::list();
  }

  py::object total = pybridge::builtin("sum")(weights);
  // No attribute weighs anything: nothing is co-related (and the shares below do not exist).
  if (pybridge::equals(total, py::int_(0))) return py::list();
  py::list coef;
  // Shares of the total, so coef sums to 1; e.g. weights 2, 1, 1 become 0.5, 0.25, 0.25.
  for (py::handle weight : weights) coef.append(pybridge::builtin("float")(weight) / total);
  // Derived from the same frame in the same way as the regression's columns, so headers[i] names
  // coef[i].
  py::list headers = regressor_columns(final_dataset, protected_attribute, target);

  py::object statistics = global("statistics");
  py::object meu = statistics.attr("mean")(coef);
  py::object sigma = statistics.attr("stdev")(coef);
  // Cut is mean minus one sample deviation when that is positive, else mean plus one. E.g. shares
  // 0.7, 0.1, 0.1, 0.1 have mean 0.25 and deviation 0.3, so tau = 0.55 and only 0.7 passes; shares
  // 0.5, 0.3, 0.1, 0.1 give about 0.25 - 0.19 = 0.06, and all four pass. statistics.stdev needs at
  // least two shares.
  py::object tau = compare_true(meu - sigma, py::int_(0), Py_GT) ? meu - sigma : meu + sigma;

  py::dict candidates;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    py::object weight = coef[py::int_(i)];
    // Strictly above the cut: a share equal to tau is dropped.
    if (compare_true(weight, tau, Py_GT)) candidates[headers[i]] = weight;
  }
  py::dict strongest;
  std::size_t kept = 0;
  for (py::handle entry : heaviest_first(candidates)) {
    // Post-increment, so the first five entries pass and the sixth breaks.
    if (kept++ == kMostAttributes) break;
    auto [name, weight] = pybridge::unpack_two(entry);
    // Rounded to four digits before the threshold checks, so a share just under a threshold can
    // round up to it.
    strongest[name] = round_to(weight, 4);
  }

  py::dict primary;
  for (auto [name, weight] : strongest) {
    // If any attribute reaches the per-attribute threshold, only those attributes are returned,
    // still heaviest first.
    if (compare_true(weight, threshold("CO_RELATED_ATTR_COEFF_THRESHOLD"), Py_GE)) {
      primary[name] = weight;
    }
  }
  py::dict chosen = primary.size() > 0 ? primary : fallback_choice(strongest);
  return cls.attr("get_co_relation_information")(chosen);
}

// Turns a name-to-weight mapping into {'feature', 'correlation_value'} records in the mapping's
// order; an empty mapping gives an empty list.
py::list get_co_relation_information(py::object, py::object co_related_features) {
  py::list records;
  if (py::len(co_related_features) > 0) {
    for (py::handle entry : co_related_features.attr("items")()) {
      auto [name, weight] = pybridge::unpack_two(entry);
      py::dict record;
      record["feature"] = name;
      record["correlation_value"] = weight;
      records.append(record);
    }
  }
  return records;
}

py::list get_co_related_attributes_list(py::object, py::object correlations) {
  py::list names;
  // A record without a 'feature' key contributes None.
  for (py::handle item : correlations) names.append(item.attr("get")("feature"));
  return names;
}

py::object find_co_related_attributes(py::object cls, py::object dataset,
                                      py::object protected_attribute, py::object target) {
  std::vector<py::object> prepared =
      pybridge::unpack(cls.attr("pre_processing_df")(dataset, protected_attribute, target), 3);
  // prepared holds the final frame, the headers and the object column names, in the order that
  // pre_processing_df returns them.
  return cls.attr("co_related_attributes_identifier")(prepared[0], prepared[1], prepared[2],
                                                      protected_attribute, target);
}

}  // namespace

PYBRIDGE_MODULE(association_finder, m) {
  // Libraries are bound as module attributes because global() reads them from there when the
  // methods run.
  m.attr("pd") = py::module_::import("pandas");
  m.attr("np") = py::module_::import("numpy");
  m.attr("statistics") = py::module_::import("statistics");
  m.attr("proxy_thresholds") = py::module_::import(indirect_bias::kProxyThresholds);
  pybridge::bind_from(m, "sklearn.linear_model", {"LogisticRegression", "LinearRegression"});
  pybridge::bind_from(m, "sklearn.model_selection", "train_test_split");
  pybridge::bind_from(m, "sklearn", "metrics");

  const auto cls = py::arg("cls");
  pybridge::ClassBuilder(m, "CoRelationsUtil")
      .attr("__doc__", py::str(kClassDoc))
      .def_classmethod("pre_processing_df", &pre_processing_df, cls, py::arg("dataset"),
                       py::arg("protected_attribute"), py::arg("target"))
      .def_classmethod("category_finder", &category_finder, cls, py::arg("protected_attribute"),
                       py::arg("obj_df_headers"))
      .def_classmethod("find_correlation_coefficient", &find_correlation_coefficient, cls,
                       py::arg("dataset"), py::arg("protected_attribute"), py::arg("target"),
                       py::arg("pa_type"), kCoefficientDoc)
      .def_classmethod("co_related_attributes_identifier", &co_related_attributes_identifier, cls,
                       py::arg("final_dataset"), py::arg("headers"), py::arg("obj_df_headers"),
                       py::arg("protected_attribute"), py::arg("target"), kIdentifierDoc)
      .def_classmethod("get_co_relation_information", &get_co_relation_information, cls,
                       py::arg("co_related_features"))
      .def_classmethod("get_co_related_attributes_list", &get_co_related_attributes_list, cls,
                       py::arg("correlations"))
      .def_classmethod("find_co_related_attributes", &find_co_related_attributes, cls,
                       py::arg("dataset"), py::arg("protected_attribute"), py::arg("target"))
      .finish();
}

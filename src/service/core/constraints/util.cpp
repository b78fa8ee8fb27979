// Statistics functions of the service constraint path: distribution fitting, outlier removal and
// outlier tests, numeric range clustering, plain values and user overrides.
#include <string>
#include <vector>

#include "common/modules.hpp"
#include "common/outlier_bounds.hpp"
#include "common/user_override.hpp"
#include "kvcore/outliers.hpp"
#include "pybridge/columns.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

// The braces are filled by str.format with the distribution's name when is_distribution_outlier
// finds no family for it.
constexpr const char* kUnknownDistribution = "Unknown distribution {} encountered";
// A candidate distribution fits only with a Kolmogorov-Smirnov p-value above this.
constexpr double kMinPValue = 0.05;
// Multiple of the interquartile range added beyond each quartile: with percentiles 10, 20 and 30,
// the IQR is 20, so values below -20 or above 60 are removed.
constexpr double kIqrFactor = 1.5;

// The documentation texts below are passed to m.def and are the only help text the functions show,
// because signature lines are disabled.
constexpr const char* kRemoveOutliersDoc =
    "Removes the outliers of a column by the interquartile rule.\n\n"
    ":param column: pandas series\n"
    ":param percentiles: list of the 25th, 50th and 75th percentiles of the column\n"
    ":return: a copy of the column with the outliers removed";
constexpr const char* kDistributionOutlierDoc =
    "Whether a value is an outlier of a fitted distribution.\n\n"
    "| distribution | parameters         | non-outlier range                 |\n"
    "|--------------|--------------------|-----------------------------------|\n"
    "| uniform      | loc, scale         | loc to loc + scale                |\n"
    "| norm         | loc, scale         | loc - 6 scale to loc + 6 scale    |\n"
    "| expon        | loc, scale         | loc - 0.1 scale to loc + 9.21 scale |\n"
    "| beta         | loc, scale, a, b   | loc to loc + scale                |";
constexpr const char* kNumericRangesDoc =
    "Finds the value ranges of a numeric column.\n\n"
    ":param data: the pandas series to find ranges on\n"
    ":param buffer: the buffer between two adjacent ranges, as a share of the difference between "
    "the largest and the smallest value\n"
    ":return: a list of dictionaries with min, max and count for each range";
constexpr const char* kPrimitiveDoc = "The plain numeric value of a numpy or Python number.";

using pybridge::global;

// ---------------------------------------------------------------------------------------------
// Distribution fitting

py::list get_distribution_params(py::object distribution) {
  // Shape parameters come first, from the comma-separated shapes string stripped of spaces, so "a,
  // b" gives ["a", "b"]; loc and scale follow, matching the order in which SciPy's fit returns its
  // values.
  py::list names;
  py::object shapes = distribution.attr("shapes");
  if (pybridge::truthy(shapes)) {
    for (py::handle piece : shapes.attr("split")(",")) names.append(piece.attr("strip")());
  }
  py::object name = distribution.attr("name");
  py::object st = global("st");
  // SciPy's registries of distribution names are private and may move; the kind of distribution
  // object answers the same question.
  py::object discrete, continuous;
  // Only a missing attribute switches to the isinstance fallback; any other error propagates.
  try {
    discrete = st.attr("_discrete_distns").attr("_distn_names");
    continuous = st.attr("_continuous_distns").attr("_distn_names");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  const bool is_discrete = discrete ? pybridge::truthy(discrete.attr("__contains__")(name))
                                    : py::isinstance(distribution, st.attr("rv_discrete"));
  // Continuity is tested only when the distribution is not discrete; a discrete one gets just loc,
  // and one that is neither gets no loc or scale.
  const bool is_continuous =
      !is_discrete && (continuous ? pybridge::truthy(continuous.attr("__contains__")(name))
                                  : py::isinstance(distribution, st.attr("rv_continuous")));
  if (is_discrete) {
    names.append("loc");
  } else if (is_continuous) {
    names.append("loc");
    names.append("scale");
  }
  return names;
}

py::object get_best_distribution(py::object column) {
  py::object st = global("st");
  py::list candidates;
  // Candidates are tried in this order, and the strict comparison below keeps the earlier
  // candidate when two p-values tie.
  for (const char* name : {"uniform", "expon", "norm"}) candidates.append(st.attr(name));
  py::object best_distribution, best_params;
  py::object best_p = py::float_(0.0);
  bool found = false;
  py::object warnings = global("warnings");
  for (py::handle dist : candidates) {
    try {
      // The context manager restores the warning filters when each iteration ends, so the "ignore"
      // filter covers only this candidate's fit and test.
      pybridge::With ignoring(warnings.attr("catch_warnings")());
      warnings.attr("filterwarnings")("ignore");
      py::object params = dist.attr("fit")(column);
      auto [statistic, p] = pybridge::unpack_two(
          st.attr("kstest")(column, dist.attr("name"), py::arg("args") = params));
      (void)statistic;
      // A candidate must beat both the best p-value so far and 0.05: if every p-value is 0.03,
      // nothing is kept and None is returned.
      if (p > best_p && p > py::float_(kMinPValue)) {
        best_distribution = py::reinterpret_borrow<py::object>(dist);
        best_params = params;
        best_p = p;
        found = true;
      }
    } catch (py::error_already_set& e) {
      // A candidate that cannot be fitted or tested is reported and passed over.
      if (!e.matches(PyExc_Exception)) throw;
      // Errors deriving from Exception are printed and the loop moves to the next candidate;
      // others, such as KeyboardInterrupt, are re-raised.
      pybridge::builtin("print")(pybridge::str(e.value()));
    }
  }
  if (!found) return py::none();
  // The parameter names are fetched through the module attribute, so whatever the module holds
  // under that name at call time is used.
  py::list names = global("get_distribution_params")(best_distribution);
  py::dict parameters;
  py::list values(best_params);
  // Names and fitted values are paired up to the shorter of the two lists; extra entries on either
  // side are dropped.
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    parameters[names[i]] = values[i];
  }
  py::dict record;
  record["name"] = best_distribution.attr("name");
  record["parameters"] = parameters;
  record["p-value"] = best_p;
  return std::move(record);
}

// ---------------------------------------------------------------------------------------------
// Outlier removal and outlier tests

py::object first_and_last(const py::object& percentiles, bool last) {
  // By position, also when the percentiles arrive as a pandas series.
  py::object index = py::int_(last ? -1 : 0);
  // A pandas Series is indexed by position through iloc; lists and arrays take -1 directly as
  // their last element.
  if (py::hasattr(percentiles, "iloc")) return percentiles.attr("iloc")[index];
  return percentiles[index];
}

// Buffer arithmetic runs in float64 even for narrower numpy floats, whose own arithmetic would
// move the boundaries.
py::object widened_float(const py::object& value, const py::object& np) {
  // Only numpy floats narrower than 8 bytes (float16, float32) are converted; everything else is
  // returned as it is.
  if (py::isinstance(value, np.attr("floating")) &&
      value.attr("dtype").attr("itemsize").cast<int>() < 8) {
    return np.attr("float64")(value);
  }
  return value;
}

bool is_integer_type(const py::object& value, const py::object& np) {
  return pybridge::truthy(np.attr("issubdtype")(py::type::of(value), np.attr("integer")));
}

// `high - low` without wrapping: integers subtract exactly (an int64 when the difference fits,
// else a Python int), where numpy's narrow integers would wrap in their own type; floats in at
// least float64.
py::object difference(const py::object& high, const py::object& low, const py::object& np) {
  if (is_integer_type(high, np) && is_integer_type(low, np)) {
    // Subtraction of Python ints is exact: int8 values 100 and -100 give 200, where int8
    // arithmetic would wrap.
    py::int_ exact = py::int_(high) - py::int_(low);
    py::object info = np.attr("iinfo")(np.attr("int64"));
    if (pybridge::compare_true(info.attr("min"), exact, Py_LE) &&
        pybridge::compare_true(exact, info.attr("max"), Py_LE)) {
      return np.attr("int64")(exact);
    }
    return std::move(exact);
  }
  return widened_float(high, np) - widened_float(low, np);
}

py::object remove_outliers(py::object column, py::object percentiles) {
  py::object new_column = column.attr("copy")();
  py::object first = first_and_last(percentiles, false);
  py::object last = first_and_last(percentiles, true);
  // The first and last percentiles (25th and 75th) bound the IQR; the median in between is not
  // used.
  py::object iqr = difference(last, first, global("np"));
  py::object lower_bound = first - iqr * py::float_(kIqrFactor);
  py::object upper_bound = last + iqr * py::float_(kIqrFactor);
  // The mask marks values strictly outside the bounds; NaN compares false both ways, so missing
  // values are kept.
  py::object outliers =
      new_column.attr("__lt__")(lower_bound) | new_column.attr("__gt__")(upper_bound);
  // Rows are dropped by their index labels in the copy, so the caller's column is left unchanged.
  new_column.attr("drop")(new_column[outliers].attr("index"), py::arg("inplace") = true);
  return new_column;
}

py::object get_min_max_buffer(py::object col_min, py::object col_max) {
  py::object np = global("np");
  // The buffer is the module's RANGE_BUFFER_CONSTANT times the column's span, with the span
  // computed without wrapping.
  py::object buffer = global("RANGE_BUFFER_CONSTANT") * difference(col_max, col_min, np);
  if (is_integer_type(col_min, np) && is_integer_type(col_max, np)) {
    // For integer columns the buffer is rounded up to a whole number, so a buffer of 2.3 becomes
    // 3.
    py::object ceiling = np.attr("ceil")(buffer);
    // A buffer beyond int64 stays an exact Python int instead of wrapping.
    buffer = pybridge::compare_true(np.attr("abs")(ceiling), py::float_(9.2e18), Py_LT)
                 ? ceiling.attr("astype")(pybridge::builtin("int"))
                 : py::object(py::int_(ceiling));
  }
  return buffer;
}

using pybridge::compare;

// `value < lower` when it holds, else `value > upper`, the upper bound made only when needed.
template <typename Upper>
py::object outside(const py::object& value, const py::object& lower, Upper upper) {
  py::object below = compare(value, lower, Py_LT);
  if (pybridge::truthy(below)) return below;
  return compare(value, upper(), Py_GT);
}

py::object is_min_max_outlier(py::object value, py::object col_min, py::object col_max) {
  py::object buffer = global("get_min_max_buffer")(col_min, col_max);
  // The lambda builds col_max + buffer only when the value is not already below col_min - buffer.
  return outside(value, col_min - buffer, [&] { return col_max + buffer; });
}

// The outlier test of one value under one family's bounds.
py::object family_outlier(const char* name, const py::object& value, const py::object& loc,
                          const py::object& scale) {
  // The family is looked up by a fixed name known to exist, unlike family_named below, which may
  // return null.
  const common::DistributionFamily& family = common::family(name);
  return outside(value, family.lower(loc, scale), [&] { return family.upper(loc, scale); });
}

py::object is_uniform_outlier(py::object value, py::object loc, py::object scale) {
  return family_outlier("uniform", value, loc, scale);
}

py::object is_norm_outlier(py::object value, py::object loc, py::object scale) {
  return family_outlier("norm", value, loc, scale);
}

py::object is_beta_outlier(py::object value, py::object loc, py::object scale) {
  return family_outlier("beta", value, loc, scale);
}

py::object is_expon_outlier(py::object value, py::object loc, py::object scale) {
  return family_outlier("expon", value, loc, scale);
}

bool is_categorical_outlier(py::object value, py::object frequency_distribution) {
  // Anything but an exact dict is rejected before the keys are read.
  pybridge::check_exact_type(frequency_distribution, &PyDict_Type, "frequency_distribution");
  py::str text = pybridge::str(value);
  // Keys and value are compared as strings, so the value 1 matches a key "1"; with an empty dict,
  // every value is an outlier.
  for (py::handle key : frequency_distribution.attr("keys")()) {
    if (pybridge::equals(pybridge::str(key), text)) return false;
  }
  return true;
}

py::object is_distribution_outlier(py::object value, py::object distribution) {
  pybridge::check_exact_type(distribution, &PyDict_Type, "distribution");
  py::object name = distribution.attr("get")("name");
  py::object parameters = distribution.attr("get")("parameters", py::dict());
  const common::DistributionFamily* family = common::family_named(name);
  if (!family) pybridge::raise(PyExc_Exception, py::str(kUnknownDistribution).format(name));
  // Families whose tested flag is unset never report an outlier.
  if (!family->tested) return py::bool_(false);
  // Plain indexing raises KeyError when the parameters lack loc or scale; a missing "parameters"
  // entry becomes an empty dict and fails here as well.
  py::object loc = parameters["loc"];
  py::object scale = parameters["scale"];
  // The test runs through the module function whose name the family record holds, passing loc and
  // scale by keyword.
  return global(family->test)(value, py::arg("loc") = loc, py::arg("scale") = scale);
}

// ---------------------------------------------------------------------------------------------
// Numeric range clustering and plain values

py::object get_primitive_value(py::object num) {
  // Exact Python ints and floats pass through unchanged; other numbers are converted with their
  // item() method, which numpy scalars provide.
  if (PyLong_CheckExact(num.ptr()) || PyFloat_CheckExact(num.ptr())) return num;
  return num.attr("item")();
}

template <typename T>
std::vector<kvcore::Piece> pieces_of(const py::array& sorted, double buffer) {
  pybridge::ColumnView<T> values = pybridge::view_column<T>(sorted).value();
  // The GIL is released while kvcore clusters the values, which it reads only through the span.
  py::gil_scoped_release release;
  return kvcore::numeric_range_pieces(values.span, buffer);
}

// Missing values are dropped, the rest are sorted and split into pieces by kvcore, and each piece
// becomes a min, max and count record.
py::list get_numeric_ranges(py::object data, py::object buffer) {
  py::object np = global("np");
  py::object present = data.attr("dropna")();
  // Integer data (nullable integers included, once their missing values are gone) is clustered
  // in 64-bit integers and anything else in float64, so narrow columns neither wrap around nor
  // round differently.
  py::object dtype = present.attr("dtype");
  // The dtype kind "u" marks unsigned and "i" signed integers; any other kind is clustered as
  // float64.
  const bool is_unsigned = pybridge::equals(dtype.attr("kind"), py::str("u"));
  const bool is_integer = is_unsigned || pybridge::equals(dtype.attr("kind"), py::str("i"));
  py::object target =
      is_integer ? (is_unsigned ? np.attr("uint64") : np.attr("int64")) : np.attr("float64");
  // The array is sorted ascending and converted to the target type, so each piece is a contiguous
  // run of it.
  py::array sorted =
      py::array::ensure(present.attr("sort_values")().attr("to_numpy")(py::arg("dtype") = target));
  if (sorted.size() == 0) {
    py::object last = sorted[py::int_(-1)];  // numpy's own IndexError for an empty column
  }
  // The buffer is handed to kvcore as a share of the value span, as the documentation text
  // describes.
  const double fraction = pybridge::as_double(buffer);
  std::vector<kvcore::Piece> pieces =
      is_integer ? (is_unsigned ? pieces_of<std::uint64_t>(sorted, fraction)
                                : pieces_of<std::int64_t>(sorted, fraction))
                 : pieces_of<double>(sorted, fraction);

  py::object primitive = global("get_primitive_value");
  py::list result;
  for (const kvcore::Piece& piece : pieces) {
    // Pieces are half-open [begin, end) positions into the sorted array, so the count of a piece
    // is end - begin.
    py::object run = sorted[py::slice(static_cast<Py_ssize_t>(piece.begin),
                                      static_cast<Py_ssize_t>(piece.end), 1)];
    py::dict record;
    // min and max return numpy scalars, which get_primitive_value turns into plain Python numbers
    // for the record.
    record["min"] = primitive(np.attr("min")(run));
    record["max"] = primitive(np.attr("max")(run));
    record["count"] = py::int_(piece.end - piece.begin);
    result.append(record);
  }
  return result;
}

py::tuple check_user_override(py::object column_names, py::object constraint_kind,
                              py::object user_overrides) {
  // The shared resolver does the work; this module only passes it the kLast policy for pair
  // entries.
  return common::resolve_user_override(column_names, constraint_kind, user_overrides,
                                       common::PairEntryWins::kLast);
}

}  // namespace

// The modules and the constant are attached before the functions are defined, because the
// functions find them by module attribute at call time.
PYBRIDGE_MODULE(util, m) {
  // Functions carry the documentation texts given here and no generated signature lines.
  py::options options;
  options.disable_function_signatures();
  m.attr("warnings") = py::module_::import("warnings");
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  m.attr("st") = py::module_::import("scipy.stats");
  // RANGE_BUFFER_CONSTANT is copied from service::kConstants and read by get_min_max_buffer.
  pybridge::bind_from(m, service::kConstants, "RANGE_BUFFER_CONSTANT");

  // With pos_only, distribution can only be passed by position, not by keyword.
  m.def("get_distribution_params", &get_distribution_params, py::arg("distribution"),
        py::pos_only());
  m.def("remove_outliers", &remove_outliers, py::arg("column"), py::arg("percentiles"),
        kRemoveOutliersDoc);
  m.def("get_best_distribution", &get_best_distribution, py::arg("column"), py::pos_only());
  m.def("get_min_max_buffer", &get_min_max_buffer, py::arg("col_min"), py::arg("col_max"));
  m.def("is_min_max_outlier", &is_min_max_outlier, py::arg("value"), py::arg("col_min"),
        py::arg("col_max"));
  m.def("is_uniform_outlier", &is_uniform_outlier, py::arg("value"), py::arg("loc"),
        py::arg("scale"));
  m.def("is_norm_outlier", &is_norm_outlier, py::arg("value"), py::arg("loc"), py::arg("scale"));
  m.def("is_beta_outlier", &is_beta_outlier, py::arg("value"), py::arg("loc"), py::arg("scale"));
  m.def("is_expon_outlier", &is_expon_outlier, py::arg("value"), py::arg("loc"), py::arg("scale"));
  m.def("is_categorical_outlier", &is_categorical_outlier, py::arg("value"),
        py::arg("frequency_distribution"));
  m.def("is_distribution_outlier", &is_distribution_outlier, py::arg("value"),
        py::arg("distribution"), kDistributionOutlierDoc);
  // With no buffer given, adjacent ranges are separated by 0.1 of the value span.
  m.def("get_numeric_ranges", &get_numeric_ranges, py::arg("data"), py::arg("buffer") = 0.1,
        kNumericRangesDoc);
  m.def("get_primitive_value", &get_primitive_value, py::arg("num"), py::pos_only(), kPrimitiveDoc);
  m.def("check_user_override", &check_user_override, py::arg("column_names"),
        py::arg("constraint_kind"), py::arg("user_overrides"));
}

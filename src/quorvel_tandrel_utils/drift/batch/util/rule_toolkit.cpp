// Helper functions of the batch constraint modules: constraint ids, plain numbers, category keys,
// buffered limits, Spark summary labels, bin limits and user overrides.
#include <cctype>
#include <cmath>
#include <string>

#include "common/user_override.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

// Fraction of a range's width added on each side before a value counts as outside it; the same
// buffer as the service path's.
constexpr double kRangeBuffer = 0.05;

constexpr double kMaxTailThreshold = 0.1;
constexpr double kDefaultRangesModifier = 0.01;

py::object json_dumps(py::handle value) {
  return py::module_::import("json").attr("dumps")(
      value, py::arg("ensure_ascii") = false, py::arg("separators") = py::make_tuple(",", ":"),
      py::arg("default") = py::module_::import("builtins").attr("repr"));
}

bool is_word(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!(std::isalnum(c) || c == '_')) return false;
  }
  return true;
}

// The id of a constraint named by an enumeration member is "<member value>:<columns as JSON>", e.g.
// `frequency_rule:["age"]`. Member values are words, so the first colon ends the name and the JSON
// part decodes to exactly one column list: distinct (name, columns) pairs never share an id,
// whatever the column names contain. Any other name (none, a plain text) is written as the JSON
// pair, which starts with "[" and so never meets the first form.
py::str get_constraint_id(py::object constraint_name, py::object columns) {
  py::object enum_cls = py::module_::import("enum").attr("Enum");
  py::object name = constraint_name;
  if (py::isinstance(constraint_name, enum_cls)) {
    name = constraint_name.attr("value");
    if (PyUnicode_CheckExact(name.ptr())) {
      std::string text = name.cast<std::string>();
      if (is_word(text)) return py::str(text + ":" + json_dumps(columns).cast<std::string>());
    }
  }
  return json_dumps(py::make_tuple(name, columns));
}

py::object get_primitive_value(py::object value) {
  if (py::isinstance(value, py::module_::import("numpy").attr("generic"))) {
    return value.attr("item")();
  }
  return value;
}

// pandas' astype(str) prints numpy scalars with their own str (so float32 keeps its short form),
// and datetime64 values the way a Timestamp prints.
py::str get_processed_key(py::object value) {
  py::module_ np = py::module_::import("numpy");
  if (py::isinstance(value, np.attr("datetime64"))) {
    return pybridge::str(py::module_::import("pandas").attr("Timestamp")(value));
  }
  return pybridge::str(value);
}

py::tuple get_limits_with_buffer(py::object min_value, py::object max_value) {
  const double lo = py::float_(min_value).cast<double>();
  const double hi = py::float_(max_value).cast<double>();
  const double buffer = kRangeBuffer * (hi - lo);
  return py::make_tuple(lo - buffer, hi + buffer);
}

// Percent text of a threshold without binary noise: 0.07 gives "7", not "7.000000000000001".
std::string percent_text(const py::object& decimal_value) {
  py::object normalized = decimal_value.attr("normalize")();
  return py::str(py::module_::import("builtins").attr("format")(normalized, "f"))
      .cast<std::string>();
}

py::tuple get_tail_thresholds(py::object tail_discard_threshold) {
  double t = py::float_(tail_discard_threshold).cast<double>();
  if (t == 0.0) t = 0.0;  // -0.0 would print as "-0%"
  // Above 0.1 a label could meet the quartile rows of the summary ("25%", "50%", "75%").
  if (!(t >= 0.0 && t <= kMaxTailThreshold)) {
    pybridge::raise(PyExc_ValueError, "tail_discard_threshold must lie between 0 and 0.1, got " +
                                          py::repr(py::float_(t)).cast<std::string>());
  }
  py::object Decimal = py::module_::import("decimal").attr("Decimal");
  py::object lower = Decimal(py::repr(py::float_(t))) * py::int_(100);
  py::object upper = Decimal(100) - lower;
  return py::make_tuple(percent_text(lower) + "%", percent_text(upper) + "%");
}

// The modifier (one number, or a map giving each column its own, 0.01 for columns it lacks) times
// the column's approximate distinct count, rounded up, and never below one bin.
py::int_ get_max_bins_for_column(py::object column_name, py::object approx_count_distinct,
                                 py::object max_ranges_modifier) {
  py::object modifier = max_ranges_modifier;
  py::object mapping_abc = py::module_::import("collections.abc").attr("Mapping");
  if (py::isinstance(max_ranges_modifier, mapping_abc)) {
    modifier = max_ranges_modifier.attr("get")(column_name, kDefaultRangesModifier);
  }
  // Host arithmetic keeps large integer counts exact; ceil refuses NaN and infinity itself.
  py::object bins = py::module_::import("math").attr("ceil")(
      modifier * py::object(approx_count_distinct[column_name]));
  if (bins < py::int_(1)) return py::int_(1);
  return py::int_(bins);
}

py::tuple check_user_override(py::object column_names, py::object constraint_kind,
                              py::object user_overrides) {
  return common::resolve_user_override(column_names, constraint_kind, user_overrides,
                                       common::PairEntryWins::kFirst);
}

}  // namespace

PYBRIDGE_MODULE(rule_toolkit, m) {
  m.def("get_constraint_id", &get_constraint_id, py::arg("constraint_name"), py::arg("columns"),
        "Text id of a constraint, distinct for every constraint name and column list.");
  m.def("get_primitive_value", &get_primitive_value, py::arg("value"),
        "A numpy scalar as the plain Python value; any other value unchanged.");
  m.def("get_processed_key", &get_processed_key, py::arg("value"),
        "The text that pandas' astype(str) gives a payload value equal to this category.");
  m.def("get_limits_with_buffer", &get_limits_with_buffer, py::arg("min"), py::arg("max"),
        "Lower and upper limit of a range widened by 5 % of its width on each side.");
  m.def("get_tail_thresholds", &get_tail_thresholds, py::arg("tail_discard_threshold"),
        "The two Spark summary percentile labels of the tails, lower first.");
  m.def("get_max_bins_for_column", &get_max_bins_for_column, py::arg("column_name"),
        py::arg("approx_count_distinct"), py::arg("max_ranges_modifier"),
        "The most buckets a column's range learning may use.");
  m.def("check_user_override", &check_user_override, py::arg("column_names"),
        py::arg("constraint_kind"), py::arg("user_overrides"),
        "(learn distribution constraint, learn range constraint) for a column or column pair; "
        "the first matching override decides.");
}

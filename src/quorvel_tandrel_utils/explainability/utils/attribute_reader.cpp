// Reads LIME's label of a weighted feature back into its parts: the feature's name and either the
// category (name=value), the range a discretised continuous value fell into (name <= b,
// a < name <= b, name > a), or nothing more for a continuous feature LIME kept whole.
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

using pybridge::global;

py::dict feature(const py::object& name, const py::object& entry) {
  py::dict out;
  out["feature_name"] = name;
  out["weight"] = entry[py::int_(1)];
  out["importance"] = py::len(entry) > 2 ? entry[py::int_(2)] : entry[py::int_(1)];
  return out;
}

py::object number(const py::object& text) {
  return text.is_none() ? py::object(py::none()) : pybridge::builtin("float")(text);
}

py::dict value_range(const py::object& lower, const py::object& upper) {
  py::dict out;
  out["min"] = number(lower);
  out["min_inclusive"] = false;
  out["max"] = number(upper);
  out["max_inclusive"] = true;
  return out;
}

py::dict get_feature_object(py::object weighted_feature, py::object is_categorical,
                            py::object discretize_continuous) {
  py::str label = pybridge::str(weighted_feature[py::int_(0)]);
  if (pybridge::truthy(is_categorical)) {
    py::list parts = label.attr("split")("=", 1);
    py::dict out = feature(parts[0].attr("strip")(), weighted_feature);
    out["feature_value"] =
        parts.size() > 1 ? py::object(parts[1].attr("strip")()) : py::object(py::none());
    return out;
  }
  if (pybridge::truthy(discretize_continuous)) {
    // LIME writes a bin as "a < name <= b", "name <= b" or "name > a".
    py::object match = global("BETWEEN").attr("match")(label);
    if (!match.is_none()) {
      py::dict out = feature(match.attr("group")(2), weighted_feature);
      out["feature_range"] = value_range(match.attr("group")(1), match.attr("group")(3));
      return out;
    }
    match = global("AT_MOST").attr("match")(label);
    if (!match.is_none()) {
      py::dict out = feature(match.attr("group")(1), weighted_feature);
      out["feature_range"] = value_range(py::none(), match.attr("group")(2));
      return out;
    }
    match = global("ABOVE").attr("match")(label);
    if (!match.is_none()) {
      py::dict out = feature(match.attr("group")(1), weighted_feature);
      py::dict range = value_range(match.attr("group")(2), py::none());
      range["max_inclusive"] = false;
      out["feature_range"] = range;
      return out;
    }
  }
  return feature(label.attr("strip")(), weighted_feature);
}

}  // namespace

PYBRIDGE_MODULE(attribute_reader, m) {
  py::object compile = py::module_::import("re").attr("compile");
  const char* number = R"(([-+]?(?:\d+\.?\d*(?:[eE][-+]?\d+)?|inf|nan)))";
  m.attr("BETWEEN") = compile(std::string("^") + number + " < (.+) <= " + number + "$");
  m.attr("AT_MOST") = compile(std::string("^(.+) <= ") + number + "$");
  m.attr("ABOVE") = compile(std::string("^(.+) > ") + number + "$");

  pybridge::ClassBuilder(m, "FeatureObjectParserUtil")
      .def_static("get_feature_object", &get_feature_object, py::arg("weighted_feature"),
                  py::arg("is_categorical"), py::arg("discretize_continuous"))
      .finish();
}

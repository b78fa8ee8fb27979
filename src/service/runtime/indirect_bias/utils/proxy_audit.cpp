// The protected-attribute utilities of the indirect bias analysis: value ranges and their texts,
// the fairness configuration (which attributes are protected, whether their stored correlation
// information is complete, carrying it over to a new configuration), the run-time checks, and the
// favourable and unfavourable outcome counts per value of a co-related attribute.
//
// Every operation is a class method that reaches the others through the class it was called on,
// so a subclass that replaces one changes every operation that uses it.
#include <cstddef>

#include "common/natural_breaks.hpp"
#include "pybridge/columns.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

// Reads and checks the indirect-bias parts of a fairness configuration and counts outcomes per
// co-related value. Each feature can hold 'majority' and 'minority' groups,
// 'correlated_attributes' records, and 'correlated_majority'/'correlated_minority' mappings from
// each group value to per-attribute value lists. The validators require these to line up, and
// process_indirect_bias relies on them to decide whether the analysis must run.
// compute_correlated_attr_distribution reads them back to count favourable and unfavourable labels
// among a group's rows. Numeric groups and values are [low, high] pairs with both ends included.
constexpr const char* kClassDoc =
    "Utility methods of the indirect bias analysis: protected attributes of a fairness "
    "configuration, validation of the stored correlation information, value ranges and outcome "
    "counts per co-related value.";

// Classes of a numeric column whose distinct values are listed by natural breaks.
constexpr int kDistinctClasses = 4;

using pybridge::at;
using pybridge::contains;
using pybridge::equals;
using pybridge::global;
using pybridge::truthy;

bool is_none(const py::handle& value) { return value.is_none(); }

// Only int64 and float64 count as numeric; a column of any other dtype is matched by equality
// instead of a range.
bool is_numeric(const py::object& dtype) {
  py::object np = global("np");
  return equals(dtype, np.attr("int64")) || equals(dtype, np.attr("float64"));
}

// `low <= column <= high`, both bounds included, the lower comparison first.
py::object between(const py::object& column, const py::object& low, const py::object& high) {
  // Elementwise and of the two masks: a row passes only if both comparisons hold.
  return pybridge::compare(column, low, Py_GE) & pybridge::compare(column, high, Py_LE);
}

py::object rows_where(const py::object& frame, const py::object& mask) {
  return frame.attr("loc")[mask];
}

// ---------------------------------------------------------------------------------------------
// Protected attribute configuration

py::list get_protected_attributes(py::object, py::object fairness_config, py::object subscription) {
  py::list result;
  py::object features = fairness_config["features"];
  py::object fields = subscription["entity"]["asset_properties"]["output_data_schema"]["fields"];
  // A feature is protected when its schema field has metadata whose modeling_role is 'meta-field';
  // a feature with no field of its name is left out.
  for (py::handle feature : features) {
    py::object name = feature["feature"];
    for (py::handle field : fields) {
      if (!equals(field["name"], name)) continue;
      // Only the first field of the name counts, whatever it holds.
      if (contains(field, py::str("metadata")) &&
          contains(field["metadata"], py::str("modeling_role")) &&
          equals(field["metadata"]["modeling_role"], py::str("meta-field"))) {
        result.append(name);
      }
      break;
    }
  }
  return result;
}

py::object get_feature_details(py::object, py::object attribute, py::object features) {
  for (py::handle entry : features) {
    // Returns the first match, so later entries with the same name are never seen.
    if (equals(entry["feature"], attribute)) return py::reinterpret_borrow<py::object>(entry);
  }
  return py::none();
}

bool is_protected_attr_config_modified(py::object cls, py::object existing_config,
                                       py::object new_config, py::object protected_attributes) {
  py::str key_protected("protected_attributes");
  // With no protected attributes, the stored list is removed from existing_config in place and the
  // configuration counts as unmodified.
  if (is_none(protected_attributes) || py::len(protected_attributes) == 0) {
    if (contains(existing_config, key_protected)) {
      if (PyObject_DelItem(existing_config.ptr(), key_protected.ptr()) != 0) {
        throw py::error_already_set();
      }
    }
    return false;
  }
  if (!contains(existing_config, key_protected)) return true;
  py::object stored = existing_config[key_protected];
  // The length check catches duplicates that the set comparison hides; e.g. ['a', 'a'] and ['a']
  // have equal sets but different lengths.
  if (py::len(stored) != py::len(protected_attributes)) return true;
  if (!equals(py::set(stored), py::set(protected_attributes))) return true;

  for (py::handle name : protected_attributes) {
    // Each protected attribute needs a feature entry with 'majority' and 'minority' in both
    // configurations, or the subscripting below raises.
    py::object existing_feature =
        cls.attr("get_feature_details")(name, existing_config["features"]);
    py::object new_feature = cls.attr("get_feature_details")(name, new_config["features"]);
    for (const char* groups : {"majority", "minority"}) {
      // A changed group list for any attribute is a modification; attributes checked before it
      // have already had their keys carried into new_config.
      if (pybridge::compare_true(new_feature[groups], existing_feature[groups], Py_NE)) {
        return true;
      }
    }
    // The stored correlation information (and any other key) reaches the new feature as the same
    // objects; keys that the new feature holds keep its own values.
    for (py::handle key : existing_feature) {
      if (!contains(new_feature, key)) new_feature[key] = existing_feature[key];
    }
  }
  return false;
}

bool process_indirect_bias(py::object cls, py::object fairness_config, py::object subscription) {
  py::object parameters = fairness_config["parameters"];
  py::str forced("process_indirect_bias");
  // The flag is compared as lowered text, so True, 'True' and 'true' all force the analysis.
  if (contains(parameters, forced) &&
      equals(pybridge::lower(pybridge::str(parameters[forced])), py::str("true"))) {
    return true;
  }
  // parameters is passed as the configuration, so the features are read from
  // parameters['features'].
  py::object protected_attributes = cls.attr("get_protected_attributes")(parameters, subscription);
  if (is_none(protected_attributes) || py::len(protected_attributes) == 0) return false;
  // The found list and the is_protected_attribute flags are written into the configuration in
  // place.
  parameters["protected_attributes"] = protected_attributes;
  for (py::handle name : protected_attributes) {
    py::object feature = cls.attr("get_feature_details")(name, parameters["features"]);
    feature["is_protected_attribute"] = py::bool_(true);
    // Returns at the first attribute with incomplete stored information, so later features stay
    // unflagged; the run is skipped only when every attribute's information is complete.
    if (!truthy(cls.attr("does_correlation_information_exist")(feature))) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Validation of stored correlation information

bool does_correlation_information_exist(py::object cls, py::object attribute_details) {
  // get gives None for a missing key, which the validation rejects.
  py::object correlated_attributes = attribute_details.attr("get")("correlated_attributes");
  if (!truthy(cls.attr("validate_correlated_attributes")(correlated_attributes))) return false;
  // An empty list of co-related attributes counts as complete, since there are no mappings to
  // check.
  if (py::len(correlated_attributes) == 0) return true;
  for (const auto& [mappings, groups] :
       {std::pair<const char*, const char*>{"correlated_majority", "majority"},
        {"correlated_minority", "minority"}}) {
    py::object get = attribute_details.attr("get");
    py::object correlated_maj_min = get(mappings);
    py::object maj_min = get(groups);
    // Both the majority and the minority mapping must validate against their own group lists.
    if (!truthy(cls.attr("validate_maj_min_mapping")(correlated_maj_min, maj_min,
                                                     correlated_attributes))) {
      return false;
    }
  }
  return true;
}

bool validate_correlated_attributes(py::object, py::object correlated_attributes) {
  if (is_none(correlated_attributes)) return false;
  for (py::handle record : correlated_attributes) {
    // Only a plain dictionary counts as a record.
    if (!PyDict_CheckExact(record.ptr())) return false;
    // A record whose correlation_value is missing or None fails the whole list; an empty list
    // passes.
    if (is_none(record.attr("get")("correlation_value"))) return false;
  }
  return true;
}

bool validate_maj_min_mapping(py::object cls, py::object correlated_maj_min, py::object maj_min,
                              py::object correlated_attributes) {
  if (is_none(correlated_maj_min)) return false;
  // One mapping per group: the mapping list must be as long as the group list.
  if (py::len(correlated_maj_min) != py::len(maj_min)) return false;
  for (py::handle group : maj_min) {
    py::object correlations =
        cls.attr("get_correlations_for_maj_min_group")(correlated_maj_min, group);
    if (is_none(correlations)) return false;
    const std::size_t expected = py::len(correlated_attributes);
    // Each group's correlations must have exactly one entry per co-related attribute, and every
    // co-related attribute's feature must occur among them.
    if (py::len(correlations) != expected) return false;
    std::size_t found = 0;
    for (py::handle record : correlated_attributes) {
      for (py::handle entry : correlations) {
        // Stops at the first entry with the same feature, so each record is counted at most once.
        if (equals(record.attr("get")("feature"), entry.attr("get")("feature"))) {
          ++found;
          break;
        }
      }
    }
    if (found != expected) return false;
  }
  return true;
}

py::object get_correlations_for_maj_min_group(py::object, py::object correlated_maj_min,
                                              py::object maj_min_group) {
  if (is_none(correlated_maj_min)) return py::none();
  for (py::handle mapping : correlated_maj_min) {
    // The first mapping whose feature_value equals the group wins; otherwise, or for a None input,
    // the result is None.
    if (equals(maj_min_group, mapping.attr("get")("feature_value"))) {
      return mapping.attr("get")("correlations");
    }
  }
  return py::none();
}

// ---------------------------------------------------------------------------------------------
// Numeric ranges and values

py::str get_formatted_range(py::object, py::object range) {
  // E.g. [10, 20] becomes '10-20' and [1.5, 2.75] becomes '1.5-2.75'.
  return pybridge::format("{0}-{1}", pybridge::str(at(range, 0)), pybridge::str(at(range, 1)));
}

py::list get_numerical_range(py::object cls, py::object range_str) {
  // Splits on '-' and reads the first two pieces, so '10-20' gives [10, 20] and '1.5 - 2' gives
  // [1.5, 2].
  py::object pieces = pybridge::str(range_str).attr("split")("-");
  py::object start = cls.attr("get_numeric_value")(at(pieces, 0).attr("strip")());
  py::object end = cls.attr("get_numeric_value")(at(pieces, 1).attr("strip")());
  py::list range;
  range.append(start);
  range.append(end);
  return range;
}

py::object get_numeric_value(py::object, py::object value) {
  py::object number = pybridge::builtin("float")(value);
  // A whole float comes back as an int: '3.0' gives 3, while '2.5' stays 2.5.
  if (truthy(number.attr("is_integer")())) return pybridge::builtin("int")(number);
  return number;
}

py::object get_num_of_zeros_after_decimal(py::object, py::object value) {
  py::object magnitude = pybridge::builtin("abs")(value);
  // Fraction part of the magnitude; e.g. abs(-3.004) % 1 is about 0.004.
  py::object fraction =
      py::reinterpret_steal<py::object>(PyNumber_Remainder(magnitude.ptr(), py::int_(1).ptr()));
  if (!fraction) throw py::error_already_set();
  if (equals(fraction, py::int_(0))) return py::int_(0);
  py::object np = global("np");
  // floor(abs(log10(fraction))) counts the zeros right after the decimal point: 0.004 has log10
  // about -2.4, giving 2, and 0.5 gives 0.
  return pybridge::builtin("int")(np.attr("floor")(np.attr("abs")(np.attr("log10")(fraction))));
}

// ---------------------------------------------------------------------------------------------
// Run-time checks and distinct values

bool is_protected_attribute(py::object, py::object fairness_configuration,
                            py::object fairness_attribute) {
  if (!contains(fairness_configuration["parameters"], py::str("protected_attributes"))) {
    return false;
  }
  // False when no protected list has been stored in the parameters.
  return contains(fairness_configuration["parameters"]["protected_attributes"], fairness_attribute);
}

bool co_related_attributes_exist(py::object cls, py::object fairness_configuration,
                                 py::object fairness_attribute, py::object feature_details) {
  // A falsy feature_details, such as None or an empty dict, is looked up from the configuration.
  if (!truthy(feature_details)) {
    feature_details = cls.attr("get_feature_details")(
        fairness_attribute, fairness_configuration["parameters"]["features"]);
  }
  py::str key("correlated_attributes");
  // True only for a found feature with a non-empty correlated_attributes list.
  return !is_none(feature_details) && contains(feature_details, key) &&
         py::len(feature_details[key]) > 0;
}

bool skip_perturbation(py::object cls, py::object fairness_configuration,
                       py::object fairness_attribute, py::object feature_details) {
  // An attribute that is not protected is never skipped.
  if (!truthy(cls.attr("is_protected_attribute")(fairness_configuration, fairness_attribute))) {
    return false;
  }
  // A protected attribute is skipped exactly when it has no co-related attributes.
  return !truthy(cls.attr("co_related_attributes_exist")(
      fairness_configuration, fairness_attribute, py::arg("feature_details") = feature_details));
}

// The natural-break classes of a 64-bit numeric column as value ranges, each once.
py::list distinct_classes(const py::object& cls, const py::object& column, bool is_integer) {
  // Uses four natural-break classes. Rounding to two decimals can make two float ranges equal, and
  // the later one is then dropped.
  py::list breaks = common::natural_breaks(column, py::int_(kDistinctClasses));
  py::list ranges;
  const auto step = is_integer ? common::BinStep::kWhole : common::BinStep::kDecimal;
  py::object round = pybridge::builtin("round");
  py::object to_float = pybridge::builtin("float");
  py::object to_int = pybridge::builtin("int");
  for (const common::Bin& bin :
       common::bins_between(breaks, step, cls.attr("get_num_of_zeros_after_decimal"))) {
    py::list range;
    if (is_integer) {
      range.append(to_int(bin.low));
      range.append(to_int(bin.high));
    } else {
      range.append(round(to_float(bin.low), 2));
      range.append(round(to_float(bin.high), 2));
    }
    if (!contains(ranges, range)) ranges.append(range);
  }
  return ranges;
}

py::list get_distinct_attribute_values(py::object cls, py::object df, py::object attribute) {
  py::object column = pybridge::extension_as_numpy(df[attribute]);
  py::object dtype = column.attr("dtype");
  py::object np = global("np");
  const bool is_integer = equals(dtype, np.attr("int64"));
  const bool is_float = !is_integer && equals(dtype, np.attr("float64"));
  py::object values;
  // Natural breaks are used only for an int64 or float64 column of more than four rows; with fewer
  // rows each distinct value is listed.
  if ((is_integer || is_float) && py::len(df) > static_cast<std::size_t>(kDistinctClasses)) {
    values = distinct_classes(cls, column, is_integer);
  } else if (equals(dtype, np.attr("bool_"))) {
    // As host booleans, as a boolean column's group mappings and outcome counts hold them.
    values = column.attr("unique")().attr("tolist")();
  } else {
    // Any other dtype lists its distinct values in order of appearance, missing ones included.
    values = column.attr("unique")();
  }
  py::list result;
  for (py::handle value : values) {
    py::dict item;
    item["feature_value"] = value;
    result.append(item);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Outcome counts per co-related value

// The group value as the protected attribute's column holds it.
py::object normalised_group(const py::object& dtype, py::object maj_min) {
  // Group values from the configuration may be text, so an object column is compared with
  // str(maj_min).
  if (equals(dtype, py::str("object"))) return pybridge::str(maj_min);
  if (equals(dtype, py::str("bool"))) {
    // 'True' and 'False' text becomes the booleans a bool column holds; any other value passes
    // unchanged.
    if (equals(maj_min, py::str("True"))) return py::bool_(true);
    if (equals(maj_min, py::str("False"))) return py::bool_(false);
    return maj_min;
  }
  // Other text is parsed as a Python literal, e.g. '[18, 30]' becomes the list [18, 30] that the
  // range mask reads.
  if (PyUnicode_CheckExact(maj_min.ptr())) return global("ast").attr("literal_eval")(maj_min);
  return maj_min;
}

py::object get_attr_value_disribution(py::object, py::object df, py::object attr_value,
                                      py::object label, py::object label_column,
                                      py::object is_favourable, py::object total_rows_percent) {
  py::object labels = df[label_column];
  // Only an exact list label is read as an inclusive range; any other label, a tuple included, is
  // matched by equality.
  py::object mask = PyList_CheckExact(label.ptr()) ? between(labels, at(label, 0), at(label, 1))
                                                   : pybridge::compare(labels, label, Py_EQ);
  const std::size_t count = py::len(rows_where(df, mask));
  // A label with no rows gives None, which the caller drops.
  if (count == 0) return py::none();
  py::dict record;
  record["correlated_feature_value"] = attr_value;
  record["count"] = py::int_(count);
  record["label"] = label;
  record["total_rows_percent"] = total_rows_percent;
  record["is_favourable"] = is_favourable;
  return std::move(record);
}

// The share of the group's rows that hold a value, as the percentage the records carry.
py::object rows_percent(std::size_t value_rows, std::size_t group_rows) {
  py::object share = py::float_(static_cast<double>(value_rows) / static_cast<double>(group_rows));
  // Rounded to two decimals before scaling: 1 of 4 rows gives 0.25, hence 25.0.
  return py::int_(100) * pybridge::builtin("round")(share, 2);
}

py::dict compute_correlated_attr_distribution(py::object cls, py::object data,
                                              py::object fairness_configuration, py::object inputs,
                                              py::object fairness_attribute, py::object maj_min,
                                              py::object is_majority) {
  // Groups, values and labels are matched by dtype: a column of an extension dtype that the
  // distribution reads is read as its numpy equivalent (the co-related ones once the group is cut).
  // The three keys of `inputs` are read before the data is looked at.
  py::object label_column = inputs["class_label"];
  py::object favourable = inputs["favourable_class"];
  py::object unfavourable = inputs["unfavourable_class"];
  // Only the protected attribute and label columns are converted here, and the group value is
  // normalised by the converted dtype.
  data = pybridge::numpy_equivalent_frame(data, py::make_tuple(fairness_attribute, label_column),
                                          pybridge::Reading::kExtensionColumns);

  py::object protected_column = data[fairness_attribute];
  py::object group_value = normalised_group(protected_column.attr("dtype"), maj_min);
  // An int64 or float64 protected attribute needs a [low, high] group value; any other dtype
  // matches it by equality.
  py::object mask = is_numeric(protected_column.attr("dtype"))
                        ? between(protected_column, at(group_value, 0), at(group_value, 1))
                        : pybridge::compare(protected_column, group_value, Py_EQ);
  py::object group = rows_where(data, mask);
  const std::size_t group_rows = py::len(group);
  py::dict result;
  // A group without rows gives an empty result, not empty per-attribute lists.
  if (group_rows == 0) return result;

  py::object feature = cls.attr("get_feature_details")(
      fairness_attribute, fairness_configuration["parameters"]["features"]);
  // is_majority picks which stored mapping is read; a missing feature or mapping gives an empty
  // result.
  py::str key(truthy(is_majority) ? "correlated_majority" : "correlated_minority");
  if (is_none(feature) || !contains(feature, key)) return result;
  py::object correlations =
      cls.attr("get_correlations_for_maj_min_group")(feature[key], group_value);
  // A group that has no stored mapping has nothing to count.
  if (is_none(correlations)) return result;
  py::list attributes;
  for (py::handle mapping : correlations) attributes.append(mapping.attr("get")("feature"));
  // The co-related columns are converted on the group's rows only.
  group =
      pybridge::numpy_equivalent_frame(group, attributes, pybridge::Reading::kExtensionColumns);

  for (py::handle mapping : correlations) {
    py::list records;
    py::object attribute = mapping.attr("get")("feature");
    py::object values = mapping.attr("get")("values");
    // A mapping without stored values falls back to the group's own distinct values, so ranges are
    // found from the group's rows alone.
    if (is_none(values) || py::len(values) == 0) {
      values = cls.attr("get_distinct_attribute_values")(group, attribute);
    }
    for (py::handle item : values) {
      py::object value = item.attr("get")("feature_value");
      py::object column = group[attribute];
      // A numeric column with a list value is matched as an inclusive range; anything else by
      // equality.
      py::object value_mask = is_numeric(column.attr("dtype")) && PyList_CheckExact(value.ptr())
                                  ? between(column, at(value, 0), at(value, 1))
                                  : pybridge::compare(column, value, Py_EQ);
      py::object value_rows = rows_where(group, value_mask);
      const std::size_t count = py::len(value_rows);
      // Values without rows in the group are left out; the percent is over all the group's rows.
      if (count == 0) continue;
      py::object percent = rows_percent(count, group_rows);
      // Favourable labels are recorded before unfavourable ones, each counted on the value's rows
      // through get_attr_value_disribution.
      for (const auto& [labels, flag] :
           {std::pair<py::object, bool>{favourable, true}, {unfavourable, false}}) {
        for (py::handle label : labels) {
          py::object record = cls.attr("get_attr_value_disribution")(
              value_rows, value, label, label_column, py::bool_(flag), percent);
          if (!is_none(record)) records.append(record);
        }
      }
    }
    // Every mapped attribute gets an entry, an empty list when no value has labelled rows.
    result[attribute] = records;
  }
  return result;
}

}  // namespace

PYBRIDGE_MODULE(proxy_audit, m) {
  // ast serves normalised_group's literal parsing and np the dtype checks, both read through
  // global().
  m.attr("ast") = py::module_::import("ast");
  common::bind_jenkspy(m);
  m.attr("np") = py::module_::import("numpy");

  const auto cls = py::arg("cls");
  pybridge::ClassBuilder(m, "IndirectBiasUtil")
      .attr("__doc__", py::str(kClassDoc))
      .def_classmethod("get_protected_attributes", &get_protected_attributes, cls,
                       py::arg("fairness_config"), py::arg("subscription"))
      .def_classmethod("get_feature_details", &get_feature_details, cls, py::arg("attribute"),
                       py::arg("features"))
      .def_classmethod("is_protected_attr_config_modified", &is_protected_attr_config_modified, cls,
                       py::arg("existing_config"), py::arg("new_config"),
                       py::arg("protected_attributes"))
      .def_classmethod("get_formatted_range", &get_formatted_range, cls, py::arg("range"))
      .def_classmethod("is_protected_attribute", &is_protected_attribute, cls,
                       py::arg("fairness_configuration"), py::arg("fairness_attribute"))
      .def_classmethod("co_related_attributes_exist", &co_related_attributes_exist, cls,
                       py::arg("fairness_configuration"), py::arg("fairness_attribute"),
                       py::arg("feature_details") = py::none())
      .def_classmethod("skip_perturbation", &skip_perturbation, cls,
                       py::arg("fairness_configuration"), py::arg("fairness_attribute"),
                       py::arg("feature_details") = py::none())
      .def_classmethod(
          "compute_correlated_attr_distribution", &compute_correlated_attr_distribution, cls,
          py::arg("data"), py::arg("fairness_configuration"), py::arg("inputs"),
          py::arg("fairness_attribute"), py::arg("maj_min"), py::arg("is_majority") = false)
      .def_classmethod("get_attr_value_disribution", &get_attr_value_disribution, cls,
                       py::arg("df"), py::arg("attr_value"), py::arg("label"),
                       py::arg("label_column"), py::arg("is_favourable"),
                       py::arg("total_rows_percent"))
      .def_classmethod("get_numerical_range", &get_numerical_range, cls, py::arg("range_str"))
      .def_classmethod("get_numeric_value", &get_numeric_value, cls, py::arg("value"))
      .def_classmethod("process_indirect_bias", &process_indirect_bias, cls,
                       py::arg("fairness_config"), py::arg("subscription"))
      .def_classmethod("does_correlation_information_exist", &does_correlation_information_exist,
                       cls, py::arg("attribute_details"))
      .def_classmethod("validate_correlated_attributes", &validate_correlated_attributes, cls,
                       py::arg("correlated_attributes"))
      .def_classmethod("validate_maj_min_mapping", &validate_maj_min_mapping, cls,
                       py::arg("correlated_maj_min"), py::arg("maj_min"),
                       py::arg("correlated_attributes"))
      .def_classmethod("get_correlations_for_maj_min_group", &get_correlations_for_maj_min_group,
                       cls, py::arg("correlated_maj_min"), py::arg("maj_min_group"))
      .def_classmethod("get_distinct_attribute_values", &get_distinct_attribute_values, cls,
                       py::arg("df"), py::arg("attribute"))
      .def_classmethod("get_num_of_zeros_after_decimal", &get_num_of_zeros_after_decimal, cls,
                       py::arg("value"))
      .finish();
}

// Describes each majority and minority group of a protected attribute by how its rows spread over
// the values of the co-related attributes: the shares of the most frequent values of a categorical
// attribute, and the shares of the natural-break bins of a numeric one.
#include <cstddef>

#include "common/modules.hpp"
#include "common/natural_breaks.hpp"
#include "pybridge/columns.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

// The two get_indirect_majority_minority methods cut the data to each group's rows, by equality or
// by an inclusive [low, high] range. get_mapping_for_co_related_attributes then describes every
// co-related attribute within those rows. An int64 or float64 column is described by
// get_bins_mapping, which finds natural-break bins and counts each bin's share of rows; any other
// column is described by its ten most frequent values and their shares. Every value record holds
// 'feature_value' and 'relative_weight', and the methods call each other through the class.
constexpr const char* kClassDoc =
    "Utility methods that compute the indirect majority and minority of the co-related attributes "
    "from the majority and minority of a protected attribute";

// The most frequent values by which a categorical attribute is described.
constexpr std::size_t kMostValues = 10;

using pybridge::at;
using pybridge::global;

// Converts to a float before rounding, so numpy scalars and ints round alike.
py::object round_to(const py::object& value, int digits) {
  return pybridge::builtin("round")(pybridge::builtin("float")(value), digits);
}

bool is_int64(const py::object& column) {
  return pybridge::equals(column.attr("dtype"), global("np").attr("int64"));
}

bool is_float64(const py::object& column) {
  return pybridge::equals(column.attr("dtype"), global("np").attr("float64"));
}

// The bins of a numeric column between its natural breaks, each once.
py::list numeric_bins(const py::object& column, const py::object& bins_count,
                      common::BinStep step) {
  py::list breaks = common::natural_breaks(column, bins_count);
  // Looked up through the IndirectBiasUtil class bound from the proxy audit module, so the decimal
  // step between bins follows that class's method.
  py::object zeros = global("IndirectBiasUtil").attr("get_num_of_zeros_after_decimal");
  py::list bins;
  for (const common::Bin& bin : common::bins_between(breaks, step, zeros)) {
    py::list pair;
    pair.append(bin.low);
    pair.append(bin.high);
    // A pair is added only if an equal pair is not yet listed, so repeated breaks give a single
    // bin.
    if (!pybridge::contains(bins, pair)) bins.append(pair);
  }
  return bins;
}

// ---------------------------------------------------------------------------------------------
// Group projection

py::dict get_correlated_maj_min(py::object, py::object maj_min_value, py::object correlations) {
  // One record per group: the group value as given and the per-attribute mappings of its rows.
  py::dict mapping;
  mapping["feature_value"] = maj_min_value;
  mapping["correlations"] = correlations;
  return mapping;
}

template <typename Mask>
py::tuple project(const py::object& cls, const py::object& dataset,
                  const py::object& protected_attribute, const py::object& co_related_attributes,
                  const py::object& majority, const py::object& minority, Mask mask_of) {
  py::list head;
  head.append(protected_attribute);
  // List concatenation puts the protected attribute first; co_related_attributes must be a list,
  // since a list plus a tuple raises TypeError.
  py::object columns =
      py::reinterpret_steal<py::object>(PyNumber_Add(head.ptr(), co_related_attributes.ptr()));
  if (!columns) throw py::error_already_set();
  // Groups and value shares go by dtype: a column of an extension dtype is read once, here, as its
  // numpy equivalent, so that it is masked and binned as that would be.
  py::object projected = pybridge::numpy_equivalent_frame(dataset[columns], py::none(),
                                                          pybridge::Reading::kExtensionColumns);
  // Masks compare group values with the converted column, so they match numpy-equivalent values.
  py::object values = projected[protected_attribute];
  py::list sides[2];
  const py::object* groups[2] = {&majority, &minority};
  // Majority groups fill sides[0] and minority groups sides[1], each in the order given, and the
  // returned tuple keeps that order.
  for (int side = 0; side < 2; ++side) {
    for (py::handle entry : *groups[side]) {
      // One mask per group, made once and shared by all co-related attributes.
      py::object rows = projected.attr("loc")[mask_of(values, entry)];
      py::object correlations =
          cls.attr("get_mapping_for_co_related_attributes")(rows, co_related_attributes);
      sides[side].append(cls.attr("get_correlated_maj_min")(entry, correlations));
    }
  }
  return py::make_tuple(sides[0], sides[1]);
}

py::tuple get_indirect_majority_minority_for_categorical_attr(py::object cls, py::object dataset,
                                                              py::object protected_attribute,
                                                              py::object co_related_attributes,
                                                              py::object majority,
                                                              py::object minority) {
  return project(cls, dataset, protected_attribute, co_related_attributes, majority, minority,
                 [](const py::object& values, py::handle entry) {
                   // Each categorical group is one value matched by equality, so a NaN group value
                   // selects no rows.
                   return pybridge::compare(values, entry, Py_EQ);
                 });
}

py::tuple get_indirect_majority_minority_for_numerical_attr(py::object cls, py::object dataset,
                                                            py::object protected_attribute,
                                                            py::object co_related_attributes,
                                                            py::object majority,
                                                            py::object minority) {
  return project(cls, dataset, protected_attribute, co_related_attributes, majority, minority,
                 [](const py::object& values, py::handle entry) {
                   // Each numeric group is a [low, high] pair with both ends included; e.g. [18,
                   // 30] keeps the rows holding 18 and 30.
                   py::object above = pybridge::compare(values, at(entry, 0), Py_GE);
                   return above & pybridge::compare(values, at(entry, 1), Py_LE);
                 });
}

// ---------------------------------------------------------------------------------------------
// Value shares

py::list categorical_shares(const py::object& cls, const py::object& dataset,
                            const py::handle& attribute) {
  // value_counts leaves missing values out but the divisor counts every row, so shares can sum
  // below 1; e.g. 10 rows with 6 'a', 2 'b' and 2 missing give 0.6 and 0.2.
  py::object shares = dataset[attribute].attr("value_counts")() / py::int_(py::len(dataset));
  py::object by_share = py::module_::import("operator").attr("itemgetter")(1);
  py::list ordered =
      pybridge::builtin("sorted")(shares.attr("to_dict")().attr("items")(),
                                  py::arg("key") = by_share, py::arg("reverse") = true);
  py::dict kept;
  std::size_t taken = 0;
  for (py::handle entry : ordered) {
    // The ten most frequent values are taken first; a share that rounds to 0 is dropped
    // afterwards, so fewer than ten can remain.
    if (taken++ == kMostValues) break;
    auto [value, share] = pybridge::unpack_two(entry);
    py::object rounded = round_to(share, 4);
    if (pybridge::compare_true(rounded, py::int_(0), Py_GT)) kept[value] = rounded;
  }
  return cls.attr("get_formatted_correlation_values")(kept);
}

py::list get_mapping_for_co_related_attributes(py::object cls, py::object dataset,
                                               py::object co_related_attributes,
                                               py::object numerical_bins_map) {
  py::list result;
  // Natural breaks cost O(k n^2): an attribute named twice is binned once per group.
  py::dict binned;
  // Iterated once: the attributes name both the columns read as their numpy equivalent (numeric
  // or categorical by that dtype) and the mappings in order.
  py::list attributes(co_related_attributes);
  // Only the listed attribute columns are converted; the others stay as they are.
  dataset =
      pybridge::numpy_equivalent_frame(dataset, attributes, pybridge::Reading::kExtensionColumns);
  for (py::handle attribute : attributes) {
    py::list values;
    // An empty group gives an empty value list for each attribute without binning or counting.
    if (py::len(dataset) > 0) {
      py::object column = dataset[attribute];
      // Numeric means int64 or float64 after conversion; bool and every other dtype are described
      // as categorical shares.
      if (is_int64(column) || is_float64(column)) {
        // A label that selects one column is hashable.
        if (pybridge::contains(binned, attribute)) {
          // The cached list is deep-copied, so changing one attribute's values later does not
          // change its repeat's.
          values = py::module_::import("copy").attr("deepcopy")(binned[attribute]);
        } else {
          py::object bins = py::none();
          if (!numerical_bins_map.is_none() && pybridge::contains(numerical_bins_map, attribute)) {
            bins = numerical_bins_map[attribute];
          }
          values = cls.attr("get_bins_mapping")(dataset, attribute, py::arg("bins") = bins);
          binned[attribute] = values;
        }
      } else {
        values = categorical_shares(cls, dataset, attribute);
      }
    }
    py::dict mapping;
    mapping["feature"] = attribute;
    mapping["values"] = values;
    // Records follow the attributes' order, repeats included.
    result.append(mapping);
  }
  return result;
}

py::list get_bins_mapping(py::object, py::object dataset, py::object attribute, py::object,
                          py::object bins_count) {
  py::list result;
  const std::size_t rows = py::len(dataset);
  // Fewer rows than bins gives no bins; e.g. three rows with the default bins_count of 4 return an
  // empty list.
  if (pybridge::compare_true(py::int_(rows), bins_count, Py_LT)) return result;
  py::object column = pybridge::extension_as_numpy(dataset[attribute]);
  const bool is_float = is_float64(column);
  const bool is_integer = is_int64(column);
  // Integer columns step between bins by whole numbers, float columns by a decimal step.
  py::list bins = numeric_bins(column, bins_count,
                               is_float ? common::BinStep::kDecimal : common::BinStep::kWhole);
  if (bins.size() == 0) return result;

  // Every bin is counted by two binary searches in one sorted copy of the column; numpy compares
  // the bounds with the values as the column's own comparisons do, and missing values sort last.
  py::object np = global("np");
  py::object sorted = np.attr("sort")(column.attr("to_numpy")());
  for (py::handle bin : bins) {
    py::object low = at(bin, 0);
    py::object high = at(bin, 1);
    // Counts the values in [low, high], both ends included: the left search finds the first value
    // >= low, the right search the first value > high. E.g. sorted 1, 2, 2, 5, 9 with bin [2, 5]
    // gives 1 and 4, so a count of 3 and a share of 3/5 = 0.6.
    py::object first = np.attr("searchsorted")(sorted, low, py::arg("side") = "left");
    py::object last = np.attr("searchsorted")(sorted, high, py::arg("side") = "right");
    const auto count = py::int_(last - first).cast<long long>();
    // The divisor counts all rows, missing ones too; missing values sort after any finite high and
    // are never counted.
    py::object share = pybridge::builtin("round")(
        py::float_(static_cast<double>(count) / static_cast<double>(rows)), 4);
    // A bin whose share rounds to 0 is left out.
    if (!pybridge::compare_true(share, py::int_(0), Py_GT)) continue;
    py::list feature_value;
    // Integer bounds are returned as Python ints and float bounds rounded to two decimals; the
    // counting above used the unrounded bounds.
    if (is_integer) {
      feature_value.append(pybridge::builtin("int")(low));
      feature_value.append(pybridge::builtin("int")(high));
    } else {
      feature_value.append(round_to(low, 2));
      feature_value.append(round_to(high, 2));
    }
    py::dict value_share;
    value_share["feature_value"] = feature_value;
    value_share["relative_weight"] = share;
    result.append(value_share);
  }
  return result;
}

// Finds bins per numeric attribute without counting rows, and gives no entry to attributes of
// other dtypes. Its default of 10 bins differs from the default of 4 in get_bins_mapping.
py::dict get_numerical_bins(py::object, py::object dataset, py::object co_related_attributes,
                            py::object bins_count) {
  py::dict bin_map;
  for (py::handle attribute : co_related_attributes) {
    py::object column = pybridge::extension_as_numpy(dataset[attribute]);
    if (is_int64(column)) {
      bin_map[attribute] = numeric_bins(column, bins_count, common::BinStep::kWhole);
    } else if (is_float64(column)) {
      bin_map[attribute] = numeric_bins(column, bins_count, common::BinStep::kDecimal);
    }
  }
  return bin_map;
}

// Keeps the mapping's order.
py::list get_formatted_correlation_values(py::object, py::object correlation_values) {
  py::list result;
  for (py::handle entry : correlation_values.attr("items")()) {
    auto [value, share] = pybridge::unpack_two(entry);
    py::dict value_share;
    value_share["feature_value"] = value;
    value_share["relative_weight"] = share;
    result.append(value_share);
  }
  return result;
}

}  // namespace

PYBRIDGE_MODULE(group_projection, m) {
  common::bind_jenkspy(m);
  m.attr("np") = py::module_::import("numpy");
  // Bound here so that numeric_bins can reach get_num_of_zeros_after_decimal through global().
  pybridge::bind_from(m, indirect_bias::kProxyAudit, "IndirectBiasUtil");

  const auto cls = py::arg("cls");
  pybridge::ClassBuilder(m, "MappingUtil")
      .attr("__doc__", py::str(kClassDoc))
      .def_classmethod("get_indirect_majority_minority_for_categorical_attr",
                       &get_indirect_majority_minority_for_categorical_attr, cls,
                       py::arg("dataset"), py::arg("protected_attribute"),
                       py::arg("co_related_attributes"), py::arg("majority"), py::arg("minority"))
      .def_classmethod("get_mapping_for_co_related_attributes",
                       &get_mapping_for_co_related_attributes, cls, py::arg("dataset"),
                       py::arg("co_related_attributes"), py::arg("numerical_bins_map") = py::none())
      .def_classmethod("get_bins_mapping", &get_bins_mapping, cls, py::arg("dataset"),
                       py::arg("attribute"), py::arg("bins") = py::none(),
                       py::arg("bins_count") = 4)
      .def_classmethod("get_indirect_majority_minority_for_numerical_attr",
                       &get_indirect_majority_minority_for_numerical_attr, cls, py::arg("dataset"),
                       py::arg("protected_attribute"), py::arg("co_related_attributes"),
                       py::arg("majority"), py::arg("minority"))
      .def_classmethod("get_numerical_bins", &get_numerical_bins, cls, py::arg("dataset"),
                       py::arg("co_related_attributes"), py::arg("bins_count") = 10)
      .def_classmethod("get_formatted_correlation_values", &get_formatted_correlation_values, cls,
                       py::arg("correlation_values"))
      .def_classmethod("get_correlated_maj_min", &get_correlated_maj_min, cls,
                       py::arg("maj_min_value"), py::arg("correlations"))
      .finish();
}

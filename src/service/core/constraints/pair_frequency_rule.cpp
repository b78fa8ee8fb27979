// The categorical-categorical distribution constraint of the service path.
//
// If two categorical columns were independent, a pair of a source value with n_s training rows
// and a target value with n_t rows would hold about n_s x n_t / N of the N rows. The constraint
// takes a tenth of that as the pair's expected joint count and remembers, per source value, the
// target values whose pair the training data holds fewer times than expected, among the pairs
// whose expected count lies strictly between 2 and 2 % of the rows. A payload row holding such a
// pair violates it.
#include <cmath>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/constraint_record.hpp"
#include "common/modules.hpp"
#include "common/payload_checks.hpp"
#include "kvcore/pairs.hpp"
#include "pybridge/columns.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

// The message code `check` hands to `get_violation_info` when at least one payload row holds a
// rare pair.
constexpr const char* kCode = "KVXDD9001E";
constexpr const char* kClassDoc =
    "Class responsible to generate categorical - categorical constraint";
// Published as the module global `CATEGORY_PROPORTION_THRESHOLD`, and both
// `get_expected_joint_counts` and `learn_constraints` read that global rather than this constant.
// For example, 0.1 with n_s=50, n_t=40 and N=1000 gives 50*40/1000*0.1 = 0.2.
constexpr double kCategoryProportionThreshold = 0.1;
// Expected joint counts strictly between these are judged; the upper one is this share of the rows.
constexpr long kLowerThreshold = 2;
// `learn_constraints` takes trunc(0.02*N) as the upper bound. N=1000 gives 20, while N=120 gives
// trunc(2.4)=2, so no expected count can lie strictly between 2 and 2 and nothing is learnt.
constexpr double kUpperShare = 0.02;

using pybridge::global;

// Sets the base identity first and then the empty learnt fields. `rare_combinations` starts as an
// `OrderedDict`, which `check` iterates as no entries, so an unlearnt constraint reports nothing.
// `learn_constraints` replaces it with a list, and `from_json` replaces it with the stored value.
void init(py::object cls, py::object self) {
  pybridge::super_(cls, self).attr("__init__")(
      global("ConstraintName").attr("CAT_CAT_DISTRIBUTION_CONSTRAINT"),
      global("ConstraintKind").attr("TWO_COLUMN"));
  self.attr("src_col_name") = py::none();
  self.attr("trgt_col_name") = py::none();
  self.attr("rare_combinations") = global("OrderedDict")();
}

// ---------------------------------------------------------------------------------------------
// Expected joint counts

void check_dictionary(py::handle value, const char* name) {
  pybridge::check_exact_type(value, &PyDict_Type, name);
}

// Maps each category to count/totals_rows using Python division: 50 rows of 1000 give 0.05. An
// empty dictionary returns empty without dividing. A zero total with any category raises
// `ZeroDivisionError`.
py::dict get_support(py::object /*self*/, py::object category_counts, py::object totals_rows) {
  check_dictionary(category_counts, "category_counts");
  py::dict support;
  for (py::handle item : category_counts.attr("items")()) {
    auto [value, count] = pybridge::unpack_two(item);
    support[value] = count / totals_rows;
  }
  return support;
}

// Nested dictionary, source value then target value, holding the product of the two supports. For
// example, 0.05*0.04 = 0.002. The order follows the iteration order of the two inputs.
py::dict get_lift(py::object /*self*/, py::object src_col_support, py::object trgt_col_support) {
  check_dictionary(src_col_support, "src_col_support");
  check_dictionary(trgt_col_support, "trgt_col_support");
  py::dict lift;
  for (py::handle source : src_col_support.attr("items")()) {
    auto [source_value, source_support] = pybridge::unpack_two(source);
    py::dict row;
    for (py::handle target : trgt_col_support.attr("items")()) {
      auto [target_value, target_support] = pybridge::unpack_two(target);
      row[target_value] = source_support * target_support;
    }
    lift[source_value] = row;
  }
  return lift;
}

py::dict get_expected_joint_counts(py::object self, py::object src_unique_counts,
                                   py::object trgt_unique_counts, py::object total_rows) {
  check_dictionary(src_unique_counts, "src_unique_counts");
  check_dictionary(trgt_unique_counts, "trgt_unique_counts");
  py::object support = self.attr("_CatCatDistributionConstraint__get_support");
  py::object lift = self.attr("_CatCatDistributionConstraint__get_lift")(
      support(src_unique_counts, total_rows), support(trgt_unique_counts, total_rows));
  py::object as_int = pybridge::builtin("int");
  py::dict expected;
  for (py::handle source : lift.attr("items")()) {
    auto [source_value, row] = pybridge::unpack_two(source);
    py::dict counts;
    for (py::handle target : row.attr("items")()) {
      auto [target_value, value] = pybridge::unpack_two(target);
      counts[target_value] = as_int(value * global("CATEGORY_PROPORTION_THRESHOLD") * total_rows);
    }
    expected[source_value] = counts;
  }
  return expected;
}

// ---------------------------------------------------------------------------------------------
// Learning

// The observed row count of each (source group, target category) pair, from one grouping of the
// pair frame: for each group position, target position -> rows. Targets that are no category of
// the target column are never looked up and are left out.
std::vector<std::unordered_map<std::int32_t, double>> observed_pairs(
    const py::object& pairs_df, const py::object& source, const py::object& target,
    const py::dict& group_position, const py::dict& target_position) {
  // One map per source group, indexed by the position `learn_constraints` gave that group.
  std::vector<std::unordered_map<std::int32_t, double>> observed(py::len(group_position));
  py::list by_pair;
  by_pair.append(source);
  by_pair.append(target);
  // Counts rows per (source, target) pair. `observed=True` keeps only category combinations that
  // occur, and pandas grouping leaves out rows missing either key by default.
  py::object counts = pairs_df.attr("groupby")(by_pair, py::arg("observed") = true).attr("size")();
  for (py::handle item : counts.attr("items")()) {
    auto [pair, rows] = pybridge::unpack_two(item);
    auto [source_value, target_value] = pybridge::unpack_two(pair);
    // A null result means either an absent key or a failed lookup (for example, an unhashable
    // value). `PyErr_Occurred` tells the two apart, so only real errors propagate.
    PyObject* g = PyDict_GetItemWithError(group_position.ptr(), source_value.ptr());
    if (!g && PyErr_Occurred()) throw py::error_already_set();
    PyObject* t = PyDict_GetItemWithError(target_position.ptr(), target_value.ptr());
    if (!t && PyErr_Occurred()) throw py::error_already_set();
    if (!g || !t) continue;
    // Both positions are ints set in `learn_constraints`, so the conversions stay in range of the
    // vector and the target list.
    observed[PyLong_AsSize_t(g)][static_cast<std::int32_t>(PyLong_AsLong(t))] =
        pybridge::as_double(rows);
  }
  return observed;
}

void learn_constraints(py::object self, py::object source_column, py::object target_column,
                       py::object training_data) {
  py::object source = source_column.attr("name");
  py::object target = target_column.attr("name");
  self.attr("src_col_name") = source;
  self.attr("trgt_col_name") = target;
  py::list columns;
  columns.append(source);
  columns.append(target);
  self.attr("columns") = columns;

  // N counts every training row, including rows missing either value, so missing values lower
  // every expected count and the upper bound.
  const std::size_t total_rows = py::len(training_data);
  py::object src_values = pybridge::numpy_equivalent(training_data[source]).attr("dropna")();
  py::object trgt_values = pybridge::numpy_equivalent(training_data[target]).attr("dropna")();
  // Sorted by category before conversion, so dictionary order, and with it each target's position
  // below, follows category order.
  py::dict src_counts = source_column.attr("value_counts").attr("sort_index")().attr("to_dict")();
  py::dict trgt_counts = target_column.attr("value_counts").attr("sort_index")().attr("to_dict")();
  // Reproduces the error the support division would raise when the frame is empty but the columns
  // report counts. With no rows and no counts, learning goes on and finds no groups.
  if (total_rows == 0 && (!src_counts.empty() || !trgt_counts.empty())) {
    pybridge::raise(PyExc_ZeroDivisionError, "division by zero");
  }

  // Rows without a source value belong to no group; rows without a target value count in no
  // target's observed count.
  py::object pairs_df = global("pd").attr("DataFrame")();
  pairs_df[source] = src_values;
  pairs_df[target] = trgt_values;
  // The distinct non-missing source values in grouping order; a group's index here is its position
  // in `observed`.
  py::list groups = pairs_df.attr("groupby")(source).attr("size")().attr("index").attr("tolist")();
  py::dict group_position;
  for (std::size_t g = 0; g < groups.size(); ++g) group_position[groups[g]] = py::int_(g);
  py::list target_values;
  py::dict target_position;
  std::vector<double> target_rows;
  // Position i of `target_values` and `target_rows` describe the same category: its value and its
  // n_t.
  for (auto item : trgt_counts) {
    target_position[item.first] = py::int_(target_values.size());
    target_values.append(item.first);
    target_rows.push_back(pybridge::as_double(item.second));
  }
  std::vector<std::unordered_map<std::int32_t, double>> observed =
      observed_pairs(pairs_df, source, target, group_position, target_position);

  const double rows = static_cast<double>(total_rows);
  const double proportion = pybridge::as_double(global("CATEGORY_PROPORTION_THRESHOLD"));
  // trunc keeps the bound a whole number of rows, matching an integer comparison.
  const double upper = std::trunc(kUpperShare * rows);
  py::list rare_combinations;
  // Attached before the loop and filled in place, so `self` sees every entry added. If a
  // `KeyError` stops the loop, the entries built so far stay, while `constraint_learned` stays
  // false.
  self.attr("rare_combinations") = rare_combinations;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    py::object source_value = groups[g];
    // Every group must have a count in `src_counts`; otherwise the source value is raised as a
    // `KeyError`.
    PyObject* count = PyDict_GetItemWithError(src_counts.ptr(), source_value.ptr());
    if (!count) {
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, source_value.ptr());
      throw py::error_already_set();
    }
    std::vector<std::int32_t> rare;
    {
      const double source_rows = pybridge::as_double(count);
      // Only C++ values are used inside this block, so the interpreter lock can be released while
      // `rare_targets` runs.
      py::gil_scoped_release release;
      // With n_s=300, n_t=400 and N=1000, the expected count is 300*400/1000*0.1 = 12, which lies
      // inside 2..20. An observed count of 5 is below 12, so that target is returned as rare.
      rare = kvcore::rare_targets(source_rows, target_rows, rows, proportion,
                                  static_cast<double>(kLowerThreshold), upper, observed[g]);
    }
    // A source value with no rare target gets no entry.
    if (rare.empty()) continue;
    py::list kept;
    for (std::int32_t t : rare) kept.append(target_values[static_cast<std::size_t>(t)]);
    py::dict entry;
    entry["source_value"] = source_value;
    entry["target_values"] = pybridge::sorted(kept);
    rare_combinations.append(entry);
  }
  // With no rare pair the constraint stays unlearnt and `content` is left untouched, though the
  // names and columns are already set.
  if (rare_combinations.empty()) return;
  self.attr("constraint_learned") = true;
  py::object content = self.attr("content");
  content["source_column"] = source;
  content["target_column"] = target;
  // `content` gets its own list, ordered by source value, while `self.rare_combinations` keeps
  // group order. Both lists hold the same entry dictionaries.
  content["rare_combinations"] = pybridge::sorted(
      rare_combinations, py::module_::import("operator").attr("itemgetter")("source_value"));
}

// ---------------------------------------------------------------------------------------------
// Checking

py::object check(py::object self, py::object payload, py::object result_df) {
  // The rare pairs in stored order; a malformed entry fails the check once the pairs before it
  // are marked.
  std::vector<std::pair<py::object, py::object>> pairs;
  // Holds an error from reading malformed entries, so it can be raised only after the pairs read
  // before it have marked their rows.
  std::optional<py::error_already_set> failure;
  try {
    for (py::handle entry : self.attr("rare_combinations")) {
      py::object source_value = entry.attr("get")("source_value");
      for (py::handle target_value : entry.attr("get")("target_values")) {
        pairs.emplace_back(source_value, py::reinterpret_borrow<py::object>(target_value));
      }
    }
  } catch (py::error_already_set& e) {
    failure = e;
  }
  // With no pair, the payload is never read: an earlier read error is raised, otherwise nothing is
  // reported.
  if (pairs.empty()) {
    if (failure) throw *failure;
    return py::dict();
  }
  py::object source = pybridge::numpy_equivalent(payload[self.attr("src_col_name")]);
  py::object target = pybridge::numpy_equivalent(payload[self.attr("trgt_col_name")]);
  // Every pair reads the identifiers of its rows, matching or not.
  py::object identifiers = payload["scoring_id"];
  (void)identifiers;
  // The id names the result column the marked rows go to.
  py::object id = self.attr("id");

  std::vector<py::object> source_values, target_values;
  for (const auto& [s, t] : pairs) {
    source_values.push_back(s);
    target_values.push_back(t);
  }
  // One flag per payload row, set when the row holds any rare pair.
  std::vector<std::uint8_t> marks(py::len(payload), 0);
  bool any = false;
  // Target values are classified only when the source side succeeds. A missing result from either
  // side sends every pair to the value-by-value path below.
  auto source_classes = common::classify_by_keys(source, source_values);
  auto target_classes =
      source_classes ? common::classify_by_keys(target, target_values) : std::nullopt;
  if (source_classes && target_classes) {
    std::vector<std::pair<std::int32_t, std::int32_t>> rare;
    for (std::size_t p = 0; p < pairs.size(); ++p) {
      const std::int32_t s = source_classes->key_class[p];
      const std::int32_t t = target_classes->key_class[p];
      // `key_class` is parallel to `pairs`. A pair with `kNoClass` on either side is left out of
      // the set passed to `mark_class_pairs`.
      if (s != kvcore::kNoClass && t != kvcore::kNoClass) rare.emplace_back(s, t);
    }
    {
      // Only the C++ arrays are touched, so the interpreter lock is released.
      py::gil_scoped_release release;
      kvcore::mark_class_pairs(source_classes->row_class.data(), target_classes->row_class.data(),
                               marks.size(), source_classes->classes, target_classes->classes, rare,
                               marks.data());
    }
    for (std::uint8_t m : marks) any = any || m;
    // The result frame is written once, with the union of all pairs' marks.
    if (any) common::mark_result_rows(payload, result_df, id, marks);
  } else {
    // Builds one boolean mask per pair from element-wise equality on both columns. Each pair that
    // matches any row writes its own marks into the result frame.
    for (const auto& [s, t] : pairs) {
      py::object matching = source.attr("__eq__")(s).attr("__and__")(target.attr("__eq__")(t));
      auto found =
          pybridge::view_column<bool>(matching.attr("to_numpy")(py::arg("dtype") = "bool"));
      std::vector<std::uint8_t> pair_marks(marks.size(), 0);
      bool hit = false;
      for (std::size_t i = 0; i < pair_marks.size(); ++i) {
        pair_marks[i] = found->span[i] ? 1 : 0;
        hit = hit || pair_marks[i];
      }
      if (!hit) continue;
      common::mark_result_rows(payload, result_df, id, pair_marks);
      any = true;
    }
  }
  // Raised after marking, so `result_df` may already hold the marks of the pairs read before the
  // error.
  if (failure) throw *failure;
  if (!any) return py::dict();
  // Reports the source and target column names as the parameters.
  return self.attr("get_violation_info")(kCode, self.attr("columns"));
}

// ---------------------------------------------------------------------------------------------
// Record

py::dict to_json(py::object self) { return common::constraint_record(self, self.attr("columns")); }

// Requires an exact dictionary before the base loader runs. A record without these keys sets the
// fields to None through `get`.
void from_json(py::object cls, py::object self, py::object json_obj) {
  check_dictionary(json_obj, "json_obj");
  pybridge::super_(cls, self).attr("from_json")(json_obj);
  py::object get = self.attr("content").attr("get");
  self.attr("src_col_name") = get("source_column");
  self.attr("trgt_col_name") = get("target_column");
  self.attr("rare_combinations") = get("rare_combinations");
}

}  // namespace

// Module globals looked up by name at call time through `global(...)`: the base class, enums,
// `OrderedDict`, pandas and the threshold.
PYBRIDGE_MODULE(pair_frequency_rule, m) {
  pybridge::bind_from(m, "collections", "OrderedDict");
  m.attr("pd") = py::module_::import("pandas");
  pybridge::bind_from(m, service::kColumn, "DataColumn");
  pybridge::bind_from(m, service::kConstants, {"ConstraintKind", "ConstraintName"});
  pybridge::bind_from(m, service::kRuleBase, "DataConstraint");
  m.attr("CATEGORY_PROPORTION_THRESHOLD") = kCategoryProportionThreshold;

  // The `_CatCatDistributionConstraint__` names are Python's mangled spelling of private methods,
  // so code of this class calling `self.__get_support` resolves to these.
  pybridge::ClassBuilder(m, "CatCatDistributionConstraint",
                         py::make_tuple(m.attr("DataConstraint")))
      .attr("__doc__", py::str(kClassDoc))
      .def_cls("__init__", &init)
      .def("learn_constraints", &learn_constraints, py::arg("source_column"),
           py::arg("target_column"), py::arg("training_data"))
      .def("_check_violations", &check, py::arg("payload"), py::arg("result_df"))
      .def("to_json", &to_json)
      .def_cls("from_json", &from_json, py::arg("json_obj"))
      .def("_CatCatDistributionConstraint__get_support", &get_support, py::arg("category_counts"),
           py::arg("totals_rows"))
      .def("_CatCatDistributionConstraint__get_lift", &get_lift, py::arg("src_col_support"),
           py::arg("trgt_col_support"))
      .def("_CatCatDistributionConstraint__get_expected_joint_counts", &get_expected_joint_counts,
           py::arg("src_unique_counts"), py::arg("trgt_unique_counts"), py::arg("total_rows"))
      .finish();
}

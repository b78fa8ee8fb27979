// The categorical-categorical distribution constraint of the batch path.
//
// If two categorical columns were independent, a pair of categories (a, b) would hold about
// N x share(a) x share(b) of the N training rows that have both values. The constraint remembers
// the pairs that training shows to be rare or absent against that prediction: pairs predicted at
// least 10 rows (so that their absence means something) that hold at most 5 % of the predicted
// rows. A payload row whose two categories form such a pair violates it; rows with a category that
// training never saw, or without one of the values, do not (the categorical distribution
// constraints of the single columns cover unseen categories).
//
// Content: {"source_column", "target_column", "rare_pairs": {source key: [target keys]}}, keys
// made with get_processed_key, both levels in ascending category order.
#include <vector>

#include "common/constraint_record.hpp"
#include "common/modules.hpp"
#include "kvcore/pairs.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

constexpr kvcore::RarePairRule kRareRule{10.0, 0.05};

using pybridge::global;

void init(py::object cls, py::object self) {
  pybridge::super_(cls, self).attr("__init__")(
      global("ConstraintName").attr("CAT_CAT_DISTRIBUTION_CONSTRAINT"),
      global("ConstraintKind").attr("TWO_COLUMN"));
}

std::vector<double> counts_of(const py::object& value_counts) {
  return value_counts.attr("astype")("float64").attr("tolist")().cast<std::vector<double>>();
}

// Positions of `values` among the categories of `value_counts` (-1 for none).
std::vector<std::int32_t> positions(const py::object& value_counts, const py::object& values) {
  return value_counts.attr("index")
      .attr("get_indexer")(values)
      .attr("tolist")()
      .cast<std::vector<std::int32_t>>();
}

void learn_constraints(py::object self, py::object source, py::object target,
                       py::object training_data, py::object /*total_rows*/) {
  auto [source_name, target_name] = common::start_pair_learning(self, source, target);
  py::object content = self.attr("content");

  py::object source_counts = source.attr("value_counts");
  py::object target_counts = target.attr("value_counts");
  if (py::len(source_counts) == 0 || py::len(target_counts) == 0) return;

  // One Spark job; one row per pair that occurs comes back to this process.
  py::object observed_df = training_data.attr("groupBy")(source_name, target_name)
                               .attr("count")()
                               .attr("dropna")()
                               .attr("toPandas")();
  std::vector<std::int32_t> sources = positions(source_counts, observed_df[source_name]);
  std::vector<std::int32_t> targets = positions(target_counts, observed_df[target_name]);
  std::vector<double> rows = counts_of(observed_df["count"]);
  std::vector<kvcore::PairCount> observed;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    observed.push_back({sources[i], targets[i], rows[i]});
  }

  std::vector<std::pair<std::int32_t, std::int32_t>> rare;
  {
    std::vector<double> s = counts_of(source_counts);
    std::vector<double> t = counts_of(target_counts);
    py::gil_scoped_release release;
    rare = kvcore::find_rare_pairs(s, t, observed, kRareRule);
  }

  py::object processed_key = global("get_processed_key");
  py::list source_values = source_counts.attr("index").attr("tolist")();
  py::list target_values = target_counts.attr("index").attr("tolist")();
  py::dict rare_pairs;
  for (const auto& [s, t] : rare) {
    py::object key = processed_key(source_values[static_cast<std::size_t>(s)]);
    if (!rare_pairs.contains(key)) rare_pairs[key] = py::list();
    rare_pairs[key].cast<py::list>().append(
        processed_key(target_values[static_cast<std::size_t>(t)]));
  }
  content["rare_pairs"] = rare_pairs;
  self.attr("constraint_learned") = !rare_pairs.empty();
}

// The two columns as texts, each row's pair looked up among the learnt pairs. The look-up is the
// host's own set, not pandas' hash tables, which cut texts at a NUL character and mishandle texts
// holding a lone surrogate. (A whole check of an unchanged constraint runs its job instead:
// common/batch_kinds.hpp.)
void check(py::object self, py::object payload, py::object result_df) {
  py::object rare_pairs = self.attr("content")["rare_pairs"];
  py::object columns = self.attr("columns");
  py::object source = payload[columns[py::int_(0)]];
  py::object target = payload[columns[py::int_(1)]];
  py::set pairs;
  for (py::handle item : rare_pairs.attr("items")()) {
    auto [source_key, target_keys] = pybridge::unpack_two(item);
    for (py::handle t : target_keys) pairs.add(py::make_tuple(source_key, t));
  }
  py::list source_texts = source.attr("astype")(pybridge::builtin("str")).attr("tolist")();
  py::list target_texts = target.attr("astype")(pybridge::builtin("str")).attr("tolist")();
  std::vector<std::uint8_t> found(source_texts.size(), 0);
  for (std::size_t i = 0; i < found.size(); ++i) {
    found[i] = pairs.contains(py::make_tuple(source_texts[i], target_texts[i])) ? 1 : 0;
  }
  py::object marks = global("pd").attr("Series")(pybridge::bool_array(found),
                                                 py::arg("index") = source.attr("index"));
  // Rows the base dropped for a missing value form no pair.
  result_df[self.attr("id")] =
      marks.attr("reindex")(result_df.attr("index"), py::arg("fill_value") = false);
}

py::dict to_json(py::object self) { return common::constraint_record(self, self.attr("columns")); }

}  // namespace

PYBRIDGE_MODULE(pair_frequency_rule, m) {
  m.attr("pd") = py::module_::import("pandas");
  pybridge::bind_from(m, batch::kColumn, "DataColumn");
  pybridge::bind_from(m, batch::kRuleBase, "DataConstraint");
  pybridge::bind_from(m, batch::kConstants, {"ConstraintKind", "ConstraintName"});
  pybridge::bind_from(m, batch::kRuleToolkit, "get_processed_key");

  pybridge::ClassBuilder(m, "CatCatDistributionConstraint",
                         py::make_tuple(m.attr("DataConstraint")))
      .def_cls("__init__", &init)
      .def("learn_constraints", &learn_constraints, py::arg("source_column"),
           py::arg("target_column"), py::arg("training_data"), py::arg("total_rows"))
      .def("_check_violations", &check, py::arg("payload"), py::arg("result_df"))
      .def("to_json", &to_json)
      .finish();
}

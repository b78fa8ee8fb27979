// The categorical distribution constraint of the batch path: the categories one categorical or
// discrete column takes in training, with their row counts; a payload row violates it when its
// value, as text, is none of them.
#include "common/constraint_record.hpp"
#include "common/modules.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kDistribution = "frequency_distribution";

using pybridge::global;

void init(py::object cls, py::object self) {
  pybridge::super_(cls, self).attr("__init__")(global("ConstraintName").attr("FREQUENCY_RULE"),
                                               global("ConstraintKind").attr("SINGLE_COLUMN"));
}

void learn_constraints(py::object self, py::object column, py::object /*training_data*/) {
  py::list columns;
  columns.append(column.attr("name"));
  self.attr("columns") = columns;
  self.attr("generate_id")();
  self.attr("constraint_learned") = true;
  py::object processed_key = global("get_processed_key");
  py::dict counts = column.attr("value_counts").attr("to_dict")();
  py::dict distribution;
  for (auto item : counts) distribution[processed_key(item.first)] = item.second;
  self.attr("content")[kDistribution] = distribution;
}

// The values as texts, then one isin over the key texts. (A whole check of an unchanged
// constraint runs its job instead: common/batch_kinds.hpp.)
void check(py::object self, py::object payload, py::object result_df) {
  py::list key_texts;
  // Through keys(): content that is not a mapping fails here instead of turning letters or items
  // into keys.
  for (py::handle key : self.attr("content")[kDistribution].attr("keys")()) {
    key_texts.append(pybridge::str(key));
  }
  py::object column = payload[self.attr("columns")[py::int_(0)]];
  py::object as_text = column.attr("astype")(pybridge::builtin("str"));
  py::object marks = ~as_text.attr("isin")(key_texts);
  // Result rows the payload did not pass in (rows dropped for a missing value) count as unknown.
  result_df[self.attr("id")] =
      marks.attr("reindex")(result_df.attr("index"), py::arg("fill_value") = true);
}

py::dict to_json(py::object self) { return common::constraint_record(self, self.attr("columns")); }

void from_json(py::object cls, py::object self, py::object json_obj) {
  pybridge::super_(cls, self).attr("from_json")(json_obj);
}

}  // namespace

PYBRIDGE_MODULE(frequency_rule, m) {
  m.attr("pd") = py::module_::import("pandas");
  pybridge::bind_from(m, batch::kColumn, "DataColumn");
  pybridge::bind_from(m, batch::kRuleBase, "DataConstraint");
  pybridge::bind_from(m, batch::kConstants, {"ConstraintKind", "ConstraintName"});
  pybridge::bind_from(m, batch::kRuleToolkit, "get_processed_key");

  pybridge::ClassBuilder(m, "CategoricalDistributionConstraint",
                         py::make_tuple(m.attr("DataConstraint")))
      .def_cls("__init__", &init)
      .def("learn_constraints", &learn_constraints, py::arg("column"), py::arg("training_data"))
      .def("_check_violations", &check, py::arg("payload"), py::arg("result_df"))
      .def("to_json", &to_json)
      .def_cls("from_json", &from_json, py::arg("json_obj"))
      .finish();
}

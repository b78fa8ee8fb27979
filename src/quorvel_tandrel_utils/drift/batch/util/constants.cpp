// Enumerations and learning defaults shared by the batch constraint modules.
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

PYBRIDGE_MODULE(constants, m) {
  pybridge::make_enum(m, "ColumnType",
                      {{"CATEGORICAL", "categorical"},
                       {"NUMERIC_DISCRETE", "numeric_discrete"},
                       {"NUMERIC_CONTINUOUS", "numeric_continuous"}});
  pybridge::make_enum(m, "ConstraintKind",
                      {{"SINGLE_COLUMN", "single_column"}, {"TWO_COLUMN", "two_column"}});
  // The batch check walks every member and looks it up in the constraint set, which knows only
  // these four kinds: add no member without a constraint kind behind it.
  pybridge::make_enum(m, "ConstraintName",
                      {{"FREQUENCY_RULE", "frequency_rule"},
                       {"SPAN_RULE", "span_rule"},
                       {"CAT_CAT_DISTRIBUTION_CONSTRAINT", "pair_frequency_rule"},
                       {"CAT_NUM_RANGE_CONSTRAINT", "grouped_span_rule"}});
  pybridge::make_enum(m, "DriftTableColumnType",
                      {{"STRING", "string"},
                       {"TIMESTAMP", "timestamp"},
                       {"BOOLEAN", "boolean"},
                       {"FLOAT", "float"}});
  m.attr("CATEGORICAL_UNIQUE_THRESHOLD") = 0.8;
  m.attr("MAX_DISTINCT_CATEGORIES") = 100000;
}

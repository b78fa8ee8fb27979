// Vocabulary of the service constraint path: the range buffer and the three enumerations.
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

// The fraction of a learnt range's width added below its minimum and above its maximum.
constexpr double kRangeBufferConstant = 0.05;

PYBRIDGE_MODULE(constants, m) {
  pybridge::bind_from(m, "enum", "Enum");
  m.attr("RANGE_BUFFER_CONSTANT") = kRangeBufferConstant;
  pybridge::make_enum(m, "ConstraintKind",
                      {{"SINGLE_COLUMN", "single_column"}, {"TWO_COLUMN", "two_column"}});
  pybridge::make_enum(m, "ColumnType",
                      {{"NUMERIC_DISCRETE", "numeric_discrete"},
                       {"NUMERIC_CONTINUOUS", "numeric_continuous"},
                       {"CATEGORICAL", "categorical"}});
  pybridge::make_enum(m, "ConstraintName",
                      {{"SHAPE_RULE", "shape_rule"},
                       {"SPAN_RULE", "span_rule"},
                       {"FREQUENCY_RULE", "frequency_rule"},
                       {"CAT_CAT_DISTRIBUTION_CONSTRAINT", "pair_frequency_rule"},
                       {"CAT_NUM_DISTRIBUTION_CONSTRAINT", "grouped_shape_rule"},
                       {"CAT_NUM_RANGE_CONSTRAINT", "grouped_span_rule"}});
}

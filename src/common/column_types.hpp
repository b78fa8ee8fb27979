// How the batch modules tell the kinds of column apart.
#pragma once

#include "pybridge/pybridge.hpp"

namespace common {

namespace py = pybind11;

// Whether a column of this type is learnt from its value counts (categorical and discrete numeric
// columns) rather than from its ranges. Reads the calling module's `ColumnType` at call time.
bool is_counted_type(py::handle dtype);

}  // namespace common

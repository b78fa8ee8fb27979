/*
 * Compares a dtype with ColumnType's CATEGORICAL and NUMERIC_DISCRETE members, looked up anew on
 * each call.
 */
#include "common/column_types.hpp"

namespace common {

bool is_counted_type(py::handle dtype) {
  py::object types = pybridge::global("ColumnType");
  return pybridge::equals(dtype, types.attr("CATEGORICAL")) ||
         pybridge::equals(dtype, types.attr("NUMERIC_DISCRETE"));
}

}  // namespace common

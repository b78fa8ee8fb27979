// The constraint record every batch kind writes: its name and kind by value, id, columns, content.
#pragma once

#include "pybridge/pybridge.hpp"

namespace common {

// {"name": name.value, "id": id, "kind": kind.value, "columns": columns, "content": content}.
pybind11::dict constraint_record(pybind11::handle constraint, pybind11::handle columns);

}  // namespace common

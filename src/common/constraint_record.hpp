// What the batch kinds share of their fields: the constraint record every kind writes, and the
// opening of a two-column kind's learning.
#pragma once

#include <utility>

#include "pybridge/pybridge.hpp"

namespace common {

// {"name": name.value, "id": id, "kind": kind.value, "columns": columns, "content": content}.
pybind11::dict constraint_record(pybind11::handle constraint, pybind11::handle columns);

// Sets `columns` to [source name, target name], the id from them, and the content entries
// "source_column" and "target_column"; returns the two names.
std::pair<pybind11::object, pybind11::object> start_pair_learning(pybind11::handle constraint,
                                                                  pybind11::handle source,
                                                                  pybind11::handle target);

}  // namespace common

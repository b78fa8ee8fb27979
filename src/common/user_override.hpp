// Resolution of the user's learning overrides, shared by the batch helper module and the service
// statistics module, which differ only in which matching pair entry decides.
#pragma once

#include "pybridge/pybridge.hpp"

namespace common {

enum class PairEntryWins {
  kLast,   // every matching "double" entry replaces the flags (the service path)
  kFirst,  // the first matching entry decides (the batch path, for pairs as for single columns)
};

// Returns the tuple (learn distribution constraint, learn range constraint) of host booleans.
// `column_names` and `user_overrides` must be exactly lists (or none), `constraint_kind` exactly
// text (or none); they are checked in that order.
pybind11::tuple resolve_user_override(pybind11::handle column_names,
                                      pybind11::handle constraint_kind,
                                      pybind11::handle user_overrides, PairEntryWins pair_policy);

}  // namespace common

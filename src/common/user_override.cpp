/*
 * Decides whether a constraint on the given columns learns its distribution and its range,
 * returning the two flags as a tuple. Column names and override features are compared upper-cased,
 * and only configs whose constraint_type matches the kind are read. A single-column config applies
 * when its features cover every name, and it ends the search. A pair config applies when one of
 * its feature groups is a single listed name or the same set of names. A flag left unset stays on.
 */
#include "common/user_override.hpp"

namespace common {

namespace py = pybind11;

namespace {

py::list upper_all(py::handle names) {
  py::list out;
  for (py::handle name : py::iter(names)) out.append(pybridge::upper(name));
  return out;
}

// A flag is on when it is missing (none) or equal to the host's true (True, 1, 1.0, numpy's true).
bool flag_on(py::handle value) { return value.is_none() || pybridge::equals(value, Py_True); }

}  // namespace

py::tuple resolve_user_override(py::handle column_names, py::handle constraint_kind,
                                py::handle user_overrides, PairEntryWins pair_policy) {
  pybridge::check_exact_type(column_names, &PyList_Type, "column_names");
  pybridge::check_exact_type(constraint_kind, &PyUnicode_Type, "constraint_kind");
  pybridge::check_exact_type(user_overrides, &PyList_Type, "user_overrides");

  // No overrides: both flags on, as flag_on gives for two missing flags.
  if (user_overrides.is_none() || PyList_GET_SIZE(user_overrides.ptr()) == 0) {
    return py::make_tuple(true, true);
  }

  py::object learn_distribution = py::none();
  py::object learn_range = py::none();
  py::list names = upper_all(column_names);
  const py::str single("single");
  // Any other kind, None included, is matched against "double" configs.
  const py::str input_kind =
      (!constraint_kind.is_none() && pybridge::equals(constraint_kind, py::str("single_column")))
          ? single
          : py::str("double");

  for (py::handle config : py::iter(user_overrides)) {
    py::object config_kind = config.attr("get")("constraint_type");
    if (!pybridge::equals(config_kind, input_kind)) continue;
    py::object features = config.attr("get")("features");

    if (pybridge::equals(config_kind, single)) {
      py::set wanted(names);
      py::set offered(upper_all(features));
      if (pybridge::truthy(wanted.attr("issubset")(offered))) {
        learn_distribution = config.attr("get")("learn_distribution_constraint");
        learn_range = config.attr("get")("learn_range_constraint");
        break;
      }
      continue;
    }

    // Sorting in place makes the match order-free: names [B, A] match group [a, b] once both are
    // sorted.
    names.attr("sort")();
    bool matched = false;
    for (py::handle group : py::iter(features)) {
      py::list pair = pybridge::sorted(upper_all(group));
      const bool covers_column = py::len(pair) == 1 && names.contains(pair[0]);
      if (covers_column || pybridge::equals(pair, names)) {
        learn_distribution = config.attr("get")("learn_distribution_constraint");
        learn_range = config.attr("get")("learn_range_constraint");
        matched = true;
        break;
      }
    }
    // Under any other policy the scan goes on, and a later matching config's flags replace these.
    if (matched && pair_policy == PairEntryWins::kFirst) break;
  }

  return py::make_tuple(flag_on(learn_distribution), flag_on(learn_range));
}

}  // namespace common

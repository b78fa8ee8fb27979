// The distribution families a fitted distribution record may name, and the non-outlier interval of
// each: the one place that the statistics module's value-by-value tests and the constraint kinds'
// vector route both read, so that a family cannot be known to one and missing from the other.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pybridge/pybridge.hpp"

namespace common {

namespace py = pybind11;

struct DistributionFamily {
  const char* name;  // as a distribution record's "name" holds it
  const char* test;  // the statistics module's outlier test of one value for the family
  // False for a family whose records mark no value at all (beta): the record's test is then never
  // called, whatever its parameters hold.
  bool tested;
  // The inclusive bounds, computed with the host's arithmetic in the documented order; the upper
  // one is asked for only when a value is not below the lower one.
  py::object (*lower)(const py::object& loc, const py::object& scale);
  py::object (*upper)(const py::object& loc, const py::object& scale);
};

// Every family, in the order in which a record's name is matched against them.
const std::vector<DistributionFamily>& distribution_families();

// The family a record's name equals under the host's equality (the first in order), or null.
const DistributionFamily* family_named(py::handle name);

// The family of one of the names above (a fault of the caller's otherwise).
const DistributionFamily& family(std::string_view name);

// The names of the outlier tests that the statistics module's record dispatcher calls.
std::vector<std::string> dispatched_tests();

}  // namespace common

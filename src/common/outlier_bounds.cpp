/*
 * Holds the distribution families a fitted record may name, each with the functions that compute
 * its inclusive non-outlier bounds from loc and scale using host arithmetic. Lookups go by host
 * equality on a record's name or by C++ name. The table is built once and returned by reference,
 * so the pointers family_named returns stay valid.
 */
#include "common/outlier_bounds.hpp"

#include <stdexcept>

namespace common {

namespace {

// Ignores scale: for beta and uniform the lower bound is loc itself.
py::object at_loc(const py::object& loc, const py::object&) { return loc; }
py::object loc_plus_scale(const py::object& loc, const py::object& scale) { return loc + scale; }

py::object six_scales_below(const py::object& loc, const py::object& scale) {
  return loc - py::int_(6) * scale;
}
py::object six_scales_above(const py::object& loc, const py::object& scale) {
  return loc + py::int_(6) * scale;
}

py::object tenth_scale_below(const py::object& loc, const py::object& scale) {
  return loc - py::float_(0.1) * scale;
}
py::object many_scales_above(const py::object& loc, const py::object& scale) {
  return loc + py::float_(9.21) * scale;
}

}  // namespace

const std::vector<DistributionFamily>& distribution_families() {
  // A function-local static built on first call; family_named returns the first match, so the
  // order of rows matters.
  static const std::vector<DistributionFamily> families{
      {"beta", "is_beta_outlier", false, &at_loc, &loc_plus_scale},
      {"expon", "is_expon_outlier", true, &tenth_scale_below, &many_scales_above},
      {"norm", "is_norm_outlier", true, &six_scales_below, &six_scales_above},
      {"uniform", "is_uniform_outlier", true, &at_loc, &loc_plus_scale},
  };
  return families;
}

const DistributionFamily* family_named(py::handle name) {
  for (const DistributionFamily& family : distribution_families()) {
    if (pybridge::equals(name, py::str(family.name))) return &family;
  }
  return nullptr;
}

const DistributionFamily& family(std::string_view name) {
  for (const DistributionFamily& family : distribution_families()) {
    if (name == family.name) return family;
  }
  throw std::logic_error("no distribution family " + std::string(name));
}

std::vector<std::string> dispatched_tests() {
  std::vector<std::string> names;
  for (const DistributionFamily& family : distribution_families()) {
    // Beta is skipped, since its records never call a test.
    if (family.tested) names.emplace_back(family.test);
  }
  return names;
}

}  // namespace common

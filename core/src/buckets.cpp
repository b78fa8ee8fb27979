/*
 * Checks that bucket splits rise strictly and number at least three, first pushing a non-rising
 * outer split to infinity when the tails were discarded.
 */
#include "kvcore/buckets.hpp"

#include <cstddef>
#include <limits>

namespace kvcore {

bool repair_bucket_splits(std::vector<double>& splits, bool tails_discarded) {
  const std::size_t n = splits.size();
  if (tails_discarded && n >= 2) {
    // For example, [3,3,5] with tails discarded becomes [-inf,3,5], which then passes.
    if (!(splits[0] < splits[1])) splits[0] = -std::numeric_limits<double>::infinity();
    if (!(splits[n - 1] > splits[n - 2])) splits[n - 1] = std::numeric_limits<double>::infinity();
  }
  if (n < 3) return false;
  for (std::size_t i = 1; i < n; ++i) {
    if (!(splits[i - 1] < splits[i])) return false;  // NaN included
  }
  return true;
}

}  // namespace kvcore

/*
 * Returns the first index of the largest value and whether that value occurs exactly once;
 * values[0] is always read, so n must be at least one.
 */
#include "kvcore/peaks.hpp"

namespace kvcore {

Peak peak(const double* values, std::size_t n) {
  std::size_t position = 0;
  double largest = values[0];
  for (std::size_t i = 1; i < n; ++i) {
    if (values[i] > largest) {
      largest = values[i];
      position = i;
    }
  }
  std::size_t equal = 0;
  for (std::size_t i = 0; i < n; ++i) equal += values[i] == largest ? 1 : 0;
  return Peak{position, equal == 1};
}

}  // namespace kvcore

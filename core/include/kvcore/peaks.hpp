// The peak of a vector of class probabilities: where the model's vote for one sample lies.
#pragma once

#include <cstddef>

namespace kvcore {

struct Peak {
  // The first position holding the largest value.
  std::size_t position;
  // Whether no other position holds a value equal to it.
  bool unique;
};

// The largest of `n` >= 1 values as Python's max() finds it: a later value replaces the running
// largest only when strictly greater, so a NaN in front stays the largest and, being equal to
// nothing, is never a unique peak.
Peak peak(const double* values, std::size_t n);

}  // namespace kvcore

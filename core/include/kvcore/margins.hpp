// The margin between the two highest class probabilities of each row of a probability matrix.
#pragma once

#include <cstddef>

#include "kvcore/span.hpp"

namespace kvcore {

// For each of the `rows` rows of the row-major `rows` x `cols` matrix `values` (rows * cols
// values), writes to `out`
// the highest value minus the second highest, in one pass over the row. Equal top values give 0.
// A row holding NaN gives NaN (a NaN sorts above every number). With a single column the missing
// second value counts as 0, so the margin is the value itself; with no column it is NaN.
void top_two_margin(Span<double> values, std::size_t rows, std::size_t cols, double* out);

}  // namespace kvcore

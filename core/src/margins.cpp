/*
 * Computes, for each row of a row-major matrix, the gap between its largest and second-largest
 * value. An empty row, or a row holding a NaN, gives NaN.
 */
#include "kvcore/margins.hpp"

#include <cmath>
#include <limits>

namespace kvcore {

void top_two_margin(Span<double> matrix, std::size_t rows, std::size_t cols, double* out) {
  const double* values = matrix.data;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kLowest = -std::numeric_limits<double>::infinity();
  for (std::size_t r = 0; r < rows; ++r) {
    const double* row = values + r * cols;
    if (cols == 0) {
      out[r] = kNaN;
      continue;
    }
    double top = kLowest;
    double second = kLowest;
    bool has_nan = false;
    for (std::size_t c = 0; c < cols; ++c) {
      const double v = row[c];
      if (std::isnan(v)) {
        has_nan = true;
        break;
      }
      // Ties land in second, so [5,5] gives a margin of 0.
      if (v > top) {
        second = top;
        top = v;
      } else if (v > second) {
        second = v;
      }
    }
    // A lone column has no runner-up, so its margin is the value itself; for example, [3] gives 3.
    if (cols == 1) second = 0.0;
    out[r] = has_nan ? kNaN : top - second;
  }
}

}  // namespace kvcore

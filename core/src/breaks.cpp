#include "kvcore/breaks.hpp"

#include <cfloat>
#include <cstdint>

namespace kvcore {

std::vector<double> fisher_jenks_breaks(const double* sorted, std::size_t n,
                                        std::size_t n_classes) {
  if (n == 0 || n_classes == 0) return {};
  const std::size_t width = n_classes;
  // lower_limits holds 1-based class starts, as jenkspy's matrices do, so that the read-back below
  // is the same index arithmetic.
  std::vector<std::int64_t> lower_limits(n * width, 0);
  std::vector<double> variances(n * width, DBL_MAX);
  for (std::size_t j = 0; j < width; ++j) lower_limits[j] = 1;

  for (std::size_t l = 0; l < n; ++l) {
    double sum = 0.0;
    double sum_squares = 0.0;
    double w = 0.0;
    double variance = 0.0;
    for (std::size_t m = 0; m <= l; ++m) {
      const std::size_t lower = l - m;
      const double val = sorted[lower];
      w += 1.0;
      sum += val;
      sum_squares += val * val;
      variance = sum_squares - (sum * sum) / w;
      if (lower == 0) continue;
      const std::size_t i4 = lower - 1;
      for (std::size_t j = 1; j < width; ++j) {
        const double candidate = variance + variances[i4 * width + j - 1];
        // `>=`: among equal costs the last one seen, the lowest class start, wins.
        if (variances[l * width + j] >= candidate) {
          lower_limits[l * width + j] = static_cast<std::int64_t>(lower) + 1;
          variances[l * width + j] = candidate;
        }
      }
    }
    lower_limits[l * width] = 1;
    variances[l * width] = variance;
  }

  std::vector<double> breaks(n_classes + 1, sorted[0]);
  breaks[n_classes] = sorted[n - 1];
  std::size_t m = n;
  for (std::size_t j = 1; j < n_classes && m > 0; ++j) {
    const std::size_t jj = n_classes - j + 1;
    const std::int64_t limit = lower_limits[(m - 1) * width + (jj - 1)];
    // With at least as many values as classes the limit is always 2 or more; below that the
    // classes run out of values and keep the smallest one.
    const std::int64_t index = limit - 2;
    breaks[jj - 1] = sorted[index < 0 ? 0 : static_cast<std::size_t>(index)];
    m = static_cast<std::size_t>(limit - 1);
  }
  return breaks;
}

}  // namespace kvcore

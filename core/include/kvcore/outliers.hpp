// Vector forms of the service path's outlier tests and the clustering of a numeric column into
// value ranges. Each follows the arithmetic of its scalar counterpart exactly, so that testing a
// whole payload column gives the same verdicts as testing its values one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvcore/span.hpp"

namespace kvcore {

// The inclusive non-outlier interval of one test, computed by the caller with the host's
// arithmetic (the distribution families' bounds live in the binding layer's one table).
struct Bounds {
  double lower;
  double upper;
};

// out[i] = 1 when values[i] lies strictly below `lower` or strictly above `upper`, compared as
// doubles; NaN is never an outlier, and NaN bounds make nothing an outlier.
template <typename T>
void mark_outliers(Span<T> values, Bounds bounds, std::uint8_t* out) {
  for (std::size_t i = 0; i < values.size; ++i) {
    const double v = static_cast<double>(values[i]);
    out[i] = (v < bounds.lower || v > bounds.upper) ? 1 : 0;
  }
}

// marks[rows[k]] = 1 for each listed row whose value lies outside `bounds`, tested as
// mark_outliers does; the other marks stay as they are.
template <typename T>
void mark_outliers_at(Span<T> values, Span<std::int64_t> rows, Bounds bounds, std::uint8_t* marks) {
  for (std::int64_t row : rows) {
    const double v = static_cast<double>(values[static_cast<std::size_t>(row)]);
    if (v < bounds.lower || v > bounds.upper) marks[row] = 1;
  }
}

// A run [begin, end) of sorted values.
struct Piece {
  std::size_t begin;
  std::size_t end;
};

// The runs of ascending, NaN-free `sorted` values kept as ranges: the values are cut wherever the
// gap to the previous value exceeds buffer x (largest - smallest), that threshold rounded up for
// integer data, and runs of at most 0.5 % of the values are dropped. Gaps and the span are exact
// in the data's own type (64-bit integers without wrap-around) and compared as doubles. `sorted`
// must not be empty.
std::vector<Piece> numeric_range_pieces(Span<double> sorted, double buffer);
std::vector<Piece> numeric_range_pieces(Span<std::int64_t> sorted, double buffer);
std::vector<Piece> numeric_range_pieces(Span<std::uint64_t> sorted, double buffer);

}  // namespace kvcore

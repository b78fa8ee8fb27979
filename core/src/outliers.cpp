#include "kvcore/outliers.hpp"

#include <cmath>

namespace kvcore {

namespace {

double gap(double a, double b) { return b - a; }
double gap(std::int64_t a, std::int64_t b) {
  return static_cast<double>(static_cast<__int128>(b) - static_cast<__int128>(a));
}
double gap(std::uint64_t a, std::uint64_t b) {
  // Sorted, so b >= a; a reversed pair would wrap, as it cannot in a sorted column.
  return b >= a ? static_cast<double>(b - a) : -static_cast<double>(a - b);
}

template <typename T>
std::vector<Piece> pieces(const T* sorted, std::size_t n, double buffer, bool integer) {
  double threshold = buffer * gap(sorted[0], sorted[n - 1]);
  if (integer) threshold = std::ceil(threshold);
  // The first difference is a 0 put in front, so a negative threshold cuts before the first value.
  std::vector<std::size_t> cuts;
  if (0.0 > threshold) cuts.push_back(0);
  for (std::size_t i = 1; i < n; ++i) {
    if (gap(sorted[i - 1], sorted[i]) > threshold) cuts.push_back(i);
  }
  const double least = 0.005 * static_cast<double>(n);
  std::vector<Piece> kept;
  std::size_t begin = 0;
  cuts.push_back(n);
  for (std::size_t end : cuts) {
    if (static_cast<double>(end - begin) > least) kept.push_back({begin, end});
    begin = end;
  }
  return kept;
}

}  // namespace

std::vector<Piece> numeric_range_pieces(Span<double> sorted, double buffer) {
  return pieces(sorted.data, sorted.size, buffer, false);
}

std::vector<Piece> numeric_range_pieces(Span<std::int64_t> sorted, double buffer) {
  return pieces(sorted.data, sorted.size, buffer, true);
}

std::vector<Piece> numeric_range_pieces(Span<std::uint64_t> sorted, double buffer) {
  return pieces(sorted.data, sorted.size, buffer, true);
}

}  // namespace kvcore

#include "kvcore/counts.hpp"

#include <algorithm>

namespace kvcore {

std::vector<std::int64_t> count_marked_rows(
    const std::vector<Span<std::int64_t>>& columns, std::size_t n,
    const std::vector<std::vector<std::int32_t>>& groups_of_column, std::size_t group_count) {
  constexpr std::size_t kBlockRows = 4096;
  std::vector<std::int64_t> counts(group_count, 0);
  // Only groups that hold at least one column can count a row.
  std::vector<bool> used(group_count, false);
  for (const auto& groups : groups_of_column) {
    for (std::int32_t g : groups) used[static_cast<std::size_t>(g)] = true;
  }
  std::vector<std::int64_t> sums(group_count * kBlockRows);
  for (std::size_t start = 0; start < n; start += kBlockRows) {
    const std::size_t rows = std::min(kBlockRows, n - start);
    std::fill(sums.begin(), sums.end(), 0);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const std::int64_t* marks = columns[c].data + start;
      for (std::int32_t g : groups_of_column[c]) {
        std::int64_t* acc = sums.data() + static_cast<std::size_t>(g) * kBlockRows;
        for (std::size_t r = 0; r < rows; ++r) acc[r] += marks[r];
      }
    }
    for (std::size_t g = 0; g < group_count; ++g) {
      if (!used[g]) continue;
      const std::int64_t* acc = sums.data() + g * kBlockRows;
      std::int64_t count = 0;
      for (std::size_t r = 0; r < rows; ++r) count += acc[r] > 0 ? 1 : 0;
      counts[g] += count;
    }
  }
  return counts;
}

}  // namespace kvcore

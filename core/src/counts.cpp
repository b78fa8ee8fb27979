#include "kvcore/counts.hpp"

#include <algorithm>
#include <bitset>

#include "kvcore/parallel.hpp"

namespace kvcore {

namespace {

constexpr std::size_t kBlockRows = 4096;

// The counts of the rows [begin, end).
std::vector<std::int64_t> count_rows(const std::vector<Span<std::int64_t>>& columns,
                                     std::size_t begin, std::size_t end,
                                     const std::vector<std::vector<std::int32_t>>& groups_of_column,
                                     const std::vector<bool>& used) {
  const std::size_t group_count = used.size();
  std::vector<std::int64_t> counts(group_count, 0);
  std::vector<std::int64_t> sums(group_count * kBlockRows);
  for (std::size_t start = begin; start < end; start += kBlockRows) {
    const std::size_t rows = std::min(kBlockRows, end - start);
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

}  // namespace

std::vector<std::int64_t> count_marked_rows(
    const std::vector<Span<std::int64_t>>& columns, std::size_t n,
    const std::vector<std::vector<std::int32_t>>& groups_of_column, std::size_t group_count,
    std::size_t threads) {
  // Only groups that hold at least one column can count a row.
  std::vector<bool> used(group_count, false);
  for (const auto& groups : groups_of_column) {
    for (std::int32_t g : groups) used[static_cast<std::size_t>(g)] = true;
  }
  // Pieces of whole row blocks, a few per thread so that a slow thread does not hold up the rest.
  const std::size_t blocks = (n + kBlockRows - 1) / kBlockRows;
  const std::size_t pieces = std::max<std::size_t>(1, std::min(blocks, threads * 4));
  const std::size_t blocks_per_piece = (blocks + pieces - 1) / pieces;
  std::vector<std::vector<std::int64_t>> partial(pieces);
  for_each_piece(pieces, threads, [&](std::size_t p) {
    const std::size_t begin = std::min(n, p * blocks_per_piece * kBlockRows);
    const std::size_t end = std::min(n, (p + 1) * blocks_per_piece * kBlockRows);
    partial[p] = count_rows(columns, begin, end, groups_of_column, used);
  });
  std::vector<std::int64_t> counts(group_count, 0);
  for (const auto& part : partial) {
    for (std::size_t g = 0; g < part.size(); ++g) counts[g] += part[g];
  }
  return counts;
}

void mark_bits(const std::int64_t* marks, std::size_t n, std::uint64_t* bits) {
  for (std::size_t w = 0; w * 64 < n; ++w) {
    const std::size_t begin = w * 64;
    const std::size_t end = std::min(n, begin + 64);
    std::uint64_t word = 0;
    for (std::size_t i = begin; i < end; ++i) {
      word |= static_cast<std::uint64_t>(marks[i] != 0) << (i - begin);
    }
    bits[w] = word;
  }
}

std::vector<std::int64_t> count_marked_bits(
    const std::vector<const std::uint64_t*>& bits, std::size_t n,
    const std::vector<std::vector<std::int32_t>>& groups_of_column, std::size_t group_count,
    std::size_t threads) {
  const std::size_t words = (n + 63) / 64;
  // Pieces of words whose group unions stay in cache.
  constexpr std::size_t kPieceWords = 1024;
  const std::size_t pieces = (words + kPieceWords - 1) / kPieceWords;
  std::vector<std::vector<std::int64_t>> partial(pieces);
  for_each_piece(pieces, threads, [&](std::size_t p) {
    const std::size_t begin = p * kPieceWords;
    const std::size_t end = std::min(words, begin + kPieceWords);
    std::vector<std::uint64_t> any(group_count * kPieceWords, 0);
    for (std::size_t c = 0; c < bits.size(); ++c) {
      for (std::int32_t g : groups_of_column[c]) {
        std::uint64_t* acc = any.data() + static_cast<std::size_t>(g) * kPieceWords;
        for (std::size_t w = begin; w < end; ++w) acc[w - begin] |= bits[c][w];
      }
    }
    std::vector<std::int64_t> counts(group_count, 0);
    for (std::size_t g = 0; g < group_count; ++g) {
      const std::uint64_t* acc = any.data() + g * kPieceWords;
      for (std::size_t w = 0; w < end - begin; ++w) {
        counts[g] += static_cast<std::int64_t>(std::bitset<64>(acc[w]).count());
      }
    }
    partial[p] = std::move(counts);
  });
  std::vector<std::int64_t> counts(group_count, 0);
  for (const auto& part : partial) {
    for (std::size_t g = 0; g < part.size(); ++g) counts[g] += part[g];
  }
  return counts;
}

}  // namespace kvcore

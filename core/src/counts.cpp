/*
 * Packs per-row marks into 64-bit words and counts, per group, the rows marked in any of the
 * group's columns. Pieces of 1024 words run in parallel, each ORing every column's bits into the
 * accumulators of that column's groups. Each piece then popcounts its groups, and the per-piece
 * counts are summed at the end.
 */
#include "kvcore/counts.hpp"

#include <algorithm>
#include <bitset>

#include "kvcore/parallel.hpp"

namespace kvcore {

void mark_bits(const std::int64_t* marks, std::size_t n, std::uint64_t* bits) {
  for (std::size_t w = 0; w * 64 < n; ++w) {
    const std::size_t begin = w * 64;
    const std::size_t end = std::min(n, begin + 64);
    std::uint64_t word = 0;
    for (std::size_t i = begin; i < end; ++i) {
      // Row i sets bit i mod 64 of word i/64. Bits past n in the last word stay 0, so popcounts
      // never count beyond n.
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
    // The accumulators start at zero per piece, so a row counts once per group however many of the
    // group's columns mark it.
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
    // Each piece writes only its own slot, and the loop below adds the slots in piece order.
    partial[p] = std::move(counts);
  });
  std::vector<std::int64_t> counts(group_count, 0);
  for (const auto& part : partial) {
    for (std::size_t g = 0; g < part.size(); ++g) counts[g] += part[g];
  }
  return counts;
}

}  // namespace kvcore

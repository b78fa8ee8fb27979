/*
 * Tests count_marked_bits, which counts for each group the rows marked in at least one of that
 * group's mark columns. The columns are bits packed into 64-bit words by mark_bits. A helper packs
 * 0/1 columns so that results can be compared with direct per-row counts, across thread counts and
 * with empty input.
 */
#include "kvcore/counts.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

// The counts by bits of 0/1 mark columns.
std::vector<std::int64_t> count_marks(const std::vector<std::vector<std::int64_t>>& cols,
                                      std::size_t n,
                                      const std::vector<std::vector<std::int32_t>>& groups,
                                      std::size_t group_count, std::size_t threads = 1) {
  // One word per 64 rows, rounded up: 3 rows need one word and 140002 rows need 2188.
  std::vector<std::vector<std::uint64_t>> words(cols.size(),
                                                std::vector<std::uint64_t>((n + 63) / 64));
  std::vector<const std::uint64_t*> bits;
  for (std::size_t c = 0; c < cols.size(); ++c) {
    kvcore::mark_bits(cols[c].data(), n, words[c].data());
    bits.push_back(words[c].data());
  }
  return kvcore::count_marked_bits(bits, n, groups, group_count, threads);
}

TEST(CountMarkedBits, RowsCountOncePerGroupWhateverTheirMarks) {
  // Three rows, three mark columns. Group 0 holds all, group 1 the first two, group 2 the last,
  // group 3 nothing.
  const std::vector<std::int64_t> a{1, 0, 0}, b{1, 0, 1}, c{0, 0, 1};
  // a and b belong to groups 0 and 1, c to groups 0 and 2. Group 0 gets rows 0 and 2, giving 2,
  // and so does group 1 through b. Group 2 gets only row 2 through c, and group 3 has no column.
  const auto counts = count_marks({a, b, c}, 3, {{0, 1}, {0, 1}, {0, 2}}, 4);
  EXPECT_EQ(counts, (std::vector<std::int64_t>{2, 2, 1, 0}));
}

TEST(CountMarkedBits, MatchesAPlainCountAcrossPieces) {
  std::mt19937 rng(5);
  const std::size_t n = 70001 * 2;  // several pieces of words, and a partial last word
  std::vector<std::vector<std::int64_t>> cols(6, std::vector<std::int64_t>(n));
  for (auto& col : cols) {
    for (auto& v : col) v = (rng() % 7 == 0) ? 1 : 0;
  }
  const std::vector<std::vector<std::int32_t>> groups{{0, 1}, {0}, {0, 2}, {0, 1, 2}, {0}, {}};
  std::vector<std::int64_t> expected(3, 0);
  for (std::int32_t g = 0; g < 3; ++g) {
    for (std::size_t r = 0; r < n; ++r) {
      std::int64_t sum = 0;
      for (std::size_t c = 0; c < cols.size(); ++c) {
        for (std::int32_t cg : groups[c]) {
          if (cg == g) sum += cols[c][r];
        }
      }
      // A row adds one to a group if any of the group's columns marks it, however many do.
      expected[static_cast<std::size_t>(g)] += sum > 0;
    }
  }
  // The pieces shared among threads, more threads than pieces of work included.
  for (std::size_t threads : {1, 2, 5, 64}) {
    EXPECT_EQ(count_marks(cols, n, groups, 3, threads), expected) << threads;
  }
}

TEST(CountMarkedBits, NoRowsOrNoColumns) {
  // The result has group_count entries, all zero, even with no rows or no columns.
  EXPECT_EQ(kvcore::count_marked_bits({}, 5, {}, 2), (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(kvcore::count_marked_bits({}, 0, {}, 0), (std::vector<std::int64_t>{}));
  EXPECT_EQ(kvcore::count_marked_bits({}, 0, {}, 2, 4), (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(count_marks({{}, {}}, 0, {{0}, {1}}, 2), (std::vector<std::int64_t>{0, 0}));
}

TEST(MarkBits, OneBitPerNonZeroMarkAndAZeroTail) {
  const std::vector<std::int64_t> marks{1, 0, 2, -1, 0};
  std::uint64_t word = ~0ull;
  kvcore::mark_bits(marks.data(), marks.size(), &word);
  // Any nonzero mark, negative included, sets the bit of its row: rows 0, 2 and 3 give 0b01101.
  // Bits from row 5 up are cleared although the word started all ones.
  EXPECT_EQ(word, 0b01101ull);
  EXPECT_EQ(kvcore::count_marked_bits({&word}, 5, {{0, 1}}, 3),
            (std::vector<std::int64_t>{3, 3, 0}));
}

}  // namespace

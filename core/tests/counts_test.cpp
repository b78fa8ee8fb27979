#include "kvcore/counts.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(CountMarkedRows, RowsCountOncePerGroupWhateverTheirMarks) {
  // Three rows, three mark columns. Group 0 holds all, group 1 the first two, group 2 the last,
  // group 3 nothing.
  const std::vector<std::int64_t> a{1, 0, 0}, b{1, 0, 1}, c{0, 0, 1};
  const auto counts = kvcore::count_marked_rows({a, b, c}, 3, {{0, 1}, {0, 1}, {0, 2}}, 4);
  EXPECT_EQ(counts, (std::vector<std::int64_t>{2, 2, 1, 0}));
}

TEST(CountMarkedRows, SumsNotAny) {
  const std::vector<std::int64_t> a{-1, 2}, b{1, -1};
  EXPECT_EQ(kvcore::count_marked_rows({a, b}, 2, {{0}, {0}}, 1), (std::vector<std::int64_t>{1}));
}

TEST(CountMarkedRows, MatchesAPlainCountAcrossRowBlocks) {
  std::mt19937 rng(5);
  const std::size_t n = 10000;  // more than one row block, and a partial last block
  std::vector<std::vector<std::int64_t>> cols(6, std::vector<std::int64_t>(n));
  for (auto& col : cols) {
    for (auto& v : col) v = (rng() % 7 == 0) ? 1 : 0;
  }
  const std::vector<std::vector<std::int32_t>> groups{{0, 1}, {0}, {0, 2}, {0, 1, 2}, {0}, {}};
  std::vector<kvcore::Span<std::int64_t>> spans(cols.begin(), cols.end());
  const auto counts = kvcore::count_marked_rows(spans, n, groups, 3);
  for (std::int32_t g = 0; g < 3; ++g) {
    std::int64_t expected = 0;
    for (std::size_t r = 0; r < n; ++r) {
      std::int64_t sum = 0;
      for (std::size_t c = 0; c < cols.size(); ++c) {
        for (std::int32_t cg : groups[c]) {
          if (cg == g) sum += cols[c][r];
        }
      }
      expected += sum > 0;
    }
    EXPECT_EQ(counts[static_cast<std::size_t>(g)], expected) << g;
  }
}

TEST(CountMarkedRows, NoRowsOrNoColumns) {
  EXPECT_EQ(kvcore::count_marked_rows({}, 5, {}, 2), (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(kvcore::count_marked_rows({}, 0, {}, 0), (std::vector<std::int64_t>{}));
}

}  // namespace

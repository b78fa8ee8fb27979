/*
 * Tests top_two_margin, which writes, for each row of a row-major rows by cols array, its largest
 * value minus its second largest. Results are checked against sorting each row, and through ties,
 * NaN, infinities, one column and zero columns.
 */
#include "kvcore/margins.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

std::vector<double> margins(const std::vector<double>& values, std::size_t cols) {
  // Zero columns give no row count from the values, so three rows are requested to see that each
  // receives NaN.
  const std::size_t rows = cols ? values.size() / cols : 3;
  std::vector<double> out(rows, -1.0);
  kvcore::top_two_margin(kvcore::Span<double>(values), rows, cols, out.data());
  return out;
}

TEST(TopTwoMargin, HighestMinusSecondWhereverTheyStand) {
  const auto out = margins({0.25, 0.625, 0.125,  //
                            0.7, 0.1, 0.2,       //
                            0.1, 0.2, 0.7},
                           3);
  EXPECT_DOUBLE_EQ(out[0], 0.375);
  EXPECT_DOUBLE_EQ(out[1], 0.5);
  EXPECT_DOUBLE_EQ(out[2], 0.5);
}

TEST(TopTwoMargin, EqualTopValuesGiveZero) {
  const auto out = margins({0.5, 0.5, 0.4,  //
                            0.6, 0.3, 0.3},
                           3);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_DOUBLE_EQ(out[1], 0.3);  // a tie below the top does not matter
}

TEST(TopTwoMargin, MatchesSortingEveryRow) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::size_t rows = 500, cols = 5;
  std::vector<double> values(rows * cols);
  for (auto& v : values) v = unit(rng);
  const auto out = margins(values, cols);
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<double> row(values.begin() + r * cols, values.begin() + (r + 1) * cols);
    std::sort(row.begin(), row.end());
    // Exact equality is expected because both sides subtract the same two doubles.
    EXPECT_EQ(out[r], row[cols - 1] - row[cols - 2]) << r;
  }
}

TEST(TopTwoMargin, NaNAndInfinitiesFollowSortedOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Rows are (0.3, NaN), (-inf, 0.3) and (inf, inf); a NaN anywhere in a row makes its margin NaN.
  const auto out = margins({0.3, nan, -inf, 0.3, inf, inf}, 2);
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_EQ(out[1], inf);
  EXPECT_TRUE(std::isnan(out[2]));  // inf - inf
}

TEST(TopTwoMargin, OneColumnIsTheValueNoColumnIsNaN) {
  const auto one = margins({0.8, 0.2}, 1);
  EXPECT_DOUBLE_EQ(one[0], 0.8);
  EXPECT_DOUBLE_EQ(one[1], 0.2);
  const auto none = margins({}, 0);
  for (double v : none) EXPECT_TRUE(std::isnan(v));
}

}  // namespace

#include "kvcore/breaks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using Values = std::vector<double>;

Values values_at(const Values& sorted, const kvcore::BreakPositions& positions) {
  Values out;
  for (std::size_t p : positions) out.push_back(sorted.at(p));
  return out;
}

Values breaks(Values values, std::size_t n_classes) {
  std::sort(values.begin(), values.end());
  return values_at(values, kvcore::jenks_break_positions(values, n_classes));
}

// Expected values as jenkspy 0.4.1 gives them for the same input.
TEST(JenksBreakPositions, MatchesJenkspy) {
  EXPECT_EQ(breaks({1.3, 7.1, 7.3, 2.3, 3.9, 4.1, 7.8, 1.2, 4.3, 7.3, 5.0, 4.3}, 3),
            (Values{1.2, 2.3, 5.0, 7.8}));
  // A first class of one value repeats the minimum as its upper bound.
  EXPECT_EQ(breaks({1, 5, 3, 9, 4, 4, 2, 8}, 4), (Values{1, 1, 3, 5, 9}));
  EXPECT_EQ(breaks({4, 1, 3, 2}, 4), (Values{1, 1, 2, 3, 4}));
  EXPECT_EQ(breaks({2, 9, 5}, 1), (Values{2, 9}));
}

TEST(JenksBreakPositions, FewerDistinctValuesThanClassesGiveEachValueAClass) {
  EXPECT_EQ(breaks({7, 7, 7, 7, 7}, 4), (Values{7, 7, 7, 7, 7}));
  EXPECT_EQ(breaks({0.5, 0.5, 0.5, 0.5}, 4), (Values{0.5, 0.5, 0.5, 0.5, 0.5}));
  EXPECT_EQ(breaks({1, 2, 1, 2, 1, 2}, 4), (Values{1, 1, 1, 1, 2}));
  EXPECT_EQ(breaks({3, 1}, 4), (Values{1, 1, 1, 1, 3}));
  EXPECT_EQ(breaks({1, 2, 3}, 4), (Values{1, 1, 1, 2, 3}));
  // Squares beyond the double range take the same form, reading no row outside the values.
  EXPECT_EQ(breaks({1e200, 1e200, 0, 0}, 4), (Values{0, 0, 0, 0, 1e200}));
  EXPECT_EQ(breaks({1e308, -1e308, 1e308, -1e308, 0}, 4),
            (Values{-1e308, -1e308, -1e308, 0, 1e308}));
}

TEST(JenksBreakPositions, OverflowingCostsStayWithinTheValues) {
  // jenkspy's costs are infinite or NaN here; no class start is ever chosen.
  const Values out = breaks({1e200, 0, 1e200, 0, 5}, 3);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
  EXPECT_EQ(out.front(), 0);
  EXPECT_EQ(out.back(), 1e200);
}

TEST(JenksBreakPositions, NoValuesOrNoClassesGiveNoBreaks) {
  EXPECT_TRUE(breaks({}, 4).empty());
  EXPECT_TRUE(breaks({1, 2}, 0).empty());
}

// --- the fast route against the recurrence ---------------------------------------------------

struct Shape {
  const char* name;
  // Draws n values.
  Values (*draw)(std::mt19937_64&, std::size_t);
  // Whether the fast route answers nine times in ten; where jenkspy's rounding decides, it may
  // leave much to jenkspy, but what it answers must still be exact.
  bool mostly_answered = true;
};

template <typename Draw>
Values drawn(std::size_t n, Draw draw) {
  Values out(n);
  for (double& v : out) v = draw();
  return out;
}

Values ages(std::mt19937_64& rng, std::size_t n) {
  std::uniform_int_distribution<int> age(18, 80);
  return drawn(n, [&] { return age(rng); });
}

Values cents(std::mt19937_64& rng, std::size_t n) {
  std::lognormal_distribution<double> amount(4.0, 1.0);
  return drawn(n, [&] { return std::round(amount(rng) * 100) / 100; });
}

Values continuous(std::mt19937_64& rng, std::size_t n) {
  std::normal_distribution<double> value(0.0, 1000.0);
  return drawn(n, [&] { return value(rng); });
}

Values one_decimal(std::mt19937_64& rng, std::size_t n) {
  std::uniform_int_distribution<int> tenths(0, 30);
  return drawn(n, [&] { return tenths(rng) / 10.0; });
}

Values negative_whole(std::mt19937_64& rng, std::size_t n) {
  std::uniform_int_distribution<int> value(-50, 50);
  return drawn(n, [&] { return value(rng); });
}

// Spread tiny against the magnitude: jenkspy's costs are rounding noise.
Values offset_whole(std::mt19937_64& rng, std::size_t n) {
  std::uniform_int_distribution<int> value(0, 5);
  return drawn(n, [&] { return 1e8 + value(rng); });
}

// Squares that underflow.
Values underflowing(std::mt19937_64& rng, std::size_t n) {
  std::uniform_int_distribution<int> value(1, 9);
  return drawn(n, [&] { return value(rng) * 1e-160; });
}

class FastRoute : public ::testing::TestWithParam<Shape> {};

// Where the fast route answers, it gives the recurrence's positions exactly; on these shapes it
// answers nearly always.
TEST_P(FastRoute, GivesTheRecurrencesBreaks) {
  std::mt19937_64 rng(20);
  std::size_t answered = 0, tried = 0;
  for (int round = 0; round < 150; ++round) {
    const std::size_t n = std::uniform_int_distribution<std::size_t>(2, 160)(rng);
    Values values = GetParam().draw(rng, n);
    std::sort(values.begin(), values.end());
    const std::size_t distinct = kvcore::distinct_count(values);
    // Every third round takes a class count near the distinct count, where ties are common.
    const std::size_t most = std::min<std::size_t>(distinct, 7);
    std::size_t k = std::uniform_int_distribution<std::size_t>(1, most)(rng);
    if (round % 3 == 0) k = std::max<std::size_t>(1, distinct - round % 2);
    const auto fast = kvcore::fast_jenks_break_positions(values, k);
    ++tried;
    if (!fast) continue;
    ++answered;
    ASSERT_EQ(values_at(values, *fast), values_at(values, kvcore::jenks_break_positions(values, k)))
        << GetParam().name << " n=" << n << " k=" << k;
  }
  if (GetParam().mostly_answered) EXPECT_GE(answered * 10, tried * 9) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Shapes, FastRoute,
                         ::testing::Values(Shape{"ages", ages}, Shape{"cents", cents},
                                           Shape{"continuous", continuous},
                                           Shape{"one_decimal", one_decimal},
                                           Shape{"negative_whole", negative_whole},
                                           Shape{"offset_whole", offset_whole, false},
                                           Shape{"underflowing", underflowing, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FastRoute, WholeNumbersAnswerOnTheirRuns) {
  // Many rows, few distinct values: the route works on the runs, so it needs no table per row.
  std::mt19937_64 rng(7);
  Values values = ages(rng, 200000);
  std::sort(values.begin(), values.end());
  const auto fast = kvcore::fast_jenks_break_positions(values, 6);
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(fast->size(), 7u);
  EXPECT_TRUE(std::is_sorted(fast->begin(), fast->end()));
}

TEST(FastRoute, LeavesToJenkspyWhatItCannotVouchFor) {
  // Costs that are rounding noise against the magnitude, and a class count whose tables would
  // outgrow the bound.
  Values offset;
  for (int i = 0; i < 400; ++i) offset.push_back(1e8 + 0.001 * (i % 37));
  std::sort(offset.begin(), offset.end());
  EXPECT_FALSE(kvcore::fast_jenks_break_positions(offset, 4).has_value());
  Values many(5000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = i + 0.5;
  EXPECT_FALSE(kvcore::fast_jenks_break_positions(many, 2000).has_value());
}

TEST(FastRoute, OverflowingCostsTakeTheRecurrence) {
  // jenkspy's own tables are read uninitialised here; the recurrence's answer stays in bounds.
  for (const Values& values : {Values{0, 0, 1, 1e200, 2e200}, Values{-1e300, 0, 1, 5, 1e300}}) {
    const auto fast = kvcore::fast_jenks_break_positions(values, 3);
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(*fast, kvcore::jenks_break_positions(values, 3));
  }
}

TEST(FastRoute, NeedsAsManyValuesAsClasses) {
  EXPECT_FALSE(kvcore::fast_jenks_break_positions(Values{}, 1).has_value());
  EXPECT_FALSE(kvcore::fast_jenks_break_positions(Values{1, 2}, 3).has_value());
  EXPECT_EQ(*kvcore::fast_jenks_break_positions(Values{1, 2, 3}, 1),
            (kvcore::BreakPositions{0, 2}));
}

}  // namespace

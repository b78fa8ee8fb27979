#include "kvcore/pairs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_map>

namespace {

using Pairs = std::vector<std::pair<std::int32_t, std::int32_t>>;

TEST(RarePairs, AbsentAndScarcePairsOfExpectedSize) {
  // Two sources (600 and 400 rows) and two targets (500 and 500): independence predicts 300, 300,
  // 200 and 200 rows. Pair (0, 1) is absent, (1, 0) holds 5 of its predicted 200 (2.5 %).
  std::vector<kvcore::PairCount> observed{{0, 0, 600}, {1, 0, 5}, {1, 1, 395}};
  const Pairs rare = kvcore::find_rare_pairs({600, 400}, {500, 500}, observed, {10.0, 0.05});
  EXPECT_EQ(rare, (Pairs{{0, 1}, {1, 0}}));
}

TEST(RarePairs, SmallExpectationsAreNotJudged) {
  // The minority target is predicted about 1 row with the minority source: its absence says
  // nothing; with the majority source it is predicted about 9 rows, still below the floor of 10.
  std::vector<kvcore::PairCount> observed{{0, 0, 900}, {1, 0, 90}, {0, 1, 10}};
  EXPECT_TRUE(kvcore::find_rare_pairs({910, 90}, {990, 10}, observed, {10.0, 0.05}).empty());
}

TEST(RarePairs, ShareBoundaryIsInclusive) {
  // Predicted rows of (0, 1): 1000 * 0.5 * 0.5 = 250; 12.5 rows is exactly 5 %.
  std::vector<kvcore::PairCount> observed{
      {0, 0, 237.5}, {0, 1, 12.5}, {1, 0, 262.5}, {1, 1, 487.5}};
  EXPECT_EQ(kvcore::find_rare_pairs({250, 250}, {500, 500}, observed, {10.0, 0.05}),
            (Pairs{{0, 1}}));
}

TEST(RarePairs, RowsOfUnlistedCategoriesCountAmongAllPairs) {
  // 40 rows hold both values, 20 of them with a source category the list lacks: each listed pair
  // is predicted 40 * 0.5 * 0.5 = 10 rows, so the two absent pairs are rare.
  std::vector<kvcore::PairCount> observed{{0, 0, 10}, {1, 1, 10}, {-1, 0, 20}};
  EXPECT_EQ(kvcore::find_rare_pairs({1, 1}, {1, 1}, observed, {10.0, 0.05}),
            (Pairs{{0, 1}, {1, 0}}));
}

TEST(RarePairs, NothingObservedNothingRare) {
  EXPECT_TRUE(kvcore::find_rare_pairs({5, 5}, {5, 5}, {}, {1.0, 0.05}).empty());
  EXPECT_TRUE(kvcore::find_rare_pairs({}, {}, {}, {1.0, 0.05}).empty());
}

}  // namespace

namespace {

std::vector<std::int32_t> rare_of(double n_s, std::vector<double> n_t, double rows,
                                  std::unordered_map<std::int32_t, double> observed) {
  const double upper = std::trunc(0.02 * rows);
  return kvcore::rare_targets(n_s, n_t, rows, 0.1, 2, upper, observed);
}

TEST(RareTargets, ExpectedCountsFollowTheDoubleOrderOfOperations) {
  // 5.000000000000001 truncates to 5; upper threshold 20.
  EXPECT_EQ(rare_of(500, {100}, 1000, {{0, 4}}), (std::vector<std::int32_t>{0}));
  EXPECT_EQ(rare_of(500, {100}, 1000, {{0, 5}}), (std::vector<std::int32_t>{}));
  // 2.9999999999999996 truncates to 2: never rare.
  EXPECT_EQ(rare_of(34, {180}, 204, {}), (std::vector<std::int32_t>{}));
  EXPECT_EQ(rare_of(45, {136}, 204, {}), (std::vector<std::int32_t>{}));
  // 200 rows: upper threshold 4, only an expected count of 3 qualifies.
  EXPECT_EQ(rare_of(100, {60, 80}, 200, {}), (std::vector<std::int32_t>{0}));
  EXPECT_EQ(rare_of(100, {60, 80}, 199, {}), (std::vector<std::int32_t>{}));
}

TEST(RareTargets, AbsentPairsCountZeroAndAreListedInTargetOrder) {
  EXPECT_EQ(rare_of(500, {100, 10, 120}, 1000, {{2, 1}}), (std::vector<std::int32_t>{0, 2}));
}

}  // namespace

/*
 * Checks merge_ranges and repair_bucket_splits. merge_ranges orders ranges by lower bound and
 * joins each range whose gap to its group's upper bound is at most buffer times the overall span,
 * summing their counts. repair_bucket_splits opens the outer bucket ends to infinity. Merged
 * groups name the source indexes of their bounds, so run maps those indexes back to values before
 * comparing.
 */
#include "kvcore/ranges.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Parallel columns with one entry per range; view takes its length from mins, so all three must be
// equally long.
struct Input {
  std::vector<double> mins, maxs;
  std::vector<std::int64_t> counts;
  kvcore::RangeInputs view() const {
    return {mins.data(), maxs.data(), counts.data(), mins.size()};
  }
};

struct Out {
  double min, max;
  std::int64_t count;
  bool operator==(const Out& o) const { return min == o.min && max == o.max && count == o.count; }
};

std::vector<Out> run(const Input& in, double buffer, bool discard, bool is_integer) {
  auto merged = kvcore::merge_ranges(in.view(), buffer, discard, is_integer);
  EXPECT_TRUE(merged.has_value());
  std::vector<Out> out;
  for (const auto& m : *merged)
    out.push_back({in.mins[m.min_source], in.maxs[m.max_source], m.count});
  return out;
}

TEST(MergeRanges, GapUpToThresholdIsBridged) {
  // Span 10, threshold 1.0: a gap of exactly 1 merges, a gap of 1.5 does not.
  EXPECT_EQ(run({{0, 5}, {4, 10}, {2, 3}}, 0.1, false, false), (std::vector<Out>{{0, 10, 5}}));
  EXPECT_EQ(run({{0, 5.5}, {4, 10}, {2, 3}}, 0.1, false, false),
            (std::vector<Out>{{0, 4, 2}, {5.5, 10, 3}}));
}

// Ranges [0, 3] and [4, 7] leave a gap of 1, while [0, 3] and [5, 7] leave 2, above even the
// rounded threshold.
TEST(MergeRanges, IntegerThresholdIsRoundedUp) {
  // 0.1 * 7 is a little above 0.7: bridged only once rounded up to 1.
  Input in{{0, 4}, {3, 7}, {1, 1}};
  EXPECT_EQ(run(in, 0.1, false, true), (std::vector<Out>{{0, 7, 2}}));
  EXPECT_EQ(run(in, 0.1, false, false).size(), 2u);
  EXPECT_EQ(run({{0, 5}, {3, 7}, {1, 1}}, 0.1, false, true).size(), 2u);
}

// Sorted by lower bound, the ranges are [0, 1], [1, 2] and [5, 7]; a span of 7 gives a threshold
// of 0.7, so only the first two join.
TEST(MergeRanges, UnsortedInputComparesWithTheGroupUnion) {
  EXPECT_EQ(run({{5, 0, 1}, {7, 1, 2}, {1, 2, 3}}, 0.1, false, false),
            (std::vector<Out>{{0, 2, 5}, {5, 7, 1}}));
  // [2, 3] lies inside [0, 10]; [11, 12] is compared with the union's max 10, not with 3.
  EXPECT_EQ(run({{0, 2, 11}, {10, 3, 12}, {1, 1, 1}}, 0.1, false, false),
            (std::vector<Out>{{0, 12, 3}}));
}

// A span of 0 gives a threshold of 0, and a gap of 0 is still at most the threshold.
TEST(MergeRanges, ZeroSpanMergesTouchingRanges) {
  EXPECT_EQ(run({{2, 2, 2}, {2, 2, 2}, {1, 2, 3}}, 0.1, false, true),
            (std::vector<Out>{{2, 2, 6}}));
}

// A count of 5 in 1000 is exactly 0.5 % and is dropped, while 6 is kept; with all counts 0, every
// group holds 0 % and goes.
TEST(MergeRanges, DiscardDropsGroupsAtOrBelowHalfAPercent) {
  EXPECT_EQ(run({{0, 50}, {1, 100}, {5, 995}}, 0.1, true, false),
            (std::vector<Out>{{50, 100, 995}}));
  EXPECT_EQ(run({{0, 50}, {1, 100}, {6, 994}}, 0.1, true, false).size(), 2u);
  EXPECT_TRUE(run({{0, 2}, {1, 3}, {0, 0}}, 0.0, true, false).empty());
}

// With buffer 0, gaps of 1 never join, so each of n groups holds 1/n of the rows: above 0.5 % for
// 199, exactly 0.5 % for 200.
TEST(MergeRanges, DiscardBoundaryWithEqualCounts) {
  for (std::size_t n : {199u, 200u}) {
    Input in;
    for (std::size_t i = 0; i < n; ++i) {
      in.mins.push_back(2.0 * i);
      in.maxs.push_back(2.0 * i + 1);
      in.counts.push_back(7);
    }
    EXPECT_EQ(run(in, 0.0, true, false).size(), n == 199 ? 199u : 0u);
  }
}

TEST(MergeRanges, StableOrderKeepsTheFirstOfEqualLowerBounds) {
  auto merged = kvcore::merge_ranges(Input{{1, 1}, {3, 2}, {1, 1}}.view(), 0.1, false, false);
  ASSERT_TRUE(merged && merged->size() == 1);
  EXPECT_EQ((*merged)[0].min_source, 0u);
  EXPECT_EQ((*merged)[0].max_source, 0u);  // a later equal max does not replace the first
}

// The span from -max to max overflows to infinity; an integer threshold must be finite, while a
// float threshold may be infinite.
TEST(MergeRanges, NonFiniteIntegerThresholdIsRefused) {
  const double big = std::numeric_limits<double>::max();
  Input in{{-big, big}, {0, big}, {1, 1}};
  EXPECT_FALSE(kvcore::merge_ranges(in.view(), 0.1, false, true).has_value());
  EXPECT_TRUE(kvcore::merge_ranges(in.view(), 0.1, false, false).has_value());
}

// An empty input is a success with no groups, not a refusal.
TEST(MergeRanges, EmptyInput) {
  auto merged = kvcore::merge_ranges(Input{}.view(), 0.1, true, true);
  ASSERT_TRUE(merged.has_value());
  EXPECT_TRUE(merged->empty());
}

}  // namespace

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// With tails discarded, a lower end equal to the next split becomes -inf and an upper end not
// above the previous one becomes +inf. The vector keeps its length, so bucket indexes stay put.
// {1, 1} shows an end is replaced even when the call then fails.
TEST(RepairBucketSplits, TailEndsBecomeInfiniteWithoutMovingIndexes) {
  struct Case {
    std::vector<double> splits;
    bool tails_discarded;
    bool ok;
    std::vector<double> repaired;
  };
  const Case cases[] = {
      // A skewed column whose lower tail value is its minimum.
      {{0, 0, 45, 90, 100}, true, true, {-kInf, 0, 45, 90, 100}},
      // A narrow integer column whose grid ends above its maximum.
      {{0, 2, 27, 52, 77, 102, 100}, true, true, {0, 2, 27, 52, 77, 102, kInf}},
      {{5, 5, 5}, true, true, {-kInf, 5, kInf}},
      {{0, 3, 6, 9, 12}, false, true, {0, 3, 6, 9, 12}},
      // Without discarded tails nothing is repaired.
      {{0, 0, 1}, false, false, {0, 0, 1}},
      // Fewer than two buckets, or an unordered or NaN boundary inside.
      {{0, 3}, false, false, {0, 3}},
      {{1, 1}, true, false, {-kInf, 1}},
      {{0, 5, 4, 9}, false, false, {0, 5, 4, 9}},
      {{0, std::nan(""), 9}, false, false, {0, std::nan(""), 9}},
  };
  for (const Case& c : cases) {
    std::vector<double> splits = c.splits;
    EXPECT_EQ(kvcore::repair_bucket_splits(splits, c.tails_discarded), c.ok);
    ASSERT_EQ(splits.size(), c.repaired.size());
    for (std::size_t i = 0; i < splits.size(); ++i) {
      // NaN never equals itself, so NaN boundaries are compared with isnan.
      if (std::isnan(c.repaired[i]))
        EXPECT_TRUE(std::isnan(splits[i]));
      else
        EXPECT_EQ(splits[i], c.repaired[i]);
    }
  }
}

}  // namespace

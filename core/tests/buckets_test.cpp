#include "kvcore/buckets.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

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
      if (std::isnan(c.repaired[i]))
        EXPECT_TRUE(std::isnan(splits[i]));
      else
        EXPECT_EQ(splits[i], c.repaired[i]);
    }
  }
}

}  // namespace

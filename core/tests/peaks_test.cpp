/*
 * Checks that peak reports the first position holding the largest value and whether no other
 * position holds it, including where a NaN falls among numbers.
 */
#include "kvcore/peaks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

const double kNaN = std::nan("");

TEST(Peaks, FirstLargestPositionAndWhetherItIsAlone) {
  struct Case {
    std::vector<double> values;
    std::size_t position;
    bool unique;
  };
  const Case cases[] = {
      {{0.2, 0.8}, 1, true}, {{0.5, 0.5}, 0, false},        {{0.1, 0.45, 0.45}, 1, false},
      {{0.7}, 0, true},      {{-1.0, -0.5, -2.0}, 1, true}, {{1.0, 0.0, 1.0, 0.0}, 0, false},
  };
  for (const Case& c : cases) {
    const kvcore::Peak p = kvcore::peak(c.values.data(), c.values.size());
    EXPECT_EQ(p.position, c.position);
    EXPECT_EQ(p.unique, c.unique);
  }
}

TEST(Peaks, NaNFollowsPythonsMax) {
  // max([nan, 1.0]) is nan, which equals nothing; max([1.0, nan]) is 1.0.
  const double leading[] = {kNaN, 1.0};
  const kvcore::Peak a = kvcore::peak(leading, 2);
  EXPECT_EQ(a.position, 0u);
  EXPECT_FALSE(a.unique);
  const double trailing[] = {1.0, kNaN};
  // A trailing NaN never compares larger than 1.0, so it neither takes the peak nor ties with it.
  const kvcore::Peak b = kvcore::peak(trailing, 2);
  EXPECT_EQ(b.position, 0u);
  EXPECT_TRUE(b.unique);
}

}  // namespace

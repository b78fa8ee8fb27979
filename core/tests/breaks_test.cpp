#include "kvcore/breaks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

std::vector<double> breaks(std::vector<double> values, std::size_t n_classes) {
  std::sort(values.begin(), values.end());
  return kvcore::fisher_jenks_breaks(values.data(), values.size(), n_classes);
}

using Breaks = std::vector<double>;

// Expected values as jenkspy 0.4.1 gives them for the same input.
TEST(FisherJenksBreaks, MatchesJenkspyWhereItAcceptsTheInput) {
  EXPECT_EQ(breaks({1.3, 7.1, 7.3, 2.3, 3.9, 4.1, 7.8, 1.2, 4.3, 7.3, 5.0, 4.3}, 3),
            (Breaks{1.2, 2.3, 5.0, 7.8}));
  // A first class of one value repeats the minimum as its upper bound.
  EXPECT_EQ(breaks({1, 5, 3, 9, 4, 4, 2, 8}, 4), (Breaks{1, 1, 3, 5, 9}));
  EXPECT_EQ(breaks({4, 1, 3, 2}, 4), (Breaks{1, 1, 2, 3, 4}));
  EXPECT_EQ(breaks({2, 9, 5}, 1), (Breaks{2, 9}));
}

TEST(FisherJenksBreaks, FewerDistinctValuesThanClasses) {
  EXPECT_EQ(breaks({7, 7, 7, 7, 7}, 4), (Breaks{7, 7, 7, 7, 7}));
  EXPECT_EQ(breaks({0.5, 0.5, 0.5, 0.5}, 4), (Breaks{0.5, 0.5, 0.5, 0.5, 0.5}));
  const Breaks two = breaks({1, 2, 1, 2, 1, 2}, 4);
  ASSERT_EQ(two.size(), 5u);
  EXPECT_TRUE(std::is_sorted(two.begin(), two.end()));
  EXPECT_EQ(two.front(), 1);
  EXPECT_EQ(two.back(), 2);
}

TEST(FisherJenksBreaks, FewerValuesThanClassesStayAscending) {
  for (const auto& values : {Breaks{7}, Breaks{7, 7, 7}, Breaks{1, 2, 3}, Breaks{3, 1}}) {
    const Breaks out = breaks(values, 4);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
    EXPECT_EQ(out.front(), *std::min_element(values.begin(), values.end()));
    EXPECT_EQ(out.back(), *std::max_element(values.begin(), values.end()));
  }
}

TEST(FisherJenksBreaks, NoValuesOrNoClassesGiveNoBreaks) {
  EXPECT_TRUE(breaks({}, 4).empty());
  EXPECT_TRUE(breaks({1, 2}, 0).empty());
}

}  // namespace

#include "kvcore/classes.hpp"
#include "kvcore/outliers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

TEST(ValueClasses, EqualKeysShareAClassAndNaNMatchesNothing) {
  kvcore::ValueClasses<double> classes;
  EXPECT_EQ(classes.add(1.0), 0);
  EXPECT_EQ(classes.add(2.5), 1);
  EXPECT_EQ(classes.add(1.0), 0);
  EXPECT_EQ(classes.add(std::nan("")), kvcore::kNoClass);
  EXPECT_EQ(classes.add(-0.0), 2);
  const std::vector<double> values{2.5, 0.0, std::nan(""), 1.0, 7.0};
  std::vector<std::int32_t> out(values.size());
  classes.classify(values.data(), values.size(), out.data());
  EXPECT_EQ(out, (std::vector<std::int32_t>{1, 2, kvcore::kNoClass, 0, kvcore::kNoClass}));
}

TEST(ValueClasses, NarrowIntegersAreLookedUpAsWideOnes) {
  kvcore::ValueClasses<std::int64_t> classes;
  classes.add(-3);
  classes.add(300);
  const std::vector<std::int8_t> values{-3, 44, 127};
  std::vector<std::int32_t> out(values.size());
  classes.classify(values.data(), values.size(), out.data());
  EXPECT_EQ(out, (std::vector<std::int32_t>{0, kvcore::kNoClass, kvcore::kNoClass}));
}

TEST(ClassRows, RowsOfEachClassInRowOrder) {
  const std::vector<std::int32_t> row_class{1, kvcore::kNoClass, 0, 1, 1, 0};
  kvcore::ClassRows grouped = kvcore::rows_by_class(row_class.data(), row_class.size(), 3);
  EXPECT_EQ(grouped.offsets, (std::vector<std::size_t>{0, 2, 5, 5}));
  EXPECT_EQ(grouped.rows, (std::vector<std::int64_t>{2, 5, 0, 3, 4}));
}

TEST(ExactInDouble, IntegersBeyondTwoToThe53AreNot) {
  const std::int64_t limit = std::int64_t{1} << 53;
  const std::vector<std::int64_t> fine{-limit, 0, limit};
  const std::vector<std::int64_t> coarse{0, limit + 1};
  const std::vector<std::uint64_t> coarse_unsigned{std::numeric_limits<std::uint64_t>::max()};
  const std::vector<std::int32_t> narrow{std::numeric_limits<std::int32_t>::min()};
  EXPECT_TRUE(kvcore::exact_in_double(fine.data(), fine.size()));
  EXPECT_FALSE(kvcore::exact_in_double(coarse.data(), coarse.size()));
  EXPECT_FALSE(kvcore::exact_in_double(coarse_unsigned.data(), coarse_unsigned.size()));
  EXPECT_TRUE(kvcore::exact_in_double(narrow.data(), narrow.size()));
}

TEST(MarkOutliersAt, OnlyListedRowsAreTestedAndMarksOnlyGrow) {
  const std::vector<double> values{-5, 50, -5, 5, std::nan("")};
  const std::vector<std::int64_t> rows{1, 2, 4};
  std::vector<std::uint8_t> marks{0, 0, 0, 1, 0};
  kvcore::mark_outliers_at(values.data(), rows.data(), rows.size(), kvcore::Bounds{0, 10},
                           marks.data());
  EXPECT_EQ(marks, (std::vector<std::uint8_t>{0, 1, 1, 1, 0}));
}

}  // namespace

/*
 * Tests value classing. ValueClasses numbers distinct keys in order of first addition and
 * classifies whole spans into those numbers, or kNoClass. Class numbers then feed pair marking,
 * grouping rows by class into offsets and row lists, and outlier marking on chosen rows. Integer
 * and bit-pattern set checks are also covered.
 */
#include "kvcore/classes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kvcore/outliers.hpp"

namespace {

TEST(ValueClasses, EqualKeysShareAClassAndNaNMatchesNothing) {
  kvcore::ValueClasses<double> classes;
  EXPECT_EQ(classes.add(1.0), 0);
  EXPECT_EQ(classes.add(2.5), 1);
  EXPECT_EQ(classes.add(1.0), 0);
  // NaN is given kNoClass and is not added, so -0.0 takes class 2; below, 0.0 compares equal to
  // -0.0 and lands in that class.
  EXPECT_EQ(classes.add(std::nan("")), kvcore::kNoClass);
  EXPECT_EQ(classes.add(-0.0), 2);
  const std::vector<double> values{2.5, 0.0, std::nan(""), 1.0, 7.0};
  std::vector<std::int32_t> out(values.size());
  classes.classify(kvcore::Span<double>(values), out.data());
  EXPECT_EQ(out, (std::vector<std::int32_t>{1, 2, kvcore::kNoClass, 0, kvcore::kNoClass}));
}

TEST(ValueClasses, NarrowIntegersAreLookedUpAsWideOnes) {
  kvcore::ValueClasses<std::int64_t> classes;
  classes.add(-3);
  classes.add(300);
  const std::vector<std::int8_t> values{-3, 44, 127};
  std::vector<std::int32_t> out(values.size());
  // Each int8 value is compared as an int64, so -3 finds its key, while 300 cannot occur in int8
  // and never matches.
  classes.classify(kvcore::Span<std::int8_t>(values), out.data());
  EXPECT_EQ(out, (std::vector<std::int32_t>{0, kvcore::kNoClass, kvcore::kNoClass}));
}

TEST(ValueClasses, CloseIntegerKeysUseATableWithTheSameVerdicts) {
  // close has keys spanning only 8 and far adds one at 2^40. Both must agree on every shared
  // value, including neighbours of the keys and the int64 minimum.
  kvcore::ValueClasses<std::int64_t> close;
  close.add(-2);
  close.add(5);
  kvcore::ValueClasses<std::int64_t> far;
  far.add(-2);
  far.add(5);
  far.add(std::int64_t{1} << 40);
  const std::vector<std::int64_t> values{
      -3, -2, 0, 5, 6, std::int64_t{1} << 40, std::numeric_limits<std::int64_t>::min()};
  std::vector<std::int32_t> a(values.size()), b(values.size());
  close.classify(kvcore::Span<std::int64_t>(values), a.data());
  far.classify(kvcore::Span<std::int64_t>(values), b.data());
  const std::int32_t none = kvcore::kNoClass;
  EXPECT_EQ(a, (std::vector<std::int32_t>{none, 0, none, 1, none, none, none}));
  EXPECT_EQ(b, (std::vector<std::int32_t>{none, 0, none, 1, none, 2, none}));
  kvcore::ValueClasses<std::uint64_t> unsigned_keys;
  unsigned_keys.add(3);
  const std::vector<std::uint8_t> small{3, 4, 255};
  std::vector<std::int32_t> c(small.size());
  unsigned_keys.classify(kvcore::Span<std::uint8_t>(small), c.data());
  EXPECT_EQ(c, (std::vector<std::int32_t>{0, none, none}));
}

TEST(ClassPairs, TableAndHashGiveTheSameMarks) {
  const std::vector<std::int32_t> source{0, 1, 1, kvcore::kNoClass, 2};
  const std::vector<std::int32_t> target{1, 0, 1, 1, kvcore::kNoClass};
  const std::vector<std::pair<std::int32_t, std::int32_t>> pairs{{0, 1}, {1, 1}};
  std::vector<std::uint8_t> small(source.size()), large(source.size());
  // Class counts of 3 and 2 versus 2^20 each must give identical marks. Only the rows with (0,1)
  // and (1,1) are marked, and a kNoClass on either side never is.
  kvcore::mark_class_pairs(source.data(), target.data(), source.size(), 3, 2, pairs, small.data());
  kvcore::mark_class_pairs(source.data(), target.data(), source.size(), 1 << 20, 1 << 20, pairs,
                           large.data());
  EXPECT_EQ(small, (std::vector<std::uint8_t>{1, 0, 1, 0, 0}));
  EXPECT_EQ(large, small);
}

TEST(ClassRows, RowsOfEachClassInRowOrder) {
  const std::vector<std::int32_t> row_class{1, kvcore::kNoClass, 0, 1, 1, 0};
  // offsets has one entry per class plus one, and class c's rows are rows[offsets[c]] up to
  // rows[offsets[c+1]]. Class 0 holds rows 2 and 5, class 1 holds rows 0, 3 and 4, class 2 is
  // empty, and the kNoClass row 1 is left out.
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
  EXPECT_TRUE(kvcore::exact_in_double(kvcore::Span<std::int64_t>(fine)));
  EXPECT_FALSE(kvcore::exact_in_double(kvcore::Span<std::int64_t>(coarse)));
  EXPECT_FALSE(kvcore::exact_in_double(kvcore::Span<std::uint64_t>(coarse_unsigned)));
  EXPECT_TRUE(kvcore::exact_in_double(kvcore::Span<std::int32_t>(narrow)));
}

TEST(MarkOutliersAt, OnlyListedRowsAreTestedAndMarksOnlyGrow) {
  const std::vector<double> values{-5, 50, -5, 5, std::nan("")};
  const std::vector<std::int64_t> rows{1, 2, 4};
  std::vector<std::uint8_t> marks{0, 0, 0, 1, 0};
  // Only rows 1, 2 and 4 are tested against [0, 10]: 50 and -5 are marked, NaN stays 0, the
  // unlisted -5 at row 0 is ignored and the preset mark at row 3 survives.
  kvcore::mark_outliers_at(kvcore::Span<double>(values), kvcore::Span<std::int64_t>(rows),
                           kvcore::Bounds{0, 10}, marks.data());
  EXPECT_EQ(marks, (std::vector<std::uint8_t>{0, 1, 1, 1, 0}));
}

}  // namespace

namespace {

TEST(Members, DenseAndSparseSetsMarkExactlyTheMembers) {
  const std::vector<std::uint64_t> sparse{static_cast<std::uint64_t>(std::int64_t{-5}), 3,
                                          std::uint64_t{1} << 40, ~std::uint64_t{0}};
  // Members hold uint64 bit patterns, so the cast -5 and the all-ones pattern match int64 -5 and
  // -1.
  const kvcore::Members set(sparse);
  const std::vector<std::int64_t> values{-5, -1, 3, 4, std::int64_t{1} << 40, 0};
  std::vector<std::uint8_t> out(values.size());
  set.mark(kvcore::Span<std::int64_t>(values), out.data());
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 1, 1, 0, 1, 0}));
  // An empty set writes 0 for every value, overwriting the earlier marks.
  const kvcore::Members none(std::vector<std::uint64_t>{});
  none.mark(kvcore::Span<std::int64_t>(values), out.data());
  EXPECT_EQ(out, (std::vector<std::uint8_t>(values.size(), 0)));
}

TEST(Members, MarksExactlyTheMembers) {
  std::vector<std::uint64_t> members;
  for (std::uint64_t v = 0; v < 5000; v += 7) members.push_back(v);
  members.push_back(static_cast<std::uint64_t>(std::int64_t{-3}));
  const kvcore::Members set(members);
  std::vector<std::int64_t> values;
  for (std::int64_t v = -10; v < 6000; ++v) values.push_back(v);
  std::vector<std::uint8_t> out(values.size());
  set.mark(kvcore::Span<std::int64_t>(values), out.data());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::int64_t v = values[i];
    const bool expected = v == -3 || (v >= 0 && v < 5000 && v % 7 == 0);
    ASSERT_EQ(out[i], expected ? 1 : 0) << v;
  }
}

}  // namespace

/*
 * Checks two routines on small worked inputs. mark_outliers writes 1 for each value outside the
 * bounds and 0 otherwise. numeric_range_pieces cuts values into runs wherever a gap exceeds a
 * share of their span, and drops runs too small to keep. The helpers turn outputs into plain
 * vectors, so one EXPECT_EQ compares a whole case.
 */
#include "kvcore/outliers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

const double kNaN = std::nan("");

// Sizes the byte output to the input, since one mark is written per value, then widens the marks
// to int so a failure prints numbers.
std::vector<int> marks(const std::vector<double>& values, kvcore::Bounds bounds) {
  std::vector<std::uint8_t> out(values.size());
  kvcore::mark_outliers(kvcore::Span<double>(values), bounds, out.data());
  return {out.begin(), out.end()};
}

TEST(Outliers, BoundsAreInclusiveAndNaNIsNeverAnOutlier) {
  struct Case {
    kvcore::Bounds bounds;
    std::vector<double> values;
    std::vector<int> expected;
  };
  // In the NaN-bounds case every comparison with a bound is false, so even ±1e300 is kept; a NaN
  // value inside [-1, 11] is likewise kept.
  const Case cases[] = {
      {{-1, 11}, {-1, 11, -1.5, 11.5, kNaN}, {0, 0, 1, 1, 0}},
      {{-0.5, 10.5}, {-0.5, -0.6, 10.5, 10.6}, {0, 1, 0, 1}},
      {{-6, 6}, {-6, 6, 6.001, -6.001}, {0, 0, 1, 1}},
      {{-0.1, 9.21}, {-0.1, 9.21, -0.11, 9.22}, {0, 0, 1, 1}},
      {{2, 5}, {2, 5, 1.99, 5.01}, {0, 0, 1, 1}},
      {{kNaN, kNaN}, {-1e300, 0, 1e300}, {0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(marks(c.values, c.bounds), c.expected);
}

TEST(Outliers, IntegerValuesCompareAsDoubles) {
  const std::int64_t values[] = {9007199254740993, 9007199254740992, 3};
  std::uint8_t out[3];
  // 2^53 + 1 becomes 2^53 as a double, as numpy compares it with a float bound.
  kvcore::mark_outliers(kvcore::Span<std::int64_t>(values, 3),
                        kvcore::Bounds{0, 9007199254740992.0}, out);
  EXPECT_EQ(std::vector<int>(out, out + 3), (std::vector<int>{0, 0, 0}));
}

// Pieces are half-open: {0, 2} covers values 0 and 1.
std::vector<std::pair<std::size_t, std::size_t>> spans(const std::vector<kvcore::Piece>& pieces) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const auto& p : pieces) out.emplace_back(p.begin, p.end);
  return out;
}

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// The threshold is buffer times span: for a, 0.1 * 100 = 10, so the gap from 0 to 10 stays whole
// and the gap from 10 to 100 cuts; equal values have span 0 and form one piece.
TEST(NumericRangePieces, WorkedCases) {
  const std::vector<std::int64_t> a{0, 10, 100};  // threshold 10: a gap of 10 does not cut
  EXPECT_EQ(spans(kvcore::numeric_range_pieces(kvcore::Span(a), 0.1)), (Spans{{0, 2}, {2, 3}}));
  const std::vector<std::int64_t> b{0, 10, 99};  // 9.9 rounds up to 10 for integers
  EXPECT_EQ(spans(kvcore::numeric_range_pieces(kvcore::Span(b), 0.1)), (Spans{{0, 2}, {2, 3}}));
  const std::vector<double> c{0, 10, 99};  // but not for floats
  EXPECT_EQ(spans(kvcore::numeric_range_pieces(kvcore::Span(c), 0.1)),
            (Spans{{0, 1}, {1, 2}, {2, 3}}));
  const std::vector<double> d{7, 7, 7};
  EXPECT_EQ(spans(kvcore::numeric_range_pieces(kvcore::Span(d), 0.1)), (Spans{{0, 3}}));
}

TEST(NumericRangePieces, SizeRuleAndNegativeBuffer) {
  std::vector<std::int64_t> values;
  for (std::int64_t i = 0; i < 199; ++i) values.push_back(i);
  values.push_back(100000);  // 200 values: a lone value holds exactly 0.5 % and is dropped
  EXPECT_EQ(spans(kvcore::numeric_range_pieces(kvcore::Span(values), 0.1)), (Spans{{0, 199}}));
  values.erase(values.begin());  // 199 values: it stays
  EXPECT_EQ(spans(kvcore::numeric_range_pieces(kvcore::Span(values), 0.1)),
            (Spans{{0, 198}, {198, 199}}));
  const std::vector<double> e{1, 2};
  EXPECT_EQ(spans(kvcore::numeric_range_pieces(kvcore::Span(e), -1.0)), (Spans{{0, 1}, {1, 2}}));
}

// The span from int64 min to max, or across the whole uint64 range, exceeds the integer type, yet
// each gap still counts as above a tenth of the span and cuts.
TEST(NumericRangePieces, WideIntegerSpansDoNotWrap) {
  const std::vector<std::int64_t> wide{std::numeric_limits<std::int64_t>::min(), 0,
                                       std::numeric_limits<std::int64_t>::max()};
  EXPECT_EQ(spans(kvcore::numeric_range_pieces(kvcore::Span(wide), 0.1)),
            (Spans{{0, 1}, {1, 2}, {2, 3}}));
  const std::vector<std::uint64_t> big{0, std::numeric_limits<std::uint64_t>::max()};
  EXPECT_EQ(spans(kvcore::numeric_range_pieces(kvcore::Span(big), 0.1)), (Spans{{0, 1}, {1, 2}}));
}

}  // namespace

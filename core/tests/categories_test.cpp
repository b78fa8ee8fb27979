#include "kvcore/categories.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using kvcore::kNoKey;

TEST(IntText, AcceptsExactlyWhatPythonPrints) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"7", true, 7},
      {"-7", true, -7},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-0", false, 0},
      {"01", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1.0", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"1e3", false, 0},
  };
  for (const Case& c : cases) {
    std::int64_t out = 42;
    EXPECT_EQ(kvcore::parse_int_text(c.text, out), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(out, c.value) << c.text;
  }
  std::uint64_t u = 0;
  EXPECT_TRUE(kvcore::parse_uint_text("18446744073709551615", u));
  EXPECT_EQ(u, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(kvcore::parse_uint_text("18446744073709551616", u));
  EXPECT_FALSE(kvcore::parse_uint_text("-1", u));
}

TEST(TextKeys, MatchesValuesByTheirText) {
  kvcore::TextKeys keys({"1", "a", "True", "-3", "1.0", "1"});
  const std::int64_t ints[] = {1, 2, -3, 0};
  std::int32_t out[4];
  kvcore::match_integers(kvcore::Span<std::int64_t>(ints, 4), keys, out);
  EXPECT_EQ(std::vector<std::int32_t>(out, out + 4),
            (std::vector<std::int32_t>{0, kNoKey, 3, kNoKey}));

  const std::uint8_t small[] = {1, 3};
  kvcore::match_integers(kvcore::Span<std::uint8_t>(small, 2), keys, out);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], kNoKey);

  const bool flags[] = {true, false};
  kvcore::match_bools(kvcore::Span<bool>(flags, 2), keys, out);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], kNoKey);
}

TEST(Marks, UnmatchedRows) {
  const std::int32_t key_of_row[] = {0, kNoKey, 2};
  std::uint8_t marks[3];
  kvcore::mark_unmatched(key_of_row, 3, marks);
  EXPECT_EQ(std::vector<int>(marks, marks + 3), (std::vector<int>{0, 1, 0}));
}

TEST(Marks, OutsideEveryRangeOfTheRowsKey) {
  const double nan = std::nan("");
  std::vector<std::vector<kvcore::Limits>> ranges{{{0, 10}, {20, 30}}, {{nan, nan}}, {}};
  const std::int32_t key_of_row[] = {0, 0, 0, 0, 1, 2, kNoKey};
  const double target[] = {10, 15, 20, 31, 5, 5, 1e9};
  std::uint8_t marks[7] = {0, 0, 0, 0, 0, 0, 1};
  kvcore::mark_outside_ranges(key_of_row, kvcore::Span<double>(target, 7), ranges, marks);
  // Limits are inclusive; a NaN range holds nothing; a key without ranges holds nothing; a row
  // without a key keeps its mark.
  EXPECT_EQ(std::vector<int>(marks, marks + 7), (std::vector<int>{0, 1, 0, 1, 1, 1, 1}));
}

}  // namespace

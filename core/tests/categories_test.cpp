/*
 * Checks that parse_int_text accepts only the decimal forms a Python int prints. It rejects a plus
 * sign, leading zeros, negative zero, spaces, decimals, exponents and anything outside int64. It
 * also checks that parse_uint_text reaches the uint64 maximum but refuses one past it and any
 * minus sign.
 */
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

}  // namespace

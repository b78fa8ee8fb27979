/*
 * Parses canonical decimal text into signed or unsigned 64-bit integers, and indexes a list of
 * category texts by the numbers and booleans they spell. A numeric or boolean value can then be
 * matched back to a text's position. TextKeys stores each text's index under every reading it
 * parses as, and lookups return kNoKey when nothing matches.
 */
#include "kvcore/categories.hpp"

#include <limits>

namespace kvcore {

namespace {

// Digits of a canonical unsigned decimal: "0", or no leading zero; fits in uint64.
bool parse_digits(std::string_view digits, std::uint64_t& out) {
  // The uint64 maximum has 20 digits, so anything longer cannot fit.
  if (digits.empty() || digits.size() > 20) return false;
  if (digits.size() > 1 && digits[0] == '0') return false;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying that value*10+d stays at or below the uint64 maximum.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    value = value * 10 + d;
  }
  out = value;
  return true;
}

}  // namespace

bool parse_uint_text(std::string_view text, std::uint64_t& out) { return parse_digits(text, out); }

bool parse_int_text(std::string_view text, std::int64_t& out) {
  const bool negative = !text.empty() && text[0] == '-';
  std::uint64_t magnitude = 0;
  if (!parse_digits(negative ? text.substr(1) : text, magnitude)) return false;
  constexpr std::uint64_t kMaxPositive =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // "-0" is refused as non-canonical. A magnitude one above INT64_MAX is allowed, because only
    // INT64_MIN can hold it.
    if (magnitude == 0 || magnitude > kMaxPositive + 1) return false;
    // Negating 2^63 after casting it to int64 would overflow, so that magnitude takes INT64_MIN
    // directly.
    out = magnitude == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude);
    return true;
  }
  if (magnitude > kMaxPositive) return false;
  out = static_cast<std::int64_t>(magnitude);
  return true;
}

TextKeys::TextKeys(const std::vector<std::string>& texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto index = static_cast<std::int32_t>(i);
    const std::string& text = texts[i];
    std::int64_t s = 0;
    // A text like "7" enters both maps. Because canonical text gives distinct numbers, only a
    // repeated text collides, and emplace keeps its first index.
    if (parse_int_text(text, s)) by_signed_.emplace(s, index);
    std::uint64_t u = 0;
    if (parse_uint_text(text, u)) by_unsigned_.emplace(u, index);
    // The first "True" and the first "False" win, and later copies are ignored.
    if (text == "True" && true_key_ == kNoKey) true_key_ = index;
    if (text == "False" && false_key_ == kNoKey) false_key_ = index;
  }
}

std::int32_t TextKeys::find_signed(std::int64_t value) const {
  auto it = by_signed_.find(value);
  return it == by_signed_.end() ? kNoKey : it->second;
}

std::int32_t TextKeys::find_unsigned(std::uint64_t value) const {
  auto it = by_unsigned_.find(value);
  return it == by_unsigned_.end() ? kNoKey : it->second;
}

}  // namespace kvcore

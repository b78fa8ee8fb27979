// Matching of numeric column values against learnt category keys by the text that pandas'
// astype(str) prints for them, without building the text of every value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kvcore/span.hpp"

namespace kvcore {

constexpr std::int32_t kNoKey = -1;

// Whether `text` is exactly what Python's str() prints for an integer: an optional '-', then "0"
// or digits without a leading zero ("-0", "+1", " 1", "01" are not). Sets `out` on success.
bool parse_int_text(std::string_view text, std::int64_t& out);
bool parse_uint_text(std::string_view text, std::uint64_t& out);

// Category keys by text, each with its position, for matching integer and boolean values by the
// text they print as. A text given twice keeps its first position.
class TextKeys {
 public:
  explicit TextKeys(const std::vector<std::string>& texts);

  std::int32_t find_signed(std::int64_t value) const;
  std::int32_t find_unsigned(std::uint64_t value) const;
  std::int32_t find_bool(bool value) const { return value ? true_key_ : false_key_; }

 private:
  std::unordered_map<std::int64_t, std::int32_t> by_signed_;
  std::unordered_map<std::uint64_t, std::int32_t> by_unsigned_;
  std::int32_t true_key_ = kNoKey;
  std::int32_t false_key_ = kNoKey;
};

// The inclusive limits of one widened range.
struct Limits {
  double lower;
  double upper;
};

}  // namespace kvcore

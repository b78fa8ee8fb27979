// Matching of numeric column values against learnt category keys by the text that pandas'
// astype(str) prints for them, without building the text of every value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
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

// out[i] = the key whose text equals the text of values[i], or kNoKey.
template <typename Int>
void match_integers(Span<Int> values, const TextKeys& keys, std::int32_t* out) {
  for (std::size_t i = 0; i < values.size; ++i) {
    if constexpr (std::is_signed_v<Int>) {
      out[i] = keys.find_signed(static_cast<std::int64_t>(values[i]));
    } else {
      out[i] = keys.find_unsigned(static_cast<std::uint64_t>(values[i]));
    }
  }
}
void match_bools(Span<bool> values, const TextKeys& keys, std::int32_t* out);

// marks[i] = 1 where row i matched no key.
void mark_unmatched(const std::int32_t* key_of_row, std::size_t n, std::uint8_t* marks);

// The inclusive limits of one widened range.
struct Limits {
  double lower;
  double upper;
};

// marks[i] = 1 where row i matched a key and its target value lies outside every range of that key
// (each tested inclusively, as double; a NaN limit never contains a value). Other marks stay as
// they are.
template <typename T>
void mark_outside_ranges(const std::int32_t* key_of_row, Span<T> target,
                         const std::vector<std::vector<Limits>>& ranges_by_key,
                         std::uint8_t* marks) {
  for (std::size_t i = 0; i < target.size; ++i) {
    const std::int32_t key = key_of_row[i];
    if (key == kNoKey) continue;
    const double v = static_cast<double>(target[i]);
    bool inside = false;
    for (const Limits& lim : ranges_by_key[static_cast<std::size_t>(key)]) {
      if (v >= lim.lower && v <= lim.upper) {
        inside = true;
        break;
      }
    }
    if (!inside) marks[i] = 1;
  }
}

}  // namespace kvcore

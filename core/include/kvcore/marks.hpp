// The violation marks of one constraint, written straight into its int64 result column.
//
// A category column arrives as codes: each row's position among the column's distinct values,
// computed once per check and shared by every constraint that reads the column. A constraint maps
// the distinct values onto its own keys with a table of one entry per distinct value, so its pass
// over the rows is a table look-up and never a text comparison.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kvcore/categories.hpp"
#include "kvcore/pairs.hpp"
#include "kvcore/span.hpp"

namespace kvcore {

// Distinct texts by their bytes, each coded by the order of its first occurrence. An
// open-addressing table: a column's category texts are few and short, and each row costs one hash
// and one probe.
class TextCodes {
 public:
  // The code of `text`; a text not seen before gets the next code. The bytes must outlive this.
  std::int32_t code_of(std::string_view text);
  const std::vector<std::string_view>& texts() const { return texts_; }

 private:
  void grow();
  std::vector<std::string_view> texts_;
  std::vector<std::uint64_t> hashes_;       // per code
  std::vector<std::int32_t> slots_ = std::vector<std::int32_t>(64, -1);  // code, or -1
};

// For each distinct text, the position of the key of the same bytes (the first of repeated keys),
// or kNoKey.
std::vector<std::int32_t> keys_of_texts(const std::vector<std::string_view>& distinct,
                                        const std::vector<std::string_view>& keys);

// The codes of an integer column; `distinct` receives its distinct values in order of first
// occurrence.
template <typename Int>
std::vector<std::int32_t> code_integers(Span<Int> values, std::vector<Int>& distinct) {
  std::vector<std::int32_t> codes(values.size);
  if (values.size == 0) return codes;
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  // Category columns of integers span a narrow range: a table by value then codes each row with
  // one look-up instead of a hash.
  constexpr std::uint64_t kMaxTable = 1 << 16;
  const auto span = static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(*low);
  if (span < kMaxTable) {
    const Int first = *low;
    std::vector<std::int32_t> code_of(static_cast<std::size_t>(span) + 1, -1);
    for (std::size_t i = 0; i < values.size; ++i) {
      std::int32_t& code = code_of[static_cast<std::size_t>(
          static_cast<std::uint64_t>(values[i]) - static_cast<std::uint64_t>(first))];
      if (code < 0) {
        code = static_cast<std::int32_t>(distinct.size());
        distinct.push_back(values[i]);
      }
      codes[i] = code;
    }
    return codes;
  }
  std::unordered_map<Int, std::int32_t> seen;
  for (std::size_t i = 0; i < values.size; ++i) {
    auto [it, added] = seen.emplace(values[i], static_cast<std::int32_t>(distinct.size()));
    if (added) distinct.push_back(values[i]);
    codes[i] = it->second;
  }
  return codes;
}

// For each distinct integer, the key whose text is the integer's printed text, or kNoKey.
template <typename Int>
std::vector<std::int32_t> keys_of_integers(const std::vector<Int>& distinct, const TextKeys& keys) {
  std::vector<std::int32_t> out;
  out.reserve(distinct.size());
  for (Int value : distinct) {
    if constexpr (std::is_same_v<Int, bool>) {
      out.push_back(keys.find_bool(value));
    } else if constexpr (std::is_signed_v<Int>) {
      out.push_back(keys.find_signed(static_cast<std::int64_t>(value)));
    } else {
      out.push_back(keys.find_unsigned(static_cast<std::uint64_t>(value)));
    }
  }
  return out;
}

// out[i] = 1 where row i's value has no key, 0 where it has one.
void mark_unknown(Span<std::int32_t> codes, const std::vector<std::int32_t>& key_of_code,
                  std::int64_t* out);

// Ranges of every key in one run: the ranges of key k are limits[first[k] .. first[k + 1]).
struct KeyedRanges {
  explicit KeyedRanges(const std::vector<std::vector<Limits>>& ranges_by_key);
  std::vector<std::size_t> first;
  std::vector<Limits> limits;
};

namespace detail {
template <typename T>
bool is_missing(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::isnan(value);
  } else {
    return false;
  }
}

inline bool inside_any(double v, const Limits* begin, const Limits* end) {
  for (const Limits* lim = begin; lim != end; ++lim) {
    if (v >= lim->lower && v <= lim->upper) return true;
  }
  return false;
}
}  // namespace detail

// out[i] = 1 where row i's value has a key and its target lies outside every range of that key
// (each tested inclusively, as double; a NaN limit contains nothing); 0 for every other row, among
// them the rows without a target value (NaN).
template <typename T>
void mark_outside_keyed(Span<std::int32_t> codes, const std::vector<std::int32_t>& key_of_code,
                        Span<T> target, const KeyedRanges& ranges, std::int64_t* out) {
  const std::int32_t* table = key_of_code.data();
  const std::size_t* first = ranges.first.data();
  const Limits* limits = ranges.limits.data();
  for (std::size_t i = 0; i < target.size; ++i) {
    const std::int32_t key = table[codes[i]];
    const T value = target[i];
    if (key == kNoKey || detail::is_missing(value)) {
      out[i] = 0;
      continue;
    }
    const auto k = static_cast<std::size_t>(key);
    out[i] = detail::inside_any(static_cast<double>(value), limits + first[k],
                                limits + first[k + 1])
                 ? 0
                 : 1;
  }
}

// The same for a constraint whose ranges hold for every row.
template <typename T>
void mark_outside(Span<T> target, const std::vector<Limits>& ranges, std::int64_t* out) {
  const Limits* begin = ranges.data();
  const Limits* end = begin + ranges.size();
  for (std::size_t i = 0; i < target.size; ++i) {
    const T value = target[i];
    out[i] = detail::is_missing(value) ||
                     detail::inside_any(static_cast<double>(value), begin, end)
                 ? 0
                 : 1;
  }
}

// The rare pairs of a constraint, looked up by the two columns' codes. Each code is first mapped
// to the constraint's key it names (or none), and a pair of keys is then looked up among the
// constraint's own pairs: the tables grow with the payload's distinct values and with the
// constraint's pairs, never with a product of the two columns' distinct values, which an
// identifier-like payload column makes as large as the square of its rows.
class RareCodePairs {
 public:
  // `pairs` holds pair_key(source key position, target key position); a code without a key
  // (kNoKey) forms no rare pair.
  RareCodePairs(const std::vector<std::int32_t>& source_key_of_code,
                const std::vector<std::int32_t>& target_key_of_code,
                const std::unordered_set<std::int64_t>& pairs);

  bool rare(std::int32_t source_code, std::int32_t target_code) const {
    const auto s = static_cast<std::size_t>(source_code);
    const auto t = static_cast<std::size_t>(target_code);
    if (!cells_.empty()) return cells_[source_row_[s] + target_column_[t]] != 0;
    return listed(source_key_[s], target_key_[t]);
  }

 private:
  bool listed(std::int32_t source_key, std::int32_t target_key) const;

  // While the constraint's keys pair densely enough, one cell per pair of the keys that occur in
  // a pair, plus a row and a column of zeros for every other code: a row's verdict is one look-up
  // without a branch.
  std::vector<std::uint8_t> cells_;
  std::vector<std::size_t> source_row_;     // per source code: where its row starts
  std::vector<std::size_t> target_column_;  // per target code
  // Otherwise each code's key, and the rare target keys of each source key, ascending:
  // targets_[first_[k] .. first_[k + 1]).
  std::vector<std::int32_t> source_key_;
  std::vector<std::int32_t> target_key_;
  std::vector<std::size_t> first_;
  std::vector<std::int32_t> targets_;
};

// out[i] = 1 where row i's two codes form a rare pair, 0 otherwise.
void mark_pairs(Span<std::int32_t> source_codes, Span<std::int32_t> target_codes,
                const RareCodePairs& pairs, std::int64_t* out);

}  // namespace kvcore

// Rows of a typed payload column grouped by the category key their value equals. The column is
// looked up once; every later step visits only the rows of its own key.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kvcore/span.hpp"

namespace kvcore {

constexpr std::int32_t kNoClass = -1;

// Key values by class: equal key values share one class. A NaN key equals nothing.
template <typename T>
class ValueClasses {
 public:
  // The class of `value`, a new one when no equal value was added before.
  std::int32_t add(T value) {
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(value)) return kNoClass;
    }
    auto [it, inserted] = classes_.emplace(value, static_cast<std::int32_t>(classes_.size()));
    (void)inserted;
    return it->second;
  }

  std::size_t size() const { return classes_.size(); }

  // out[i] = the class of the key equal to values[i] (compared in T), or kNoClass. Integer keys
  // that lie close together (codes, small counts) are looked up in a table instead of the hash.
  template <typename U>
  void classify(Span<U> values, std::int32_t* out) const {
    const std::size_t n = values.size;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_integral_v<U>) {
      if (!classes_.empty()) {
        T low = classes_.begin()->first;
        T high = low;
        for (const auto& entry : classes_) {
          low = std::min(low, entry.first);
          high = std::max(high, entry.first);
        }
        constexpr std::uint64_t kTableSpan = 1 << 16;
        const std::uint64_t span =
            static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
        if (span < kTableSpan) {
          std::vector<std::int32_t> table(span + 1, kNoClass);
          for (const auto& [key, cls] : classes_) {
            table[static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(low)] = cls;
          }
          for (std::size_t i = 0; i < n; ++i) {
            const T v = static_cast<T>(values[i]);
            // Values outside the key span (compared in T, as the hash would) match nothing.
            const bool inside = !(v < low) && !(high < v);
            out[i] = inside ? table[static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(low)]
                            : kNoClass;
          }
          return;
        }
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      auto it = classes_.find(static_cast<T>(values[i]));
      out[i] = it == classes_.end() ? kNoClass : it->second;
    }
  }

 private:
  std::unordered_map<T, std::int32_t> classes_;
};

// marks[i] = 1 where row i's source and target classes form one of `pairs` (classes of kNoClass
// form none). A table of all class pairs stands in for a hash when it is small.
void mark_class_pairs(const std::int32_t* source, const std::int32_t* target, std::size_t n,
                      std::size_t source_classes, std::size_t target_classes,
                      const std::vector<std::pair<std::int32_t, std::int32_t>>& pairs,
                      std::uint8_t* marks);

// The rows of each class in ascending order: rows[offsets[c]] to rows[offsets[c + 1]] (a counting
// sort of the row classes; rows of no class are left out).
struct ClassRows {
  std::vector<std::size_t> offsets;
  std::vector<std::int64_t> rows;
};
ClassRows rows_by_class(const std::int32_t* row_class, std::size_t n, std::size_t classes);

// Whether every value converts to double without rounding, so that comparing it as a double gives
// the verdict of an exact comparison with a double bound: integers up to 2^53 in magnitude;
// floating values always.
template <typename T>
bool exact_in_double(Span<T> values) {
  if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, bool> || sizeof(T) < 8) {
    (void)values;
    return true;
  } else {
    constexpr T kLimit = static_cast<T>(std::int64_t{1} << 53);
    for (T v : values) {
      if constexpr (std::is_signed_v<T>) {
        if (v > kLimit || v < -kLimit) return false;
      } else {
        if (v > kLimit) return false;
      }
    }
    return true;
  }
}

// A set of 64-bit values (integers, or the hashes of objects), tested row by row against a long
// column: a bitmap over the members' span when that span is small (dense identifiers), else a hash
// set with a bit filter in front, so that most rows cost one bit test.
class Members {
 public:
  explicit Members(const std::vector<std::uint64_t>& values);

  bool contains(std::uint64_t value) const {
    if (dense_) {
      const std::uint64_t offset = value - low_;
      return offset < span_ && ((bits_[offset >> 6] >> (offset & 63)) & 1);
    }
    const std::size_t slot = slot_of(value);
    if (!((bits_[slot >> 6] >> (slot & 63)) & 1)) return false;
    return members_.count(value) != 0;
  }

  // out[i] = 1 where values[i] is a member (compared as 64-bit values), else 0.
  template <typename T>
  void mark(Span<T> values, std::uint8_t* out) const {
    for (std::size_t i = 0; i < values.size; ++i) {
      out[i] = contains(static_cast<std::uint64_t>(values[i])) ? 1 : 0;
    }
  }

 private:
  static constexpr int kSlotBits = 20;                                 // 128 KiB of filter
  static constexpr std::uint64_t kDenseSpan = std::uint64_t{1} << 27;  // at most 16 MiB of bitmap
  static std::size_t slot_of(std::uint64_t value) {
    return static_cast<std::size_t>((value * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
  }

  bool dense_ = false;
  std::uint64_t low_ = 0;
  std::uint64_t span_ = 0;
  std::vector<std::uint64_t> bits_;
  std::unordered_set<std::uint64_t> members_;
};

}  // namespace kvcore

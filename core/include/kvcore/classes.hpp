// Rows of a typed payload column grouped by the category key their value equals. The column is
// looked up once; every later step visits only the rows of its own key.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <unordered_map>
#include <vector>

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

  // out[i] = the class of the key equal to values[i] (compared in T), or kNoClass.
  template <typename U>
  void classify(const U* values, std::size_t n, std::int32_t* out) const {
    for (std::size_t i = 0; i < n; ++i) {
      auto it = classes_.find(static_cast<T>(values[i]));
      out[i] = it == classes_.end() ? kNoClass : it->second;
    }
  }

 private:
  std::unordered_map<T, std::int32_t> classes_;
};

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
bool exact_in_double(const T* values, std::size_t n) {
  if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, bool> || sizeof(T) < 8) {
    (void)values;
    (void)n;
    return true;
  } else {
    constexpr T kLimit = static_cast<T>(std::int64_t{1} << 53);
    for (std::size_t i = 0; i < n; ++i) {
      if constexpr (std::is_signed_v<T>) {
        if (values[i] > kLimit || values[i] < -kLimit) return false;
      } else {
        if (values[i] > kLimit) return false;
      }
    }
    return true;
  }
}

}  // namespace kvcore

/*
 * Groups rows by class and tests rows or values for membership. rows_by_class builds a compressed
 * layout in which class c's rows lie in rows[offsets[c], offsets[c+1]). mark_class_pairs flags
 * each row whose source and target classes form a listed pair, using a flat table when the class
 * grid is small and a hash set of packed pairs otherwise. Members stores a value set as a bitmap
 * over its range when that range is narrow, and otherwise as a hash set plus a per-slot bitmap.
 */
#include "kvcore/classes.hpp"

#include <algorithm>

namespace kvcore {

ClassRows rows_by_class(const std::int32_t* row_class, std::size_t n, std::size_t classes) {
  ClassRows out;
  out.offsets.assign(classes + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    // Counts are stored one slot ahead, so the prefix sum below turns them into start offsets.
    // Rows with kNoClass are left out.
    if (row_class[i] != kNoClass) ++out.offsets[static_cast<std::size_t>(row_class[i]) + 1];
  }
  for (std::size_t c = 0; c < classes; ++c) out.offsets[c + 1] += out.offsets[c];
  out.rows.resize(out.offsets[classes]);
  // Write cursors start at each class's offset, and scanning rows in order keeps each class's rows
  // ascending. For example, row_class [1,0,1] with two classes gives offsets [0,1,3] and rows
  // [1,0,2].
  std::vector<std::size_t> next(out.offsets.begin(), out.offsets.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (row_class[i] != kNoClass) {
      out.rows[next[static_cast<std::size_t>(row_class[i])]++] = static_cast<std::int64_t>(i);
    }
  }
  return out;
}

void mark_class_pairs(const std::int32_t* source, const std::int32_t* target, std::size_t n,
                      std::size_t source_classes, std::size_t target_classes,
                      const std::vector<std::pair<std::int32_t, std::int32_t>>& pairs,
                      std::uint8_t* marks) {
  constexpr std::size_t kTableCells = std::size_t{1} << 22;
  // The table is used only for at most 2^22 cells. Dividing instead of multiplying keeps the check
  // from overflowing.
  if (source_classes > 0 && target_classes > 0 && source_classes <= kTableCells / target_classes) {
    std::vector<std::uint8_t> table(source_classes * target_classes, 0);
    for (const auto& [s, t] : pairs) {
      table[static_cast<std::size_t>(s) * target_classes + static_cast<std::size_t>(t)] = 1;
    }
    for (std::size_t i = 0; i < n; ++i) {
      marks[i] = (source[i] >= 0 && target[i] >= 0)
                     ? table[static_cast<std::size_t>(source[i]) * target_classes +
                             static_cast<std::size_t>(target[i])]
                     : 0;
    }
    return;
  }
  std::unordered_set<std::int64_t> keys;
  for (const auto& [s, t] : pairs) {
    // The source goes in the high 32 bits and the target's bits in the low 32. Rows with a
    // negative class never match.
    keys.insert((static_cast<std::int64_t>(s) << 32) | static_cast<std::uint32_t>(t));
  }
  for (std::size_t i = 0; i < n; ++i) {
    marks[i] = (source[i] >= 0 && target[i] >= 0 &&
                keys.count((static_cast<std::int64_t>(source[i]) << 32) |
                           static_cast<std::uint32_t>(target[i])))
                   ? 1
                   : 0;
  }
}

Members::Members(const std::vector<std::uint64_t>& values) {
  if (!values.empty()) {
    // The span in the values' signed order, where dense identifiers such as 0..n-1 or -5..5 lie.
    std::int64_t low = static_cast<std::int64_t>(values[0]);
    std::int64_t high = low;
    for (std::uint64_t v : values) {
      low = std::min(low, static_cast<std::int64_t>(v));
      high = std::max(high, static_cast<std::int64_t>(v));
    }
    const std::uint64_t span =
        static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) + 1;
    // span wraps to 0 when the values cover the whole 64-bit range, which sends them to the hash
    // form.
    if (span != 0 && span <= kDenseSpan) {
      dense_ = true;
      low_ = static_cast<std::uint64_t>(low);
      span_ = span;
      bits_.assign((span + 63) / 64, 0);
      for (std::uint64_t v : values) {
        // Unsigned subtraction gives the right offset even when low is negative in signed order.
        // For example, values {-1,1} give low -1 and offsets 0 and 2.
        const std::uint64_t offset = v - low_;
        bits_[offset >> 6] |= std::uint64_t{1} << (offset & 63);
      }
      return;
    }
  }
  bits_.assign((std::size_t{1} << kSlotBits) / 64, 0);
  members_.reserve(values.size());
  for (std::uint64_t value : values) {
    members_.insert(value);
    const std::size_t slot = slot_of(value);
    bits_[slot >> 6] |= std::uint64_t{1} << (slot & 63);
  }
}

}  // namespace kvcore

// Merging of closed numeric ranges that each cover a number of training rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kvcore {

// One range of a merge result, described by the input ranges it came from so that the caller can
// reuse the original bound objects: the group's lower bound is that of `min_source` (the first
// range of the group in ascending order), its upper bound that of `max_source`.
struct MergedRange {
  std::size_t min_source;
  std::size_t max_source;
  std::int64_t count;
};

struct RangeInputs {
  const double* mins;
  const double* maxs;
  const std::int64_t* counts;
  std::size_t size;
};

// Joins ranges whose gap is at most `buffer * (global max - global min)` (that product rounded up
// to a whole number when `is_integer`), walking them in stable ascending order of their lower bound
// and comparing each with the union of its group so far. With `discard`, groups holding at most 0.5
// % of all rows are dropped.
//
// The arithmetic follows the order of operations of the reference Python routine exactly, so bounds
// must be finite and counts small enough to be exact in a double (|sum| < 2^53); the caller checks
// that. Returns nullopt when `is_integer` asks for the ceiling of a non-finite threshold, which the
// reference routine cannot turn into a whole number.
std::optional<std::vector<MergedRange>> merge_ranges(const RangeInputs& ranges, double buffer,
                                                     bool discard, bool is_integer);

}  // namespace kvcore

namespace kvcore {

// Makes bucket boundaries acceptable to a bucketizer that wants them strictly increasing, without
// moving any bucket index: when the tails were discarded, a re-added column minimum that is not
// below the next boundary becomes -inf, and a re-added maximum that is not above the previous
// boundary becomes +inf (those tail buckets are empty or hold only the boundary value). Returns
// false when the boundaries still do not form at least two strictly increasing buckets.
bool repair_bucket_splits(std::vector<double>& splits, bool tails_discarded);

}  // namespace kvcore

/*
 * Sorts value ranges by lower bound and merges each one into the current group when it lies within
 * buffer times the overall spread of that group. Each merged range keeps the summed count and the
 * input indexes that supply its lowest and highest bounds. With discard set, groups holding too
 * little of the total count are dropped. repair_bucket_splits replaces an unordered first or last
 * split with an infinity in place, then reports whether at least three splits remain strictly
 * increasing.
 */
#include "kvcore/ranges.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace kvcore {

std::optional<std::vector<MergedRange>> merge_ranges(const RangeInputs& in, double buffer,
                                                     bool discard, bool is_integer) {
  std::vector<MergedRange> result;
  if (in.size == 0) return result;

  // First smallest lower bound and first largest upper bound, as the built-in min/max pick them.
  double global_min = in.mins[0];
  double global_max = in.maxs[0];
  for (std::size_t i = 1; i < in.size; ++i) {
    if (in.mins[i] < global_min) global_min = in.mins[i];
    if (in.maxs[i] > global_max) global_max = in.maxs[i];
  }
  // With a global span of 0 to 100 and buffer 0.05 the threshold is 5. Integer columns round it
  // up, so 4.2 becomes 5, and an infinite or NaN result gives nullopt.
  double threshold = buffer * (global_max - global_min);
  if (is_integer) {
    threshold = std::ceil(threshold);
    if (!std::isfinite(threshold)) return std::nullopt;
  }

  std::vector<std::size_t> order(in.size);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The sort is stable, so among equal lower bounds the earliest index opens a group and stays its
  // min_source, because later ties do not pass the strict less-than.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return in.mins[a] < in.mins[b]; });

  double group_min = 0.0;
  double group_max = 0.0;
  for (std::size_t idx : order) {
    const double lo = in.mins[idx];
    const double hi = in.maxs[idx];
    // Two ranges are close unless one lies strictly more than the threshold beyond the other.
    const bool close =
        !result.empty() && !(group_min > hi + threshold) && !(group_max + threshold < lo);
    if (!close) {
      result.push_back(MergedRange{idx, idx, in.counts[idx]});
      group_min = lo;
      group_max = hi;
      continue;
    }
    MergedRange& last = result.back();
    if (lo < group_min) {
      group_min = lo;
      last.min_source = idx;
    }
    if (hi > group_max) {
      group_max = hi;
      last.max_source = idx;
    }
    last.count += in.counts[idx];
  }

  if (discard) {
    std::int64_t global_count = 0;
    for (std::size_t i = 0; i < in.size; ++i) global_count += in.counts[i];
    // A group must hold strictly more than half a percent of the total count: a total of 1000
    // gives a limit of 5, so a group of exactly 5 is dropped.
    const double limit = 0.005 * static_cast<double>(global_count);
    result.erase(std::remove_if(
                     result.begin(), result.end(),
                     [&](const MergedRange& r) { return !(static_cast<double>(r.count) > limit); }),
                 result.end());
  }
  return result;
}

}  // namespace kvcore

namespace kvcore {

bool repair_bucket_splits(std::vector<double>& splits, bool tails_discarded) {
  const std::size_t n = splits.size();
  if (tails_discarded && n >= 2) {
    if (!(splits[0] < splits[1])) splits[0] = -std::numeric_limits<double>::infinity();
    if (!(splits[n - 1] > splits[n - 2])) splits[n - 1] = std::numeric_limits<double>::infinity();
  }
  if (n < 3) return false;
  for (std::size_t i = 1; i < n; ++i) {
    if (!(splits[i - 1] < splits[i])) return false;  // NaN included
  }
  return true;
}

}  // namespace kvcore

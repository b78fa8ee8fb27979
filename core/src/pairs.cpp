/*
 * Finds category pairs that occur far less often than independence predicts. find_rare_pairs
 * multiplies each source's share of all pair rows by each target's share to get expected rows. It
 * lists pairs whose observed rows are at most a set fraction of that, stopping at targets expected
 * below a floor. rare_targets does the same for one source, keeping targets whose truncated
 * expectation lies strictly between two bounds and exceeds the observed rows.
 */
#include "kvcore/pairs.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

namespace kvcore {

std::vector<std::pair<std::int32_t, std::int32_t>> find_rare_pairs(
    const std::vector<double>& source_counts, const std::vector<double>& target_counts,
    const std::vector<PairCount>& observed, RarePairRule rule) {
  std::vector<std::pair<std::int32_t, std::int32_t>> rare;
  const double source_total = std::accumulate(source_counts.begin(), source_counts.end(), 0.0);
  const double target_total = std::accumulate(target_counts.begin(), target_counts.end(), 0.0);
  double pair_total = 0.0;
  std::unordered_map<std::int64_t, double> rows_of_pair;
  rows_of_pair.reserve(observed.size());
  for (const PairCount& p : observed) {
    pair_total += p.rows;
    // Pairs with a negative category still add to pair_total but are never looked up.
    if (p.source >= 0 && p.target >= 0) rows_of_pair[pair_key(p.source, p.target)] += p.rows;
  }
  // A zero, negative or NaN total yields no pairs.
  if (!(source_total > 0.0) || !(target_total > 0.0) || !(pair_total > 0.0)) return rare;

  // Targets by falling count: for one source category the predicted rows fall along this order,
  // so the walk stops at the first target predicted below the floor.
  std::vector<std::int32_t> targets(target_counts.size());
  std::iota(targets.begin(), targets.end(), 0);
  std::stable_sort(targets.begin(), targets.end(), [&](std::int32_t a, std::int32_t b) {
    return target_counts[static_cast<std::size_t>(a)] > target_counts[static_cast<std::size_t>(b)];
  });

  std::vector<std::int32_t> found;
  for (std::size_t s = 0; s < source_counts.size(); ++s) {
    // For example, pair_total 1000 and a source with 20 of 100 give 200 expected rows. A target
    // with 30 of 100 then expects 60, and with max_observed_share 0.1 it is rare at 6 rows or
    // fewer.
    const double source_rows = pair_total * (source_counts[s] / source_total);
    found.clear();
    for (std::int32_t t : targets) {
      const double expected =
          source_rows * (target_counts[static_cast<std::size_t>(t)] / target_total);
      if (expected < rule.min_expected_rows) break;
      auto it = rows_of_pair.find(pair_key(static_cast<std::int32_t>(s), t));
      const double rows = it == rows_of_pair.end() ? 0.0 : it->second;
      if (rows <= rule.max_observed_share * expected) found.push_back(t);
    }
    // The walk visits targets in count order, so sorting lists each source's targets in ascending
    // order.
    std::sort(found.begin(), found.end());
    for (std::int32_t t : found) rare.emplace_back(static_cast<std::int32_t>(s), t);
  }
  return rare;
}

std::vector<std::int32_t> rare_targets(double source_count,
                                       const std::vector<double>& target_counts, double total_rows,
                                       double proportion, double lower, double upper,
                                       const std::unordered_map<std::int32_t, double>& observed) {
  std::vector<std::int32_t> rare;
  const double source_support = source_count / total_rows;
  for (std::size_t t = 0; t < target_counts.size(); ++t) {
    const double lift = source_support * (target_counts[t] / total_rows);
    // For example, counts of 50 and 40 out of 1000 rows with proportion 1 give 0.05*0.04*1000,
    // which is 2.
    const double expected = std::trunc(lift * proportion * total_rows);
    // A NaN expectation fails both tests and is skipped. Both bounds are exclusive.
    if (!(expected > lower) || !(expected < upper)) continue;
    auto it = observed.find(static_cast<std::int32_t>(t));
    const double rows = it == observed.end() ? 0.0 : it->second;
    if (rows < expected) rare.push_back(static_cast<std::int32_t>(t));
  }
  return rare;
}

}  // namespace kvcore

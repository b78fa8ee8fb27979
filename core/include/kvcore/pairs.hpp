// Category pairs of two columns that occur far less often than the columns' own shares predict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kvcore {

// Rows of training data holding source category `source` together with target category `target`
// (positions into the two columns' category lists; -1 for a category the list lacks, whose rows
// still count among the rows of all pairs).
struct PairCount {
  std::int32_t source;
  std::int32_t target;
  double rows;
};

struct RarePairRule {
  // Only pairs that independence predicts at least this many rows for are judged: the absence of a
  // pair expected once or twice says nothing.
  double min_expected_rows;
  // A judged pair is rare when it holds at most this share of its predicted rows.
  double max_observed_share;
};

// The rare pairs, in ascending (source, target) order. A pair's predicted rows are
// (rows of all observed pairs) x (source share) x (target share), the shares taken from the
// per-column category counts.
std::vector<std::pair<std::int32_t, std::int32_t>> find_rare_pairs(
    const std::vector<double>& source_counts, const std::vector<double>& target_counts,
    const std::vector<PairCount>& observed, RarePairRule rule);

// A pair as one key of a pair set.
inline std::int64_t pair_key(std::int32_t source, std::int32_t target) {
  return (static_cast<std::int64_t>(source) << 32) | static_cast<std::uint32_t>(target);
}
// The source and the target of a pair key; keys sort by source, then target.
inline std::int32_t pair_source(std::int64_t key) { return static_cast<std::int32_t>(key >> 32); }
inline std::int32_t pair_target(std::int64_t key) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(key));
}

// The rare targets of one source category on the service path: the positions t, ascending, whose
// expected joint count e = trunc(((source_count / total_rows) * (target_counts[t] / total_rows))
// * proportion * total_rows), evaluated in double precision in exactly this order, satisfies
// lower < e < upper and observed < e, where observed is the pair's row count (0 when not listed).
// The order matters at integer boundaries: 204 rows with counts 34 and 180 give 2.9999999999999996
// and so e = 2, although a tenth of 34 x 180 / 204 is exactly 3.
std::vector<std::int32_t> rare_targets(double source_count,
                                       const std::vector<double>& target_counts, double total_rows,
                                       double proportion, double lower, double upper,
                                       const std::unordered_map<std::int32_t, double>& observed);

}  // namespace kvcore

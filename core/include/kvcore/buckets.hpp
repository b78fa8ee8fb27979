// Bucket boundaries of continuous columns.
#pragma once

#include <vector>

namespace kvcore {

// Makes bucket boundaries acceptable to a bucketizer that wants them strictly increasing, without
// moving any bucket index: when the tails were discarded, a re-added column minimum that is not
// below the next boundary becomes -inf, and a re-added maximum that is not above the previous
// boundary becomes +inf (those tail buckets are empty or hold only the boundary value). Returns
// false when the boundaries still do not form at least two strictly increasing buckets.
bool repair_bucket_splits(std::vector<double>& splits, bool tails_discarded);

}  // namespace kvcore

// What the two range kinds of the batch path share: the intervals of a column's bucket column, the
// removal of its discarded tail buckets, the merging of bucket counts into range records, and the
// limits of the widened ranges.
#pragma once

#include <utility>
#include <vector>

#include "pybridge/pybridge.hpp"

namespace common {

// The name of the bucket column the learner adds for a continuous column.
pybind11::str bucket_column(pybind11::handle column_name);

// The intervals of `splits` as pairs (splits[i], splits[i + 1]); interval i is bucket index i.
pybind11::list bucket_intervals(pybind11::handle splits);

// The buckets to learn from: drops the rows of the grouped counts in the extra bucket where the
// bucketizer keeps NaN values (it has no interval), and when the target's tails were discarded,
// its first and last buckets, which hold them, renumbering the rest. Returns the
// (intervals, counts frame) to learn from.
std::pair<pybind11::list, pybind11::object> learnable_buckets(pybind11::handle target,
                                                              pybind11::list intervals,
                                                              pybind11::object counts_df,
                                                              pybind11::handle bucket_col);

// One Range per grouped row (the interval of its bucket, its row count), merged with
// merge_ranges(ranges, is_integer=..., discard=True); returns the merged ranges' records.
// `range_cls` and `merge_ranges` are the caller's module globals.
pybind11::list merged_range_records(pybind11::handle rows, pybind11::handle bucket_col,
                                    const pybind11::list& intervals, pybind11::handle is_integer,
                                    pybind11::handle range_cls, pybind11::handle merge_ranges);

// The (lower, upper) limits of each range record, as `limits_of(record["min"], record["max"])`
// gives them, unpacked into exactly two values.
std::vector<std::pair<pybind11::object, pybind11::object>> range_limits(pybind11::handle records,
                                                                        pybind11::handle limits_of);

}  // namespace common

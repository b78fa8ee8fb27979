/*
 * Turns a column's bucket splits into intervals, trims the grouped counts to buckets that have an
 * interval (only the inner ones when tails were discarded), merges those counts into range
 * records, and reads each record's widened limits. Bucket numbers in the counts frame index the
 * intervals list, so any trimming must renumber the counts to keep the two aligned.
 */
#include "common/bucket_ranges.hpp"

#include <string>

namespace common {

namespace py = pybind11;

py::str bucket_column(py::handle column_name) { return py::str("{}_buckets").format(column_name); }

py::list bucket_intervals(py::handle splits) {
  // Takes a numpy array through tolist or any iterable; n splits give n - 1 intervals, and fewer
  // than two splits give none.
  py::list values = py::hasattr(splits, "tolist")
                        ? py::list(splits.attr("tolist")())
                        : py::list(py::reinterpret_borrow<py::object>(splits));
  py::list intervals;
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    intervals.append(py::make_tuple(values[i], values[i + 1]));
  }
  return intervals;
}

std::pair<py::list, py::object> learnable_buckets(py::handle target, py::list intervals,
                                                  py::object counts_df, py::handle bucket_col) {
  const auto n = static_cast<Py_ssize_t>(intervals.size());
  // Bucket index n lies one past the last interval; with 3 intervals, rows in bucket 3 are
  // dropped.
  py::object placed = py::object(counts_df[bucket_col]).attr("__lt__")(py::int_(n));
  counts_df = counts_df.attr("loc")[placed];
  if (!pybridge::truthy(target.attr("is_tails_discarded"))) return {intervals, counts_df};
  // With n = 4, inner is intervals[1..2], and the kept buckets 1 and 2 become 0 and 1, matching
  // inner[0] and inner[1].
  py::list inner(intervals[py::slice(1, n - 1, 1)]);
  py::object index = counts_df[bucket_col];
  py::object keep = index.attr("__ne__")(0) & index.attr("__ne__")(py::int_(n - 1));
  py::object kept = counts_df.attr("loc")[keep];
  py::dict renumbered;
  renumbered[bucket_col] = py::object(kept[bucket_col]) - py::int_(1);
  return {inner, kept.attr("assign")(**renumbered)};
}

py::list merged_range_records(py::handle rows, py::handle bucket_col, const py::list& intervals,
                              py::handle is_integer, py::handle range_cls,
                              py::handle merge_ranges) {
  py::list bucket_ids = rows[bucket_col].attr("tolist")();
  py::list counts = rows["count"].attr("tolist")();
  py::list ranges;
  for (std::size_t i = 0; i < bucket_ids.size(); ++i) {
    // Each bucket id indexes intervals directly, so the ids must be below its size, as
    // learnable_buckets leaves them.
    ranges.append(range_cls(py::arg("bounds") = intervals[py::int_(bucket_ids[i])],
                            py::arg("count") = py::int_(counts[i])));
  }
  py::list merged =
      merge_ranges(ranges, py::arg("is_integer") = is_integer, py::arg("discard") = true);
  py::list records;
  for (py::handle r : merged) records.append(r.attr("to_json")());
  return records;
}

std::vector<std::pair<py::object, py::object>> range_limits(py::handle records,
                                                            py::handle limits_of) {
  std::vector<std::pair<py::object, py::object>> limits;
  for (py::handle record : records) {
    limits.push_back(pybridge::unpack_two(limits_of(record["min"], record["max"])));
  }
  return limits;
}

}  // namespace common

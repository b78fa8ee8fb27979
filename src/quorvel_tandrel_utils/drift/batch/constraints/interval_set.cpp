// Closed numeric ranges with the number of training rows they cover, and their merging.
#include "common/modules.hpp"
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

using pybridge::global;

py::object field(py::handle obj, const char* name) { return obj.attr(name); }

using pybridge::compare;
using pybridge::compare_true;

// ---------------------------------------------------------------------------------------------
// Range

void range_init(py::object self, py::object bounds, py::object count) {
  // bounds is read by position, so any indexable whose items 0 and 1 are the lower and upper bound
  // will do, and items after them are ignored. The bounds are not reordered or checked against
  // each other.
  self.attr("min") = bounds[py::int_(0)];
  self.attr("max") = bounds[py::int_(1)];
  self.attr("count") = count;
}

// A chained comparison: the lower test's own result when it fails, else the upper test's.
py::object range_has(py::object self, py::object value, py::object threshold) {
  // The threshold widens both ends. For example, with min 10, max 20 and threshold 1, every value
  // from 9 to 21 inclusive is inside.
  py::object lower = field(self, "min") - threshold;
  py::object inside_lower = compare(lower, value, Py_LE);
  // The raw comparison object is returned, not a C++ bool, in the same way Python's `a <= b <= c`
  // stops at the first falsy part. The host's own result type, such as a numpy bool, reaches the
  // caller.
  if (!pybridge::truthy(inside_lower)) return inside_lower;
  py::object upper = field(self, "max") + threshold;
  return compare(value, upper, Py_LE);
}

bool range_is_close_to(py::object self, py::object other, py::object threshold) {
  // Two ranges are close unless the gap on either side is wider than the threshold, so overlapping
  // ranges are always close. For [10,20] and [0,8]: with threshold 1, 10 > 9 gives false; with
  // threshold 2, neither test holds, so the result is true.
  if (compare_true(self.attr("min"), field(other, "max") + threshold, Py_GT)) return false;
  if (compare_true(field(self, "max") + threshold, other.attr("min"), Py_LT)) return false;
  return true;
}

py::object range_merge(py::object self, py::object other) {
  py::object other_min = other.attr("min");
  // Merging mutates self in place into the hull of both ranges and adds their counts. other is
  // only read. self is returned so that the caller can keep using it.
  if (compare_true(other_min, self.attr("min"), Py_LT)) self.attr("min") = other_min;
  py::object other_max = other.attr("max");
  if (compare_true(other_max, self.attr("max"), Py_GT)) self.attr("max") = other_max;
  self.attr("count") = field(self, "count") + field(other, "count");
  return self;
}

py::dict range_to_json(py::object self) {
  // get_primitive_value is applied only to the bounds; count is stored as it is.
  py::object primitive = global("get_primitive_value");
  py::dict record;
  record["min"] = primitive(self.attr("min"));
  record["max"] = primitive(self.attr("max"));
  record["count"] = self.attr("count");
  return record;
}

// to_json is looked up on the instance, so a replaced to_json also changes str() and repr().
py::str range_str(py::object self) { return pybridge::str(self.attr("to_json")()); }

// ---------------------------------------------------------------------------------------------
// merge_ranges: runs once per column while learning, on the few ranges of its buckets, so it works
// on the Range objects themselves with the host's arithmetic and honours replaced methods.

py::object merge_ranges(py::object ranges, py::object buffer, py::object discard,
                        py::object is_integer) {
  // An empty input comes back as the very same object, not as a new list.
  if (py::len(ranges) == 0) return ranges;

  py::object global_min, global_max;
  for (py::handle r : py::iter(ranges)) {
    py::object lo = r.attr("min");
    if (!global_min || compare_true(lo, global_min, Py_LT)) global_min = lo;
  }
  for (py::handle r : py::iter(ranges)) {
    py::object hi = r.attr("max");
    if (!global_max || compare_true(hi, global_max, Py_GT)) global_max = hi;
  }
  // The threshold is buffer times the span of all the ranges. For [0,10], [12,20] and [50,100]
  // with buffer 0.1, the span is 100 and the threshold is 10. For integer columns the threshold is
  // rounded up, so 2.3 becomes 3.
  py::object threshold = buffer * (global_max - global_min);
  if (pybridge::truthy(is_integer)) {
    threshold = py::int_(global("np").attr("ceil")(threshold));
  }

  py::list result;
  py::object by_min = py::module_::import("operator").attr("attrgetter")("min");
  py::object deepcopy = global("deepcopy");
  // The ranges are sorted by min, so each range only needs to be tested against the last result.
  // Tracing the example above: [0,10] is copied; [12,20] is close (20+10 is not below 12), so the
  // result becomes [0,20]; [50,100] fails because 30 < 50, so it is copied as a new result.
  for (py::handle r : pybridge::sorted(ranges, by_min)) {
    const Py_ssize_t n = py::len(result);
    if (n == 0 || !pybridge::truthy(result[n - 1].attr("is_close_to")(r, threshold))) {
      // The deep copy keeps merge from mutating the caller's Range objects. Only the copies grow.
      result.append(deepcopy(r));
    } else {
      result[n - 1].attr("merge")(r);
    }
  }

  if (pybridge::truthy(discard)) {
    // The count is summed over the input ranges, which gives the same total as summing the merged
    // ones. With 1000 rows the limit is 5, and because the test is strictly greater, a merged
    // range holding 5 rows is dropped. Every range can be dropped, leaving an empty list.
    py::object global_count = py::int_(0);
    for (py::handle r : py::iter(ranges)) global_count = global_count + field(r, "count");
    py::object limit = py::float_(0.005) * global_count;
    py::list kept;
    for (py::handle r : result) {
      if (compare_true(r.attr("count"), limit, Py_GT)) kept.append(r);
    }
    return std::move(kept);
  }
  return std::move(result);
}

}  // namespace

PYBRIDGE_MODULE(interval_set, m) {
  pybridge::bind_from(m, "copy", "deepcopy");
  m.attr("np") = py::module_::import("numpy");
  pybridge::bind_from(m, batch::kRuleToolkit, "get_primitive_value");

  pybridge::ClassBuilder(m, "Range")
      .def("__init__", &range_init, py::arg("bounds"), py::arg("count"))
      .def("has", &range_has, py::arg("value"), py::arg("threshold") = 1)
      .def("is_close_to", &range_is_close_to, py::arg("another_range"), py::arg("threshold") = 1)
      .def("merge", &range_merge, py::arg("another_range"))
      .def("to_json", &range_to_json)
      .def("__str__", &range_str)
      .def("__repr__", &range_str)
      .finish();

  m.def("merge_ranges", &merge_ranges, py::arg("ranges"), py::arg("buffer") = 0.1,
        py::arg("discard") = false, py::arg("is_integer") = false,
        "Joins ranges whose gaps are small against the span of them all; with `discard`, drops "
        "merged ranges holding at most 0.5 % of the rows.");
}

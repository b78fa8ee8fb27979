// Closed numeric ranges with the number of training rows they cover, and their merging.
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/modules.hpp"
#include "kvcore/ranges.hpp"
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
  self.attr("min") = bounds[py::int_(0)];
  self.attr("max") = bounds[py::int_(1)];
  self.attr("count") = count;
}

// A chained comparison: the lower test's own result when it fails, else the upper test's.
py::object range_has(py::object self, py::object value, py::object threshold) {
  py::object lower = field(self, "min") - threshold;
  py::object inside_lower = compare(lower, value, Py_LE);
  if (!pybridge::truthy(inside_lower)) return inside_lower;
  py::object upper = field(self, "max") + threshold;
  return compare(value, upper, Py_LE);
}

bool range_is_close_to(py::object self, py::object other, py::object threshold) {
  if (compare_true(self.attr("min"), field(other, "max") + threshold, Py_GT)) return false;
  if (compare_true(field(self, "max") + threshold, other.attr("min"), Py_LT)) return false;
  return true;
}

py::object range_merge(py::object self, py::object other) {
  py::object other_min = other.attr("min");
  if (compare_true(other_min, self.attr("min"), Py_LT)) self.attr("min") = other_min;
  py::object other_max = other.attr("max");
  if (compare_true(other_max, self.attr("max"), Py_GT)) self.attr("max") = other_max;
  self.attr("count") = field(self, "count") + field(other, "count");
  return self;
}

py::dict range_to_json(py::object self) {
  py::object primitive = global("get_primitive_value");
  py::dict record;
  record["min"] = primitive(self.attr("min"));
  record["max"] = primitive(self.attr("max"));
  record["count"] = self.attr("count");
  return record;
}

py::str range_str(py::object self) { return pybridge::str(self.attr("to_json")()); }

// ---------------------------------------------------------------------------------------------
// merge_ranges: the general route works on any objects with the host's arithmetic; the fast route
// takes plain float/int data through the core and must give the very same result.

constexpr double kExactIntLimit = 4503599627370496.0;    // 2^52: ints whose sums stay exact doubles
constexpr double kExactCountLimit = 9007199254740992.0;  // 2^53

struct FastRanges {
  std::vector<double> mins, maxs;
  std::vector<std::int64_t> counts;
  std::vector<PyObject*> min_objs, max_objs;  // borrowed from the input ranges' dictionaries
  bool has_int_bound = false;
};

// A bound qualifies when double arithmetic on it matches the host's: a finite float (numpy's
// float64 included), or a plain int small enough that every sum with another bound is exact.
bool fast_bound(PyObject* v, PyObject* np_float64, double& out, bool& is_int) {
  if (PyFloat_CheckExact(v) || reinterpret_cast<PyObject*>(Py_TYPE(v)) == np_float64) {
    out = PyFloat_AS_DOUBLE(v);
    return std::isfinite(out);
  }
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || (x == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    out = static_cast<double>(x);
    is_int = true;
    return std::fabs(out) < kExactIntLimit;
  }
  return false;
}

bool collect_fast(py::handle ranges, py::handle range_cls, PyObject* np_float64, FastRanges& out) {
  if (!PyList_CheckExact(ranges.ptr())) return false;
  const Py_ssize_t n = PyList_GET_SIZE(ranges.ptr());
  double abs_count_sum = 0.0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(ranges.ptr(), i);
    if (reinterpret_cast<PyObject*>(Py_TYPE(item)) != range_cls.ptr()) return false;
    py::object dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(item, nullptr));
    if (!dict) {
      PyErr_Clear();
      return false;
    }
    // Exactly the three fields in their constructor order, so that a copy made here matches the
    // deep copy of the general route.
    if (PyDict_Size(dict.ptr()) != 3) return false;
    PyObject* values[3];
    static const char* const kFields[3] = {"min", "max", "count"};
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    for (int f = 0; f < 3; ++f) {
      if (!PyDict_Next(dict.ptr(), &pos, &key, &values[f]) || !PyUnicode_Check(key) ||
          PyUnicode_CompareWithASCIIString(key, kFields[f]) != 0) {
        return false;
      }
    }
    PyObject* mn = values[0];
    PyObject* mx = values[1];
    PyObject* ct = values[2];
    if (!PyLong_CheckExact(ct)) return false;
    double lo = 0, hi = 0;
    if (!fast_bound(mn, np_float64, lo, out.has_int_bound) ||
        !fast_bound(mx, np_float64, hi, out.has_int_bound)) {
      return false;
    }
    int overflow = 0;
    long long c = PyLong_AsLongLongAndOverflow(ct, &overflow);
    if (overflow || (c == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    abs_count_sum += std::fabs(static_cast<double>(c));
    if (abs_count_sum >= kExactCountLimit) return false;
    out.mins.push_back(lo);
    out.maxs.push_back(hi);
    out.counts.push_back(c);
    out.min_objs.push_back(mn);
    out.max_objs.push_back(mx);
  }
  return true;
}

// Deep copies of plain floats and ints are the objects themselves; numpy scalars get real copies.
py::object copy_bound(PyObject* v, const py::object& deepcopy) {
  if (PyFloat_CheckExact(v) || PyLong_CheckExact(v)) return py::reinterpret_borrow<py::object>(v);
  return deepcopy(py::handle(v));
}

// What the fast route reproduces: the module's own Range with its own methods, and the module's
// own collaborators. Anything replaced by a caller sends the call down the general route, which
// honours the replacement.
struct Pristine {
  py::object range_cls, is_close_to, merge, deepcopy, np;

  bool holds() const {
    if (!global("Range").is(range_cls) || !global("deepcopy").is(deepcopy) ||
        !global("np").is(np)) {
      return false;
    }
    py::dict own =
        py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(range_cls.ptr())->tp_dict);
    for (const char* copy_hook :
         {"__deepcopy__", "__reduce_ex__", "__reduce__", "__getstate__", "__copy__", "__new__"}) {
      if (own.contains(copy_hook)) return false;
    }
    return own.contains("is_close_to") && is_close_to.is(own["is_close_to"]) &&
           own.contains("merge") && merge.is(own["merge"]);
  }
};

// Returns none when the inputs are not plain enough for exact double arithmetic.
py::object merge_ranges_fast(const Pristine& pristine, py::handle ranges, py::handle buffer,
                             py::handle discard, py::handle is_integer) {
  if (!PyFloat_CheckExact(buffer.ptr()) || !PyBool_Check(discard.ptr()) ||
      !PyBool_Check(is_integer.ptr()) || !pristine.holds()) {
    return py::none();
  }
  const py::object& range_cls = pristine.range_cls;
  py::object np_float64 = py::module_::import("numpy").attr("float64");
  FastRanges in;
  if (!collect_fast(ranges, range_cls, np_float64.ptr(), in)) return py::none();

  const bool integer = is_integer.ptr() == Py_True;
  const double buf = PyFloat_AS_DOUBLE(buffer.ptr());
  if (integer && in.has_int_bound) {
    // An integer threshold added to an int bound is exact in the host; keep it exact here too.
    double lo = in.mins[0], hi = in.maxs[0];
    for (std::size_t i = 1; i < in.mins.size(); ++i) {
      lo = std::min(lo, in.mins[i]);
      hi = std::max(hi, in.maxs[i]);
    }
    const double t = std::ceil(buf * (hi - lo));
    if (!(std::fabs(t) <= kExactIntLimit)) return py::none();
  }

  std::optional<std::vector<kvcore::MergedRange>> merged;
  {
    py::gil_scoped_release release;
    merged = kvcore::merge_ranges(
        kvcore::RangeInputs{in.mins.data(), in.maxs.data(), in.counts.data(), in.mins.size()}, buf,
        discard.ptr() == Py_True, integer);
  }
  if (!merged) return py::none();

  py::object deepcopy = global("deepcopy");
  py::object new_object = range_cls.attr("__new__");
  py::list result;
  for (const auto& m : *merged) {
    py::object r = new_object(range_cls);
    r.attr("min") = copy_bound(in.min_objs[m.min_source], deepcopy);
    r.attr("max") = copy_bound(in.max_objs[m.max_source], deepcopy);
    r.attr("count") = py::int_(m.count);
    result.append(r);
  }
  return std::move(result);
}

py::object merge_ranges(const Pristine& pristine, py::object ranges, py::object buffer,
                        py::object discard, py::object is_integer) {
  if (py::len(ranges) == 0) return ranges;

  py::object fast = merge_ranges_fast(pristine, ranges, buffer, discard, is_integer);
  if (!fast.is_none()) return fast;

  py::object global_min, global_max;
  for (py::handle r : py::iter(ranges)) {
    py::object lo = r.attr("min");
    if (!global_min || compare_true(lo, global_min, Py_LT)) global_min = lo;
  }
  for (py::handle r : py::iter(ranges)) {
    py::object hi = r.attr("max");
    if (!global_max || compare_true(hi, global_max, Py_GT)) global_max = hi;
  }
  py::object threshold = buffer * (global_max - global_min);
  if (pybridge::truthy(is_integer)) {
    threshold = py::int_(global("np").attr("ceil")(threshold));
  }

  py::list result;
  py::object by_min = py::module_::import("operator").attr("attrgetter")("min");
  py::object deepcopy = global("deepcopy");
  for (py::handle r : pybridge::sorted(ranges, by_min)) {
    const Py_ssize_t n = py::len(result);
    if (n == 0 || !pybridge::truthy(result[n - 1].attr("is_close_to")(r, threshold))) {
      result.append(deepcopy(r));
    } else {
      result[n - 1].attr("merge")(r);
    }
  }

  if (pybridge::truthy(discard)) {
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

  py::object range_cls = pybridge::ClassBuilder(m, "Range")
                             .def("__init__", &range_init, py::arg("bounds"), py::arg("count"))
                             .def("has", &range_has, py::arg("value"), py::arg("threshold") = 1)
                             .def("is_close_to", &range_is_close_to, py::arg("another_range"),
                                  py::arg("threshold") = 1)
                             .def("merge", &range_merge, py::arg("another_range"))
                             .def("to_json", &range_to_json)
                             .def("__str__", &range_str)
                             .def("__repr__", &range_str)
                             .finish();

  auto pristine = std::make_shared<Pristine>(
      Pristine{range_cls, range_cls.attr("__dict__")["is_close_to"],
               range_cls.attr("__dict__")["merge"], m.attr("deepcopy"), m.attr("np")});
  m.def(
      "merge_ranges",
      [pristine](py::object ranges, py::object buffer, py::object discard, py::object is_integer) {
        return merge_ranges(*pristine, ranges, buffer, discard, is_integer);
      },
      py::arg("ranges"), py::arg("buffer") = 0.1, py::arg("discard") = false,
      py::arg("is_integer") = false,
      "Joins ranges whose gaps are small against the span of them all; with `discard`, drops "
      "merged ranges holding at most 0.5 % of the rows.");
}

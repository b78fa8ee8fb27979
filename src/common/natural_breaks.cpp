#include "common/natural_breaks.hpp"

#include <cstddef>

#include "kvcore/breaks.hpp"
#include "pybridge/columns.hpp"

namespace common {

namespace {

long long whole(const py::handle& count) {
  return py::int_(py::reinterpret_borrow<py::object>(count)).cast<long long>();
}

py::list host_floats(const py::handle& values) {
  py::list out;
  for (py::handle value : values) out.append(py::float_(py::reinterpret_borrow<py::object>(value)));
  return out;
}

py::list core_breaks(const py::object& finite, const py::handle& n_classes) {
  py::object np = pybridge::global("np");
  // A new float64 array, so the view always exists.
  auto sorted =
      *pybridge::view_column<double>(np.attr("sort")(finite).attr("astype")(np.attr("float64")));
  const long long classes = whole(n_classes);
  std::vector<double> breaks;
  {
    py::gil_scoped_release release;
    breaks = kvcore::fisher_jenks_breaks(sorted.span.data, sorted.span.size,
                                         static_cast<std::size_t>(classes));
  }
  py::list out;
  for (double value : breaks) out.append(py::float_(value));
  return out;
}

}  // namespace

py::list natural_breaks(py::handle column, py::handle n_classes) {
  py::object np = pybridge::global("np");
  py::object values = np.attr("asarray")(column);
  py::object finite = values[np.attr("isfinite")(values)];
  try {
    return host_floats(pybridge::global("jenkspy").attr("jenks_breaks")(
        finite, py::arg("n_classes") = n_classes));
  } catch (py::error_already_set& e) {
    // With finite one-dimensional values and a whole class count, jenkspy refuses only fewer
    // distinct values than classes, or fewer than one class, which stays refused.
    if (!e.matches(PyExc_ValueError) || whole(n_classes) < 1) throw;
    return core_breaks(finite, n_classes);
  }
}

std::vector<Bin> bins_between(const py::list& breaks, BinStep step,
                              const py::object& zeros_after_decimal) {
  std::vector<Bin> bins;
  for (std::size_t i = 0; i + 1 < breaks.size(); ++i) {
    const double previous = breaks[i].cast<double>();
    double low = previous;
    if (i > 0 && step == BinStep::kWhole) {
      low = previous + 1;
    } else if (i > 0) {
      // 10 ** -(z + 1) as the host computes it.
      py::object zeros = zeros_after_decimal(breaks[i]);
      py::object exponent = py::int_(-1) - zeros;
      py::object lift = py::reinterpret_steal<py::object>(
          PyNumber_Power(py::int_(10).ptr(), exponent.ptr(), Py_None));
      if (!lift) throw py::error_already_set();
      low = previous + lift.cast<double>();
    }
    const double high = breaks[i + 1].cast<double>();
    if (low <= high) bins.push_back({low, high});
  }
  return bins;
}

}  // namespace common

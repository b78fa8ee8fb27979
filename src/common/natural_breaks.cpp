#include "common/natural_breaks.hpp"

#include <cstddef>
#include <optional>

#include "kvcore/breaks.hpp"
#include "pybridge/columns.hpp"

namespace common {

namespace {

// The module's `jenkspy` and jenkspy's `jenks_breaks` as jenkspy defines it: the fast route answers
// only while both hold those. Read and written with the GIL; never freed (modules are never
// unloaded).
pybridge::StandIn* own_jenks_breaks = nullptr;

// The `jenks_breaks` that jenkspy defines: the Python function of that name in its `core` module,
// compiled from that module's file. Whatever `jenkspy.jenks_breaks` holds (a replacement installed
// before this module's import included) is compared with it. Empty when jenkspy's own cannot be
// told apart: the fast route then never answers.
py::object jenkspy_jenks_breaks() {
  try {
    py::module_ core = py::module_::import("jenkspy.core");
    py::object function = py::getattr(core, "jenks_breaks", py::none());
    if (!PyFunction_Check(function.ptr())) return py::object();
    py::object code = function.attr("__code__");
    py::object os_path = py::module_::import("os.path");
    py::object real = os_path.attr("realpath");
    const bool own = pybridge::equals(function.attr("__module__"), py::str("jenkspy.core")) &&
                     pybridge::equals(code.attr("co_name"), py::str("jenks_breaks")) &&
                     pybridge::equals(real(code.attr("co_filename")), real(core.attr("__file__")));
    return own ? function : py::object();
  } catch (py::error_already_set&) {
    return py::object();
  }
}

// A break as the caller receives it, a plain host number: integer breaks of an integer column
// stay exact.
py::object host_number(py::handle value, bool integer_column) {
  if (integer_column && PyIndex_Check(value.ptr())) {
    py::object whole = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!whole) throw py::error_already_set();
    return whole;
  }
  const double number = PyFloat_AsDouble(value.ptr());
  if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return py::float_(number);
}

py::list host_numbers(const py::handle& values, bool integer_column) {
  py::list out;
  for (py::handle value : values) out.append(host_number(value, integer_column));
  return out;
}

// The finite values sorted in their own type, as jenkspy sorts them, with the float64 copy on
// which jenkspy computes.
struct Sorted {
  py::object values;
  pybridge::ColumnView<double> doubles;
};

Sorted sorted_values(const py::object& finite) {
  py::object np = pybridge::global("np");
  py::object values = np.attr("sort")(finite);
  py::object doubles = values.attr("astype")(np.attr("float64"));
  return Sorted{values, pybridge::view_column<double>(doubles).value()};
}

py::list breaks_at(const Sorted& sorted, const kvcore::BreakPositions& positions,
                   bool integer_column) {
  py::list out;
  for (std::size_t position : positions) {
    out.append(host_number(sorted.values[py::int_(position)], integer_column));
  }
  return out;
}

// jenkspy's answer from the core where it can vouch for it: values of a plain numeric dtype, a
// host int class count that jenkspy accepts.
std::optional<py::list> fast_breaks(const py::object& finite, const py::handle& n_classes,
                                    char kind) {
  if (kind != 'i' && kind != 'u' && kind != 'f') return std::nullopt;
  if (!PyLong_CheckExact(n_classes.ptr())) return std::nullopt;
  if (!pybridge::compare_true(n_classes, py::int_(1), Py_GE) ||
      !pybridge::compare_true(n_classes, py::int_(py::len(finite)), Py_LE)) {
    return std::nullopt;
  }
  const auto classes = n_classes.cast<std::size_t>();
  const Sorted sorted = sorted_values(finite);
  std::optional<kvcore::BreakPositions> positions;
  {
    py::gil_scoped_release release;
    if (classes <= kvcore::distinct_count(sorted.doubles.span)) {
      positions = kvcore::fast_jenks_break_positions(sorted.doubles.span, classes);
    }
  }
  if (!positions) return std::nullopt;
  return breaks_at(sorted, *positions, kind != 'f');
}

// The breaks for an input that jenkspy refused with `refusal`. No value gives no breaks; a class
// count that no column of this length could serve keeps the refusal, since the answer holds one
// break per class.
py::list refused_breaks(py::error_already_set& refusal, const py::object& values,
                        const py::object& finite, const py::handle& n_classes, bool integer) {
  if (!refusal.matches(PyExc_ValueError)) throw refusal;
  py::object count = py::int_(py::reinterpret_borrow<py::object>(n_classes));
  if (pybridge::compare_true(count, py::int_(1), Py_LT)) throw refusal;
  if (py::len(finite) == 0) return py::list();
  if (pybridge::compare_true(count, py::int_(py::len(values)), Py_GT)) throw refusal;
  const auto classes = count.cast<std::size_t>();
  const Sorted sorted = sorted_values(finite);
  kvcore::BreakPositions positions;
  {
    py::gil_scoped_release release;
    positions = kvcore::jenks_break_positions(sorted.doubles.span, classes);
  }
  return breaks_at(sorted, positions, integer);
}

}  // namespace

void bind_jenkspy(py::module_& module) {
  py::module_ jenkspy = py::module_::import("jenkspy");
  module.attr("jenkspy") = jenkspy;
  if (own_jenks_breaks == nullptr) {
    own_jenks_breaks = new pybridge::StandIn();
    own_jenks_breaks->record(module, "jenkspy")
        .record(jenkspy, "jenks_breaks", jenkspy_jenks_breaks());
  }
}

py::list natural_breaks(py::handle column, py::handle n_classes) {
  py::object np = pybridge::global("np");
  py::object values = np.attr("asarray")(column);
  py::object finite = values[np.attr("isfinite")(values)];
  const char kind = values.attr("dtype").attr("kind").cast<std::string>()[0];
  const bool integer = kind == 'i' || kind == 'u';
  py::object jenks_breaks = pybridge::global("jenkspy").attr("jenks_breaks");
  if (own_jenks_breaks != nullptr && own_jenks_breaks->serves()) {
    if (std::optional<py::list> fast = fast_breaks(finite, n_classes, kind)) return *fast;
  }
  try {
    return host_numbers(jenks_breaks(finite, py::arg("n_classes") = n_classes), integer);
  } catch (py::error_already_set& refusal) {
    return refused_breaks(refusal, values, finite, n_classes, integer);
  }
}

std::vector<Bin> bins_between(const py::list& breaks, BinStep step,
                              const py::object& zeros_after_decimal) {
  std::vector<Bin> bins;
  for (std::size_t i = 0; i + 1 < breaks.size(); ++i) {
    py::object low = breaks[i];
    if (i > 0 && step == BinStep::kWhole) {
      low = low + py::int_(1);
    } else if (i > 0) {
      // 10 ** -(z + 1) as the host computes it.
      py::object zeros = zeros_after_decimal(breaks[i]);
      py::object exponent = py::int_(-1) - zeros;
      py::object lift = py::reinterpret_steal<py::object>(
          PyNumber_Power(py::int_(10).ptr(), exponent.ptr(), Py_None));
      if (!lift) throw py::error_already_set();
      low = low + lift;
    }
    py::object high = breaks[i + 1];
    if (pybridge::compare_true(low, high, Py_LE)) bins.push_back({low, high});
  }
  return bins;
}

}  // namespace common

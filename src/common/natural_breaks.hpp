// Natural breaks of a column as jenkspy gives them, and the value bins that the indirect bias
// analysis builds between consecutive breaks.
#pragma once

#include <vector>

#include "pybridge/pybridge.hpp"

namespace common {

namespace py = pybind11;

// Binds `jenkspy` into a module being loaded and finds the `jenks_breaks` that jenkspy defines, the
// one function whose answer the core's fast route may give in its place.
void bind_jenkspy(py::module_& module);

// The natural breaks of `column` in `n_classes` classes, ascending, as host numbers: an integer
// break of an integer column as an exact host int, any other break as a host float. Non-finite
// values are left out first. Reads the calling module's `jenkspy` and `np` at call time.
//
// The answer is always jenkspy's `jenks_breaks`: while the module's `jenkspy.jenks_breaks` is the
// function jenkspy defines, the core gives the same list where it can vouch for it, and jenkspy
// runs otherwise. For the inputs that jenkspy refuses with a ValueError (fewer distinct values than
// classes, no value at all) each distinct value gets a class of its own and the classes left over
// are empty at the smallest value (no value gives no breaks); a class count below 1 or above the
// column's length stays refused.
py::list natural_breaks(py::handle column, py::handle n_classes);

// How a bin after the first starts above the break that ends the bin before it.
enum class BinStep {
  kWhole,    // + 1, for integer columns
  kDecimal,  // + 10 ^ -(z + 1), z the zeros after the decimal point of the break
};

// Bounds as host numbers, in the type of the breaks (exact host ints on integer columns).
struct Bin {
  py::object low;
  py::object high;
};

// The bins between consecutive `breaks`: the first from the first break, each later one a step
// above the previous break (`zeros_after_decimal(break)` gives z for kDecimal), each up to the next
// break. A bin whose low exceeds its high is left out. Repeats are kept: callers compare bins in
// the form in which they record them.
std::vector<Bin> bins_between(const py::list& breaks, BinStep step,
                              const py::object& zeros_after_decimal);

}  // namespace common

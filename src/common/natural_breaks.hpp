// Natural breaks of a numeric column through jenkspy, and the value bins that the indirect bias
// analysis builds between consecutive breaks.
#pragma once

#include <vector>

#include "pybridge/pybridge.hpp"

namespace common {

namespace py = pybind11;

// The natural breaks of `column` in `n_classes` classes, ascending, as host floats. Non-finite
// values are left out first. jenkspy computes them; for the inputs that it refuses (fewer distinct
// values than classes, a column of equal values, no value at all) the core computes the same
// recurrence, so these give breaks too (none for no value). Reads the calling module's `jenkspy`
// and `np` at call time.
py::list natural_breaks(py::handle column, py::handle n_classes);

// How a bin after the first starts above the break that ends the bin before it.
enum class BinStep {
  kWhole,    // + 1, for integer columns
  kDecimal,  // + 10 ^ -(z + 1), z the zeros after the decimal point of the break
};

struct Bin {
  double low;
  double high;
};

// The bins between consecutive `breaks`: the first from the first break, each later one a step
// above the previous break (`zeros_after_decimal(break)` gives z for kDecimal), each up to the next
// break. A bin whose low exceeds its high is left out. Repeats are kept: callers compare bins in
// the form in which they record them.
std::vector<Bin> bins_between(const py::list& breaks, BinStep step,
                              const py::object& zeros_after_decimal);

}  // namespace common

// Fisher-Jenks natural breaks. The binding layer asks jenkspy first; this recurrence serves the
// inputs that jenkspy refuses (fewer distinct values than classes, a column of equal values), and
// gives jenkspy's own breaks wherever jenkspy accepts the input.
#pragma once

#include <cstddef>
#include <vector>

namespace kvcore {

// The n_classes + 1 class boundaries of `sorted` (ascending, finite), from its smallest to its
// largest value: the optimal-variance partition of the Fisher-Jenks recurrence, ties going to the
// lowest class start, read back through the lower class limits exactly as jenkspy reads them.
//
// Where there are fewer values than classes, the classes that find no value of their own start at
// the smallest value, so the breaks stay ascending. No values give no breaks; n_classes must be at
// least 1.
std::vector<double> fisher_jenks_breaks(const double* sorted, std::size_t n, std::size_t n_classes);

}  // namespace kvcore

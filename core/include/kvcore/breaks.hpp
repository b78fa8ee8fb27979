// Fisher-Jenks natural breaks as jenkspy 0.4.1 computes them, given as positions in the sorted
// values so that the caller can read the breaks in the column's own type (an int64 beyond 2^53
// stays exact).
//
// jenkspy's answer is fixed by its float arithmetic: for each class end l its start s walks from l
// down to 0 summing one value at a time (w += 1, S += x, S2 += x * x, var = S2 - S * S / w), a
// class count j >= 1 takes the least `var + D[s - 1][j - 1]` with the smallest s among float-equal
// costs, and each break is the value just before a class start. Two routes give that answer:
// - `jenks_break_positions` runs the same recurrence row by row, O(k n^2);
// - `fast_jenks_break_positions` optimises the monotone class start by divide and conquer,
//   O(k n log n) or, on whole numbers, O(k d log d) in the d distinct values, and answers only
//   where it can vouch for jenkspy's floats.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "kvcore/span.hpp"

namespace kvcore {

// Positions in `sorted` of the n_classes + 1 breaks, ascending, from the smallest value (0) to the
// largest (size - 1).
using BreakPositions = std::vector<std::size_t>;

// The number of distinct values of `sorted` (ascending).
std::size_t distinct_count(Span<double> sorted);

// jenkspy's recurrence over every row. `sorted` is ascending and finite.
//
// With fewer distinct values than classes, which jenkspy refuses, every distinct value gets a
// class of its own and the classes left over are empty at the smallest value: the breaks are the
// smallest value n_classes - d + 1 times, then the largest value of each class but the last, then
// the largest value. Tables stay within the rows: the caller bounds n_classes by the column's
// length. No values or no classes give no breaks.
BreakPositions jenks_break_positions(Span<double> sorted, std::size_t n_classes);

// Whether jenkspy's sums, squares or class costs could overflow a double. jenkspy then keeps no
// class start for some class ends and reads its uninitialised tables: it may answer at random or
// crash the process.
bool jenks_costs_overflow(Span<double> sorted);

// The same breaks as jenks_break_positions for 1 <= n_classes <= distinct_count(sorted), or none
// where this route cannot vouch for them (jenkspy's rounding could decide, or the tables would
// grow past a bound); the caller then asks jenkspy. Where jenkspy's costs overflow, its own
// answer is undefined, and this gives the recurrence's.
//
// Whole numbers whose sums of |v| and v^2 stay below 2^52 have exact prefix sums: every class cost
// is the float jenkspy computes, and the optimum is searched over the runs of equal values. Other
// values are optimised on accurate costs (long double, centred), and the chosen class starts are
// settled with jenkspy's own floats: a start is kept out only when a bound on jenkspy's rounding
// error proves that it loses; the others are replayed as jenkspy computes them.
std::optional<BreakPositions> fast_jenks_break_positions(Span<double> sorted,
                                                         std::size_t n_classes);

}  // namespace kvcore

#include "kvcore/breaks.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

namespace kvcore {

namespace {

// The fast route keeps k tables of n entries; past this it leaves the column to jenkspy.
constexpr std::size_t kMaxTableEntries = std::size_t{1} << 22;
// Class starts replayed with jenkspy's floats at one class end, and the work of all replays
// together (in values visited, per row and class), before the route gives up.
constexpr std::size_t kMaxReplayedStarts = 64;
constexpr std::size_t kReplayWorkPerRowAndClass = 64;

// jenkspy's cost of the class sorted[s..l]: summed from l down to s, exactly in its order.
double replayed_cost(Span<double> sorted, std::size_t s, std::size_t l) {
  double w = 0.0;
  double sum = 0.0;
  double sum_squares = 0.0;
  double variance = 0.0;
  for (std::size_t i = l + 1; i-- > s;) {
    w += 1.0;
    sum += sorted[i];
    sum_squares += sorted[i] * sorted[i];
    variance = sum_squares - (sum * sum) / w;
  }
  return variance;
}

// Breaks when there are fewer distinct values than classes: one class per distinct value, the
// classes left over empty at the smallest value.
BreakPositions spare_class_positions(Span<double> sorted, std::size_t n_classes) {
  std::vector<std::size_t> run_ends;
  for (std::size_t i = 0; i + 1 < sorted.size; ++i) {
    if (sorted[i] != sorted[i + 1]) run_ends.push_back(i);
  }
  BreakPositions positions(n_classes - run_ends.size(), 0);
  positions.insert(positions.end(), run_ends.begin(), run_ends.end());
  positions.push_back(sorted.size - 1);
  return positions;
}

// The class starts found by divide and conquer over one layer of the recurrence: the best start
// of a class ending at `end` never moves left as `end` moves right, so the middle end's start
// splits the search of the ends on either side.
template <typename Cost>
void divide_and_conquer(std::size_t lo, std::size_t hi, std::size_t first_start,
                        std::size_t last_start, const Cost& cost, std::vector<std::size_t>& start) {
  if (lo > hi) return;
  const std::size_t mid = lo + (hi - lo) / 2;
  const std::size_t top = std::min(mid, last_start);
  start[mid] = cost(mid, top, first_start);
  if (mid > lo) divide_and_conquer(lo, mid - 1, first_start, start[mid], cost, start);
  if (mid < hi) divide_and_conquer(mid + 1, hi, start[mid], last_start, cost, start);
}

// ---------------------------------------------------------------------------------------------
// Whole numbers with exact prefix sums: every class cost is jenkspy's float, so the recurrence
// runs on those floats over the runs of equal values.

bool has_exact_sums(Span<double> sorted) {
  constexpr long double kExact = 4503599627370496.0L;  // 2^52
  long double sum = 0;
  long double sum_squares = 0;
  for (double value : sorted) {
    if (value != std::trunc(value)) return false;
    sum += std::fabs(static_cast<long double>(value));
    sum_squares += static_cast<long double>(value) * value;
    if (sum >= kExact || sum_squares >= kExact) return false;
  }
  return true;
}

std::optional<BreakPositions> whole_number_positions(Span<double> sorted, std::size_t n_classes) {
  const std::size_t n = sorted.size;
  std::vector<std::size_t> first;  // first row of each run, then n
  std::vector<double> sums{0.0};
  std::vector<double> squares{0.0};
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 0 || sorted[i] != sorted[i - 1]) {
      first.push_back(i);
      sums.push_back(sums.back());
      squares.push_back(squares.back());
    }
    sums.back() += sorted[i];
    squares.back() += sorted[i] * sorted[i];
  }
  const std::size_t runs = first.size();
  first.push_back(n);
  if (n_classes * runs > kMaxTableEntries) return std::nullopt;

  // The cost of runs a..b, as jenkspy computes it for the same rows.
  auto cost = [&](std::size_t a, std::size_t b) {
    const double sum = sums[b + 1] - sums[a];
    const double w = static_cast<double>(first[b + 1] - first[a]);
    return (squares[b + 1] - squares[a]) - (sum * sum) / w;
  };
  std::vector<std::vector<double>> best(n_classes - 1, std::vector<double>(runs, DBL_MAX));
  std::vector<std::vector<std::size_t>> starts(n_classes, std::vector<std::size_t>(runs, 0));
  for (std::size_t b = 0; b < runs; ++b) best[0][b] = cost(0, b);
  // Scans starts from `top` down to `bottom` with jenkspy's `>=`: among float-equal costs the
  // smallest start wins.
  auto scan = [&](std::size_t j, std::size_t b, std::size_t top, std::size_t bottom,
                  double* value) {
    double least = DBL_MAX;
    std::size_t at = top;
    for (std::size_t a = top + 1; a-- > std::max(bottom, j);) {
      const double candidate = cost(a, b) + best[j - 1][a - 1];
      if (least >= candidate) {
        least = candidate;
        at = a;
      }
    }
    if (value) *value = least;
    return at;
  };
  for (std::size_t j = 1; j + 1 < n_classes; ++j) {
    auto layer = [&](std::size_t b, std::size_t top, std::size_t bottom) {
      double value = DBL_MAX;
      const std::size_t at = scan(j, b, top, bottom, &value);
      best[j][b] = value;
      return at;
    };
    divide_and_conquer(j, runs - 1, j, runs - 1, layer, starts[j]);
  }
  BreakPositions positions(n_classes + 1, 0);
  positions[n_classes] = n - 1;
  std::size_t b = runs - 1;
  for (std::size_t j = n_classes - 1; j >= 1; --j) {
    const std::size_t a = j + 1 == n_classes ? scan(j, b, b, j, nullptr) : starts[j][b];
    positions[j] = first[a] - 1;
    b = a - 1;
  }
  return positions;
}

// ---------------------------------------------------------------------------------------------
// Other values: the recurrence on accurate costs finds the optimum; jenkspy's own floats then
// settle every class start that its rounding could still decide.

class CertifiedBreaks {
 public:
  CertifiedBreaks(Span<double> sorted, std::size_t n_classes)
      : x_(sorted), n_(sorted.size), k_(n_classes) {}

  std::optional<BreakPositions> run() {
    if (!prepare()) return std::nullopt;
    optimise();
    const Settled* top = settle(n_ - 1, k_ - 1);
    if (!top) return std::nullopt;
    BreakPositions positions(k_ + 1, 0);
    positions[k_] = n_ - 1;
    std::size_t l = n_ - 1;
    for (std::size_t j = k_ - 1; j >= 1; --j) {
      const std::size_t s = settled_.at(key(l, j)).start;
      positions[j] = s - 1;
      l = s - 1;
    }
    return positions;
  }

 private:
  struct Settled {
    double value;
    std::size_t start;
  };

  static constexpr long double kUnit = DBL_EPSILON / 2;   // jenkspy's unit roundoff
  static constexpr long double kUnitL = LDBL_EPSILON / 2;  // ours
  static constexpr long double kTiny = DBL_TRUE_MIN;       // error of a product that underflows

  bool prepare() {
    if (!n_classes_fit()) return false;
    for (double value : x_) {
      if (!std::isfinite(value)) return false;
    }
    // Costs are shift-free, so accurate ones come from values centred on the median.
    const long double centre = x_[n_ / 2];
    sums_.assign(n_ + 1, 0);
    squares_.assign(n_ + 1, 0);
    raw_squares_.assign(n_ + 1, 0);
    long double absolute = 0;
    long double largest = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      const long double y = x_[i] - centre;
      sums_[i + 1] = sums_[i] + y;
      squares_[i + 1] = squares_[i] + y * y;
      raw_squares_[i + 1] = raw_squares_[i] + static_cast<long double>(x_[i]) * x_[i];
      absolute += std::fabs(y);
      largest = std::max(largest, std::fabs(y));
    }
    const long double n = static_cast<long double>(n_);
    raw_slack_ = 2 * (n + 2) * kUnitL * raw_squares_[n_];
    // A bound on the error of one accurate cost, times the layers and the halvings of the divide
    // and conquer through which a near tie can carry it.
    const long double one = 8 * (n + 4) * kUnitL * (squares_[n_] + largest * absolute);
    accurate_slack_ = one * (2 * std::log2(n + 1) + 4) * static_cast<long double>(k_ + 1);
    work_budget_ = kReplayWorkPerRowAndClass * n_ * k_ + (std::size_t{1} << 20);
    return true;
  }

  bool n_classes_fit() const { return k_ >= 2 && k_ <= n_ && (k_ - 1) * n_ <= kMaxTableEntries; }

  long double accurate_cost(std::size_t s, std::size_t l) const {
    const long double sum = sums_[l + 1] - sums_[s];
    const long double w = static_cast<long double>(l - s + 1);
    return (squares_[l + 1] - squares_[s]) - sum * sum / w;
  }

  // Upper bound on the sum of squares of rows s..l.
  long double squares_between(std::size_t s, std::size_t l) const {
    return raw_squares_[l + 1] - raw_squares_[s] + raw_slack_;
  }

  void optimise() {
    best_.assign(k_ - 1, std::vector<long double>(n_, 0));
    for (std::size_t l = 0; l < n_; ++l) best_[0][l] = accurate_cost(0, l);
    std::vector<std::size_t> starts(n_, 0);
    for (std::size_t j = 1; j + 1 < k_; ++j) {
      auto layer = [&](std::size_t l, std::size_t top, std::size_t bottom) {
        long double least = std::numeric_limits<long double>::infinity();
        std::size_t at = top;
        for (std::size_t s = top + 1; s-- > std::max(bottom, j);) {
          const long double candidate = accurate_cost(s, l) + best_[j - 1][s - 1];
          if (least >= candidate) {
            least = candidate;
            at = s;
          }
        }
        best_[j][l] = least;
        return at;
      };
      divide_and_conquer(j, n_ - 1, j, n_ - 1, layer, starts);
    }
  }

  // How far jenkspy's float for "class s..l after the best j classes of rows 0..s-1" can lie from
  // the exact cost, plus how far our accurate figure can: the class's own sums, the prefix's
  // classes, one rounded addition per class.
  long double error_bound(std::size_t s, std::size_t l, std::size_t j) const {
    const long double w = static_cast<long double>(l - s + 1);
    const long double rows = static_cast<long double>(s);
    const long double classes = static_cast<long double>(j);
    const long double own = (4 * w + 8) * kUnit * squares_between(s, l) + (2 * w + 8) * kTiny;
    const long double prefix = (4 * rows + 10 * classes) * kUnit * squares_between(0, s - 1) +
                               (2 * rows + 8 * classes) * kTiny;
    const long double addition = 2 * kUnit * squares_between(0, l) + kTiny;
    return own + prefix + addition + accurate_slack_;
  }

  static std::uint64_t key(std::size_t l, std::size_t j) {
    return (static_cast<std::uint64_t>(j) << 40) | static_cast<std::uint64_t>(l);
  }

  // jenkspy's float D[l][j] and its class start, or null when the replays would exceed the budget.
  const Settled* settle(std::size_t l, std::size_t j) {
    const auto found = settled_.find(key(l, j));
    if (found != settled_.end()) return &found->second;
    if (!spend(l + 1)) return nullptr;
    Settled result{0.0, 0};
    if (j == 0) {
      result.value = replayed_cost(x_, 0, l);
    } else {
      // The starts that jenkspy's rounding could make win: those whose accurate cost, less its
      // error bound, does not exceed the least upper bound.
      const std::size_t count = l - j + 1;
      std::vector<long double> low(count);
      long double least_high = std::numeric_limits<long double>::infinity();
      for (std::size_t s = j; s <= l; ++s) {
        const long double cost = accurate_cost(s, l) + best_[j - 1][s - 1];
        const long double bound = error_bound(s, l, j);
        low[s - j] = cost - bound;
        least_high = std::min(least_high, cost + bound);
      }
      std::vector<std::size_t> open;  // descending, the order in which jenkspy visits them
      for (std::size_t s = l + 1; s-- > j;) {
        if (low[s - j] <= least_high) {
          if (open.size() == kMaxReplayedStarts) return nullptr;
          open.push_back(s);
        }
      }
      if (!spend(l + 1 - open.back())) return nullptr;
      // One walk down from l gives jenkspy's class cost at every open start.
      std::vector<double> class_cost(open.size());
      double w = 0.0, sum = 0.0, sum_squares = 0.0;
      std::size_t next = 0;
      for (std::size_t i = l + 1; i-- > open.back();) {
        w += 1.0;
        sum += x_[i];
        sum_squares += x_[i] * x_[i];
        if (i == open[next]) class_cost[next++] = sum_squares - (sum * sum) / w;
      }
      double least = DBL_MAX;
      for (std::size_t i = 0; i < open.size(); ++i) {
        const Settled* before = settle(open[i] - 1, j - 1);
        if (!before) return nullptr;
        const double candidate = class_cost[i] + before->value;
        if (least >= candidate) {
          least = candidate;
          result.start = open[i];
        }
      }
      result.value = least;
    }
    return &settled_.emplace(key(l, j), result).first->second;
  }

  bool spend(std::size_t work) {
    if (work > work_budget_) return false;
    work_budget_ -= work;
    return true;
  }

  Span<double> x_;
  std::size_t n_;
  std::size_t k_;
  std::vector<long double> sums_, squares_, raw_squares_;
  long double raw_slack_ = 0;
  long double accurate_slack_ = 0;
  std::size_t work_budget_ = 0;
  std::vector<std::vector<long double>> best_;
  std::unordered_map<std::uint64_t, Settled> settled_;
};

}  // namespace

std::size_t distinct_count(Span<double> sorted) {
  std::size_t count = sorted.size > 0 ? 1 : 0;
  for (std::size_t i = 1; i < sorted.size; ++i) count += sorted[i] != sorted[i - 1];
  return count;
}

BreakPositions jenks_break_positions(Span<double> sorted, std::size_t n_classes) {
  const std::size_t n = sorted.size;
  if (n == 0 || n_classes == 0) return {};
  if (n_classes > distinct_count(sorted)) return spare_class_positions(sorted, n_classes);
  const std::size_t width = n_classes;
  // Class starts are kept 1-based, as jenkspy's matrices keep them.
  std::vector<std::size_t> lower_limits(n * width, 1);
  std::vector<double> variances(n * width, DBL_MAX);
  for (std::size_t l = 0; l < n; ++l) {
    double sum = 0.0;
    double sum_squares = 0.0;
    double w = 0.0;
    double variance = 0.0;
    for (std::size_t m = 0; m <= l; ++m) {
      const std::size_t lower = l - m;
      const double val = sorted[lower];
      w += 1.0;
      sum += val;
      sum_squares += val * val;
      variance = sum_squares - (sum * sum) / w;
      if (lower == 0) continue;
      const std::size_t i4 = lower - 1;
      for (std::size_t j = 1; j < width; ++j) {
        const double candidate = variance + variances[i4 * width + j - 1];
        // `>=`: among equal costs the last one seen, the lowest class start, wins.
        if (variances[l * width + j] >= candidate) {
          lower_limits[l * width + j] = lower + 1;
          variances[l * width + j] = candidate;
        }
      }
    }
    lower_limits[l * width] = 1;
    variances[l * width] = variance;
  }

  BreakPositions positions(n_classes + 1, 0);
  positions[n_classes] = n - 1;
  std::size_t m = n;
  for (std::size_t j = n_classes - 1; j >= 1; --j) {
    // With at least as many distinct values as classes every class start is 2 or more (1-based):
    // the j classes before it hold at least one row each. Costs that overflow to infinity or NaN
    // never replace DBL_MAX, so no start is chosen: the classes below stay at the smallest value.
    const std::size_t limit = lower_limits[(m - 1) * width + j];
    if (limit < 2) break;
    positions[j] = limit - 2;
    m = limit - 1;
  }
  return positions;
}

bool jenks_costs_overflow(Span<double> sorted) {
  long double squares = 0;
  for (double value : sorted) squares += static_cast<long double>(value) * value;
  return !(squares * static_cast<long double>(sorted.size + 1) * 16 <
           static_cast<long double>(DBL_MAX));
}

std::optional<BreakPositions> fast_jenks_break_positions(Span<double> sorted,
                                                         std::size_t n_classes) {
  const std::size_t n = sorted.size;
  if (n == 0 || n_classes == 0 || n_classes > n) return std::nullopt;
  if (n_classes == 1) return BreakPositions{0, n - 1};
  if (jenks_costs_overflow(sorted)) return jenks_break_positions(sorted, n_classes);
  if (has_exact_sums(sorted)) return whole_number_positions(sorted, n_classes);
  return CertifiedBreaks(sorted, n_classes).run();
}

}  // namespace kvcore

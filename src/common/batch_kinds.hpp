// The batch path's own constraint kinds, one row each, and the job that stands in for a whole
// check of a constraint of one of them.
//
// A constraint of one of these kinds, with nothing replaced, becomes a job: plain buffers and
// tables over the payload's prepared columns (payload_columns.hpp), run without the GIL, that
// writes the constraint's 0/1 marks straight into an int64 column with the verdicts of the base's
// check around the kind's pandas step. A constraint, column or content without such a route gets
// no job, and the caller runs the constraint's own check instead.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/payload_columns.hpp"
#include "pybridge/pybridge.hpp"

namespace common {

// The marks of rows [first, last) to out[0 .. last - first), whatever the rows lack.
using RunMarks = std::function<void(std::size_t first, std::size_t last, std::int64_t* out)>;

// What a kind makes of one constraint over the payload.
struct KindMarks {
  RunMarks run;
  bool writes = true;  // false: the kind's step leaves its column as it is
};

struct BatchKind {
  const char* name;    // its member of ConstraintName
  const char* module;  // the import path of its module
  const char* cls;     // its class there
  std::size_t columns_read;
  // Its mark for the rows its step never sees: those the base drops for a missing value, and
  // result rows the payload lacks.
  std::int64_t unseen_mark;
  // Its step ors its marks into what its column holds instead of replacing the column.
  bool ors_marks;
  // Its marks of `constraint` over the columns `names`; none when the columns or the content have
  // no exact route. `module` is the kind's module, whose globals its step reads.
  std::optional<KindMarks> (*marks)(const pybind11::object& constraint, const pybind11::list& names,
                                    const pybind11::object& module, PayloadColumns& columns);
  // The names its pandas step (and the base's steps around it) reads from its module: a job
  // stands in for the step only while each holds the package's definition.
  std::vector<const char*> step_reads;
};

// Every batch kind of the package, in the order in which a record's name is matched against them.
const std::vector<BatchKind>& batch_kinds();

// A kind as the package defines it: its class, and its module.
struct LoadedKind {
  const BatchKind* kind;
  pybind11::object cls;
  pybind11::object module;
};

// The kind of a constraint whose whole check is one of the package's own, unchanged: its exact
// class is an own kind, the base's check, its drop step and the kind's own step are the ones the
// package defined (no other object put in their place on a class, before the first check or after,
// nor on the object), and so is each name the kind's step reads from its module. Subclasses,
// kinds written in Python and any doubt answer none. The one answer to "may a job stand in for
// this constraint's check".
std::optional<LoadedKind> own_kind_of(pybind11::handle constraint);

// The marks of one constraint as its whole check_violations makes them: rows lacking a value in
// one of its columns get the kind's mark for unseen rows.
class MarksJob {
 public:
  MarksJob(RunMarks run, std::vector<const std::uint8_t*> dropped, std::int64_t unseen_mark,
           std::size_t n, bool writes, bool ors)
      : run_(std::move(run)),
        dropped_(std::move(dropped)),
        unseen_mark_(unseen_mark),
        n_(n),
        writes_(writes),
        ors_(ors) {}

  // Writes the marks of rows [first, last) to out[0 .. last - first); returns how many of them
  // the check keeps (not dropped for a missing value).
  std::size_t mark(std::size_t first, std::size_t last, std::int64_t* out) const;
  // Marks every payload row, run by run of rows small enough for their int64 marks to stay in the
  // cache: calls `use(first, last, marks)` with the marks of rows [first, last) in
  // marks[0 .. last - first); returns how many rows the check keeps.
  template <typename Use>
  std::size_t for_each_run(Use&& use) const {
    constexpr std::size_t kRun = std::size_t{1} << 14;
    std::vector<std::int64_t> run(std::min(n_, kRun));
    std::size_t kept = 0;
    for (std::size_t first = 0; first < n_; first += kRun) {
      const std::size_t last = std::min(n_, first + kRun);
      kept += mark(first, last, run.data());
      use(first, last, run.data());
    }
    return kept;
  }
  // Writes the marks of every payload row into `column` (one int64 per row) over what it holds,
  // as the check does: nothing when no row is kept or the kind's step writes nothing, 0/1 or-ed
  // with what it holds for a kind that ors, else in its place. `zeros`: the column holds only
  // zeros, which the marks of a kind that ors simply replace.
  void write(std::int64_t* column, bool zeros) const;
  bool writes() const { return writes_; }

 private:
  // Whether the check drops row i for a missing value.
  bool dropped(std::size_t i) const {
    for (const std::uint8_t* mask : dropped_) {
      if (mask[i] != 0) return true;
    }
    return false;
  }
  bool any_kept() const;

  RunMarks run_;
  std::vector<const std::uint8_t*> dropped_;  // a mask per column that lacks values
  std::int64_t unseen_mark_;
  std::size_t n_;
  bool writes_;
  bool ors_;
};

// The job of `constraint`, of the own kind `kind`; none when its columns or content have no exact
// route (then nothing has been changed).
std::optional<MarksJob> plan_job(const LoadedKind& kind, const pybind11::object& constraint,
                                 PayloadColumns& columns);

// A constraint's whole check_violations by its job: for an own kind with nothing replaced whose
// job applies, writes the constraint's column of `result_df` as the base's check writes it
// (placed by row label, the kind's mark for rows its step does not see; nothing when no row is
// left) and returns true; otherwise changes nothing and returns false.
bool check_by_job(const pybind11::object& constraint, const pybind11::object& payload,
                  const pybind11::object& result_df);

}  // namespace common

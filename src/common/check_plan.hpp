// The one C++ route of the batch check by the package's own constraint kinds: a job per constraint
// over the payload's columns.
//
// Each payload column a check reads is prepared at most once per check (a category column's codes,
// a numeric column's typed view, the rows where it lacks a value) and shared by every constraint
// that reads it. A constraint of one of the package's own kinds, with nothing replaced, then
// becomes a job: plain buffers and tables, run without the GIL, that writes the constraint's 0/1
// marks straight into an int64 column, with the same verdicts as the kind's pandas step. A
// constraint, column or content without such a route gets no job, and the caller runs the
// constraint's own check, or the kind its pandas step, instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "kvcore/span.hpp"
#include "pybridge/columns.hpp"
#include "pybridge/pybridge.hpp"

namespace common {

// The package's own kinds whose check has a job.
enum class OwnKind { kFrequency, kSpan, kGroupedSpan, kPairFrequency };

// A kind of the package as this module found it on first use, with the steps of the base and the
// kind that a job stands in for.
struct OwnKindInfo {
  OwnKind kind;
  pybind11::object cls;
  pybind11::object check;   // the kind's _check_violations
  pybind11::object module;  // whose globals the kind's check reads
};

// The kind of a constraint whose whole check is one of the package's own, unchanged: its exact
// class is an own kind, and neither the class nor the object replaces the base's check, its drop
// step or the kind's own step. Subclasses, kinds written in Python and any doubt answer none.
// The one answer to "may a job stand in for this constraint's check".
std::optional<OwnKindInfo> own_kind_of(pybind11::handle constraint);

// The marks of one constraint: run over a run of payload rows, without the GIL.
class MarksJob {
 public:
  // Writes the marks of rows [first, last) to out[0 .. last - first); returns how many of them the
  // check keeps (a row the base drops gets the kind's value for it).
  using Rows = std::function<std::size_t(std::size_t first, std::size_t last, std::int64_t* out)>;
  MarksJob(Rows rows, std::size_t n) : rows_(std::move(rows)), n_(n) {}

  std::size_t rows(std::size_t first, std::size_t last, std::int64_t* out) const {
    return rows_(first, last, out);
  }
  // Marks of every payload row, written to `out` (one int64 per row); when no row is kept, `out`
  // holds zeros. Returns whether any row is kept.
  bool operator()(std::int64_t* out) const;

 private:
  Rows rows_;
  std::size_t n_;
};

// Which rows a job checks.
enum class Rows {
  // The base's check: a row lacking a value in one of the constraint's columns is dropped and
  // gets the kind's value for rows the step never saw.
  kKeepComplete,
  // The kind's own step: every row as given; a column lacking a value gets no job (the kind's
  // pandas step reads such values as texts and numbers).
  kAsGiven,
};

// A category column as codes: each row's position among the column's distinct values.
struct CodedColumn {
  std::vector<std::int32_t> codes;
  // The distinct values, in the kind of the column: texts (UTF-8 bytes of exact str objects that
  // `owner` holds), or integers, or booleans. A row without a value has a code of its own, which
  // matches no key.
  std::vector<std::string_view> texts;
  std::vector<std::int64_t> signed_values;
  std::vector<std::uint64_t> unsigned_values;
  std::vector<bool> bools;
  enum class Values { kTexts, kSigned, kUnsigned, kBools } values = Values::kTexts;
  pybind11::object owner;

  // For each code, the position of the key whose text equals the value's astype(str) text (the
  // first of equal key texts), or kvcore::kNoKey. `key_texts`: exact str, in key order.
  std::vector<std::int32_t> keys_of(const std::vector<pybind11::object>& key_texts) const;
};

using NumericDtypes = pybridge::IntegerDtypes::with<double>;
using NumericView = std::variant<
    pybridge::ColumnView<std::int8_t>, pybridge::ColumnView<std::int16_t>,
    pybridge::ColumnView<std::int32_t>, pybridge::ColumnView<std::int64_t>,
    pybridge::ColumnView<std::uint8_t>, pybridge::ColumnView<std::uint16_t>,
    pybridge::ColumnView<std::uint32_t>, pybridge::ColumnView<std::uint64_t>,
    pybridge::ColumnView<double>>;

// The payload's columns as the jobs read them, each prepared on first use.
class PayloadColumns {
 public:
  explicit PayloadColumns(pybind11::object payload);

  // None when the payload lacks the column (or holds it twice) or its dtype has no exact route.
  const CodedColumn* coded(pybind11::handle name);
  const NumericView* numeric(pybind11::handle name);
  // 1 for each row without a value in the column (the base's drop step drops it); empty when every
  // row has one. Complete after coded() or numeric() gave the column.
  const std::vector<std::uint8_t>& missing(pybind11::handle name);
  // Whether the column has one of pandas' nullable or Arrow-backed dtypes.
  bool nullable(pybind11::handle name);
  std::size_t rows() const { return rows_; }
  const pybind11::object& payload() const { return payload_; }

 private:
  struct Entry {
    pybind11::object values = pybind11::none();  // a numpy array or series; none: no route
    bool nullable = false;  // a nullable or Arrow-backed dtype: `missing` came from its mask
    std::vector<std::uint8_t> missing;
    bool coded_done = false;
    std::optional<CodedColumn> coded;
    bool numeric_done = false;
    std::optional<NumericView> numeric;
  };
  Entry* entry(pybind11::handle name);
  static void prepare(const pybind11::object& series, Entry& entry);
  pybind11::object payload_;
  pybind11::object labels_;
  std::size_t rows_;
  pybind11::object series_type_;
  pybind11::object na_;
  pybind11::dict position_;  // column label -> position among entries_
  std::vector<std::unique_ptr<Entry>> entries_;
};

// The job of `constraint`, an own kind `kind`, over the rows `rows` of the payload; none when the
// constraint's columns or content have no exact route (then nothing has been changed).
std::optional<MarksJob> plan_marks(const OwnKindInfo& kind, const pybind11::object& constraint,
                                   PayloadColumns& columns, Rows rows);

// The check of one constraint by its job: for an own kind with nothing replaced whose job
// applies, writes the constraint's column of `result_df` as the kind's pandas step writes it
// (placed by row label, the kind's value for rows it does not see) and returns true; otherwise
// changes nothing and returns false. With kKeepComplete and no row left, it writes nothing.
bool check_by_job(const pybind11::object& constraint, const pybind11::object& payload,
                  const pybind11::object& result_df, Rows rows);

}  // namespace common

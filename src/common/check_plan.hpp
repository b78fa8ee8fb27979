// The batch check of a payload by the package's own constraint kinds, planned per payload column.
//
// Each payload column a check reads is prepared at most once per check (a category column's codes,
// a numeric column's typed view) and shared by every constraint that reads it. A constraint of one
// of the package's own kinds then becomes a job: plain buffers and tables, run without the GIL,
// that writes the constraint's 0/1 marks straight into its int64 result column, with the same
// verdicts as the kind's own check. A constraint, column or content without such a route gets no
// job, and the caller runs the constraint's own check instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "kvcore/span.hpp"
#include "pybridge/columns.hpp"
#include "pybridge/pybridge.hpp"

namespace common {

// The package's own kinds whose check has a job.
enum class OwnKind { kFrequency, kSpan, kGroupedSpan, kPairFrequency };

// Marks of every payload row for one constraint, written to `out` (one int64 per row).
using MarksJob = std::function<void(std::int64_t* out)>;

// A category column as codes: each row's position among the column's distinct values.
struct CodedColumn {
  std::vector<std::int32_t> codes;
  // The distinct values, in the kind of the column: texts (UTF-8 bytes of exact str objects that
  // `owner` holds), or integers, or booleans.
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
  // `payload`: a frame whose column labels are unique.
  explicit PayloadColumns(pybind11::object payload);

  // None when the payload lacks the column or its dtype has no exact route.
  const CodedColumn* coded(pybind11::handle name);
  const NumericView* numeric(pybind11::handle name);

 private:
  struct Entry {
    bool coded_done = false;
    std::optional<CodedColumn> coded;
    bool numeric_done = false;
    std::optional<NumericView> numeric;
  };
  Entry* entry(pybind11::handle name);
  pybind11::object payload_;
  pybind11::dict position_;  // column label -> position among entries_
  std::vector<std::unique_ptr<Entry>> entries_;
};

// The job of `constraint`, whose kind is `kind` and whose check reads the globals of the kind's
// module `kind_module`; none when the constraint's columns or content have no exact route (then
// nothing has been changed).
std::optional<MarksJob> plan_marks(OwnKind kind, const pybind11::object& constraint,
                                   const pybind11::object& kind_module, PayloadColumns& columns);

}  // namespace common

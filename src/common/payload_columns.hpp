// The payload's columns as the batch check's jobs read them: each column prepared at most once per
// check (a category column's codes, a numeric column's typed view, the rows where it lacks a
// value) and shared by every constraint that reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "pybridge/columns.hpp"
#include "pybridge/pybridge.hpp"

namespace common {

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
  std::size_t size() const { return rows_; }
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

}  // namespace common

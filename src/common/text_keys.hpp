// Matching of pandas column values against category keys by the text that pandas' astype(str)
// gives them, in one pass over the column's buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvcore/categories.hpp"
#include "pybridge/pybridge.hpp"

namespace common {

// The UTF-8 bytes of each exact str of `texts`; `failed` for a text without a UTF-8 form (a lone
// surrogate).
std::vector<std::string> utf8_of(const std::vector<pybind11::object>& texts,
                                 std::string_view failed);

class KeyMatcher {
 public:
  // `texts`: the key texts (exact str), in key order.
  explicit KeyMatcher(const std::vector<pybind11::object>& texts);

  // For each value of `series`, the position of the key whose text equals the value's astype(str)
  // text, or kvcore::kNoKey. None when the column's dtype has no route with identical verdicts:
  // floats (float32 and float64 print differently), datetimes, categoricals, extension types, and
  // object columns holding anything but exact str.
  std::optional<std::vector<std::int32_t>> match(pybind11::handle series) const;

 private:
  // An object column holding something other than exact str has no route with identical verdicts.
  struct NotAllTexts {};
  std::vector<std::int32_t> match_objects(kvcore::Span<PyObject*> items) const;

  kvcore::TextKeys numeric_;
  pybind11::dict by_text_;  // key text -> position; looked up with each str's cached hash
};

}  // namespace common

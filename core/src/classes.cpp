#include "kvcore/classes.hpp"

namespace kvcore {

ClassRows rows_by_class(const std::int32_t* row_class, std::size_t n, std::size_t classes) {
  ClassRows out;
  out.offsets.assign(classes + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (row_class[i] != kNoClass) ++out.offsets[static_cast<std::size_t>(row_class[i]) + 1];
  }
  for (std::size_t c = 0; c < classes; ++c) out.offsets[c + 1] += out.offsets[c];
  out.rows.resize(out.offsets[classes]);
  std::vector<std::size_t> next(out.offsets.begin(), out.offsets.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (row_class[i] != kNoClass) {
      out.rows[next[static_cast<std::size_t>(row_class[i])]++] = static_cast<std::int64_t>(i);
    }
  }
  return out;
}

}  // namespace kvcore

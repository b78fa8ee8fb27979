// The one shape in which the core reads a column: a contiguous run of values of one type. The
// binding layer makes it from a numpy buffer (copying only a strided view); the core never sees
// where the values came from.
#pragma once

#include <cstddef>
#include <vector>

namespace kvcore {

template <typename T>
struct Span {
  const T* data = nullptr;
  std::size_t size = 0;

  Span() = default;
  Span(const T* first, std::size_t count) : data(first), size(count) {}
  // A view of a vector, for tests and callers holding their own values.
  Span(const std::vector<T>& values) : data(values.data()), size(values.size()) {}  // NOLINT

  const T& operator[](std::size_t i) const { return data[i]; }
  // Rows [first, last).
  Span rows(std::size_t first, std::size_t last) const { return Span(data + first, last - first); }
  const T* begin() const { return data; }
  const T* end() const { return data + size; }
};

}  // namespace kvcore

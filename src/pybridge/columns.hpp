// The typed boundary between pandas/numpy columns and the core: a column is visited once by its
// dtype and handed over as a kvcore::Span of its values. Strides are handled here (a strided view
// is copied into a contiguous run), read-only buffers are read as they are, and a dtype without a
// plain numpy buffer (nullable, Arrow-backed, categorical, datetime, non-native byte order) gets
// no view: the caller then takes the pandas route.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "kvcore/span.hpp"
#include "pybridge/pybridge.hpp"

namespace pybridge {

// The numpy buffer behind a one-dimensional pandas Series or numpy array with a native numpy
// dtype; none otherwise.
struct ColumnBuffer {
  py::array array;
  char kind;
  py::ssize_t itemsize;
};
std::optional<ColumnBuffer> column_buffer(py::handle column);

// The numpy dtype of the values that one of pandas' value-holding extension dtypes stands for:
// the numbers or booleans of a nullable or Arrow-backed dtype as its numpy dtype, the texts of a
// string dtype (Arrow's included) as object; none for a numpy dtype and for every other extension
// dtype (categorical, datetime, interval ...). Every route that reads such a column as numpy
// values asks this one question.
std::optional<py::dtype> extension_values_dtype(py::handle dtype);

// The text that a document writes for a category value, and the one decision of how a value is
// spelt wherever the service path compares values with keys read back from a document: a text as
// it is; none, a boolean, an integer or a floating-point number (numpy's included) as a JSON
// writer spells it ("null", "true", "1", "2.5", "NaN"); an instant as pandas' Timestamp spells it
// and a duration as its Timedelta does, whichever holder (datetime64, Timestamp, datetime,
// numpy.datetime64 ...) has it; any other value as its str().
py::str key_text(py::handle value);

// A pandas column as the same data in a numpy dtype, as pandas itself would hold it: numbers of an
// extension dtype in its numpy dtype (float64 once a value is missing), booleans as bool (object
// once one is missing), texts as object; a categorical column as its categories' values, an Arrow
// dictionary-encoded one as its dictionary's values, a sparse one as its dense values, each then
// read by these same rules; values that a document cannot hold as they are (dates, times,
// durations, decimals, complex numbers ..., of such a dtype or held one by one in an object
// column, and bytes, tuples, fractions or any other object in an object column) as their key
// texts in an object column. In every object result a missing value (None, pd.NA, NaN, NaT) is
// NaN, so that a missing value compares false with everything and violates nothing. The column
// itself when nothing needs to change (any other numpy dtype, an object column without None,
// pd.NA or such values).
py::object numpy_equivalent(py::handle column);

// Which columns a reading of a whole frame changes: every one, or only those of one of pandas'
// extension dtypes (nullable, Arrow-backed, string, categorical, sparse, time-zone dates ...), for
// an analysis whose behaviour on numpy dtypes is fixed by the dtype itself (numpy dates stay
// dates, None stays None in an object column).
enum class Reading { kEveryColumn, kExtensionColumns };

// The column as numpy_equivalent reads it when its dtype is an extension dtype; the column itself
// when its dtype is numpy's.
py::object extension_as_numpy(py::handle column);

// A frame with each of its columns whose label is in `labels` (every column when `labels` is
// none) read as numpy_equivalent reads it, as `reading` says which. A shallow copy holds the new
// columns and shares the others with `frame`, which is never changed; `frame` itself when no
// column changes. A label the frame holds twice is read column by column.
py::object numpy_equivalent_frame(py::handle frame, py::handle labels = py::none(),
                                  Reading reading = Reading::kEveryColumn);

// A value pandas counts as missing in an object column: None, pandas' NA (`na`), a float NaN.
// Reads only the object's memory.
bool missing_object(PyObject* item, PyObject* na);

// The dtype whose values a stored key of this column stands for, once the key was written as
// text: the column's own dtype, but bool for an object column that holds booleans and missing
// values only (a boolean column with a gap, as numpy_equivalent reads it), so that "true" selects
// its True values as it does in a bool column.
py::object keys_dtype(py::handle column);

// A list of the value types a caller's core routine takes. PyObject* stands for object columns.
template <typename... Ts>
struct Dtypes {
  template <typename... More>
  using with = Dtypes<Ts..., More...>;
};
using IntegerDtypes = Dtypes<std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t,
                             std::uint16_t, std::uint32_t, std::uint64_t>;

// Whether a numpy dtype of this kind and item size holds values of type T.
template <typename T>
constexpr bool holds(char kind, py::ssize_t itemsize) {
  const auto size = static_cast<py::ssize_t>(sizeof(T));
  if constexpr (std::is_same_v<T, bool>) {
    return kind == 'b' && itemsize == 1;
  } else if constexpr (std::is_same_v<T, PyObject*>) {
    return kind == 'O';
  } else if constexpr (std::is_floating_point_v<T>) {
    return kind == 'f' && itemsize == size;
  } else if constexpr (std::is_signed_v<T>) {
    return kind == 'i' && itemsize == size;
  } else {
    return kind == 'u' && itemsize == size;
  }
}

// A typed view that keeps its buffer alive for as long as the view lives.
template <typename T>
struct ColumnView {
  py::array array;
  kvcore::Span<T> span;
};

namespace detail {
template <typename T>
ColumnView<T> make_view(const py::array& buffer) {
  py::array run = py::array::ensure(buffer, py::array::c_style);
  if (!run) throw py::error_already_set();
  const auto* data = static_cast<const T*>(run.data());
  return ColumnView<T>{run, kvcore::Span<T>(data, static_cast<std::size_t>(run.size()))};
}

template <typename R, typename T, typename... Rest, typename Visitor>
std::optional<R> dispatch(const ColumnBuffer& buffer, Visitor& visit) {
  if (holds<T>(buffer.kind, buffer.itemsize)) {
    ColumnView<T> view = make_view<T>(buffer.array);
    return visit(view.span);
  }
  if constexpr (sizeof...(Rest) > 0) {
    return dispatch<R, Rest...>(buffer, visit);
  } else {
    return std::nullopt;
  }
}

template <typename List>
struct First;
template <typename T, typename... Ts>
struct First<Dtypes<T, Ts...>> {
  using type = T;
};

template <typename List>
struct Dispatch;
template <typename... Ts>
struct Dispatch<Dtypes<Ts...>> {
  template <typename R, typename Visitor>
  static std::optional<R> run(const ColumnBuffer& buffer, Visitor& visit) {
    return dispatch<R, Ts...>(buffer, visit);
  }
};
}  // namespace detail

// The view of a column whose dtype holds values of type T; none for any other dtype.
template <typename T>
std::optional<ColumnView<T>> view_column(py::handle column) {
  std::optional<ColumnBuffer> buffer = column_buffer(column);
  if (!buffer || !holds<T>(buffer->kind, buffer->itemsize)) return std::nullopt;
  return detail::make_view<T>(buffer->array);
}

// The view of a column for the first T of `Dtypes<Ts...>` that its dtype holds, kept alive with
// its buffer for as long as the caller holds it (a visitor's span lives only during the visit);
// none when the column has no such dtype.
template <typename... Ts>
std::optional<std::variant<ColumnView<Ts>...>> view_any_column(py::handle column, Dtypes<Ts...>) {
  std::optional<ColumnBuffer> buffer = column_buffer(column);
  if (!buffer) return std::nullopt;
  std::optional<std::variant<ColumnView<Ts>...>> out;
  ((!out && holds<Ts>(buffer->kind, buffer->itemsize)
        ? (out.emplace(detail::make_view<Ts>(buffer->array)), true)
        : false),
   ...);
  return out;
}

// Calls `visit(kvcore::Span<T>)` for the first T of `List` that the column's dtype holds, with the
// GIL held (the visitor releases it around its loop), and returns its result; none when the
// column has no such dtype. Every instantiation of the visitor must return the same type.
template <typename List, typename Visitor>
auto visit_column(py::handle column, Visitor&& visit) -> std::optional<
    std::invoke_result_t<Visitor&, kvcore::Span<typename detail::First<List>::type>>> {
  using R = std::invoke_result_t<Visitor&, kvcore::Span<typename detail::First<List>::type>>;
  std::optional<ColumnBuffer> buffer = column_buffer(column);
  if (!buffer) return std::nullopt;
  return detail::Dispatch<List>::template run<R>(*buffer, visit);
}

}  // namespace pybridge

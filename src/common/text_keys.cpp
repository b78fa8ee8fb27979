#include "common/text_keys.hpp"

namespace common {

namespace py = pybind11;

namespace {

template <typename Int>
std::vector<std::int32_t> match_integer_array(const py::array& values,
                                              const kvcore::TextKeys& keys) {
  auto typed = pybridge::contiguous<Int>(values);
  std::vector<std::int32_t> out(static_cast<std::size_t>(typed.size()));
  const Int* data = typed.data();
  py::gil_scoped_release release;
  kvcore::match_integers(data, out.size(), keys, out.data());
  return out;
}

std::vector<std::string> utf8_texts(const std::vector<py::object>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const py::object& text : texts) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data) {
      out.emplace_back(data, static_cast<std::size_t>(size));
    } else {
      // A lone surrogate: such a text is never the text of a number or a boolean.
      PyErr_Clear();
      out.emplace_back();
    }
  }
  return out;
}

}  // namespace

KeyMatcher::KeyMatcher(const std::vector<py::object>& texts) : numeric_(utf8_texts(texts)) {
  for (std::size_t i = texts.size(); i-- > 0;) by_text_[texts[i]] = py::int_(i);  // first wins
}

std::optional<std::vector<std::int32_t>> KeyMatcher::match(py::handle series) const {
  const kvcore::TextKeys& keys = numeric_;
  py::object dtype = series.attr("dtype");
  if (!py::isinstance<py::dtype>(dtype)) return std::nullopt;  // pandas extension dtype
  py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype);
  if (!pybridge::truthy(dt.attr("isnative"))) return std::nullopt;
  py::array values = py::array::ensure(series.attr("to_numpy")());
  if (!values || values.ndim() != 1) return std::nullopt;

  const char kind = dt.kind();
  const auto itemsize = dt.itemsize();
  if (kind == 'b') {
    auto typed = pybridge::contiguous<bool>(values);
    std::vector<std::int32_t> out(static_cast<std::size_t>(typed.size()));
    const bool* data = typed.data();
    py::gil_scoped_release release;
    kvcore::match_bools(data, out.size(), keys, out.data());
    return out;
  }
  if (kind == 'i') {
    switch (itemsize) {
      case 1:
        return match_integer_array<std::int8_t>(values, keys);
      case 2:
        return match_integer_array<std::int16_t>(values, keys);
      case 4:
        return match_integer_array<std::int32_t>(values, keys);
      case 8:
        return match_integer_array<std::int64_t>(values, keys);
      default:
        return std::nullopt;
    }
  }
  if (kind == 'u') {
    switch (itemsize) {
      case 1:
        return match_integer_array<std::uint8_t>(values, keys);
      case 2:
        return match_integer_array<std::uint16_t>(values, keys);
      case 4:
        return match_integer_array<std::uint32_t>(values, keys);
      case 8:
        return match_integer_array<std::uint64_t>(values, keys);
      default:
        return std::nullopt;
    }
  }
  if (kind == 'O') {
    auto objects = py::array::ensure(values, py::array::c_style);
    const auto n = static_cast<std::size_t>(objects.size());
    PyObject* const* items = static_cast<PyObject* const*>(objects.data());
    std::vector<std::int32_t> out(n);
    // pandas' readers and Arrow share one str object among equal values; remembering recent objects
    // by address spares their look-ups. The array holds every object during the loop, so an
    // address cannot be reused for another one meanwhile.
    constexpr std::size_t kRecent = 4096;
    std::vector<std::pair<PyObject*, std::int32_t>> recent(kRecent, {nullptr, kvcore::kNoKey});
    for (std::size_t i = 0; i < n; ++i) {
      PyObject* item = items[i];
      auto& slot = recent[(reinterpret_cast<std::uintptr_t>(item) >> 4) % kRecent];
      if (slot.first == item) {
        out[i] = slot.second;
        continue;
      }
      if (!PyUnicode_CheckExact(item)) return std::nullopt;
      PyObject* position = PyDict_GetItemWithError(by_text_.ptr(), item);
      if (position) {
        out[i] = static_cast<std::int32_t>(PyLong_AsLong(position));
      } else if (PyErr_Occurred()) {
        throw py::error_already_set();
      } else {
        out[i] = kvcore::kNoKey;
      }
      slot = {item, out[i]};
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace common

#include "common/text_keys.hpp"

#include <type_traits>

#include "pybridge/columns.hpp"

namespace common {

namespace py = pybind11;

std::vector<std::string> utf8_of(const std::vector<py::object>& texts, std::string_view failed) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const py::object& text : texts) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data) {
      out.emplace_back(data, static_cast<std::size_t>(size));
    } else {
      PyErr_Clear();
      out.emplace_back(failed);
    }
  }
  return out;
}

// A text with a lone surrogate has no UTF-8 form; it is never the text of a number or a boolean.
KeyMatcher::KeyMatcher(const std::vector<py::object>& texts) : numeric_(utf8_of(texts, "")) {
  for (std::size_t i = texts.size(); i-- > 0;) by_text_[texts[i]] = py::int_(i);  // first wins
}

std::vector<std::int32_t> KeyMatcher::match_objects(kvcore::Span<PyObject*> items) const {
  std::vector<std::int32_t> out(items.size);
  // pandas' readers and Arrow share one str object among equal values; remembering recent objects
  // by address spares their look-ups. The column holds every object during the loop, so an
  // address cannot be reused for another one meanwhile.
  constexpr std::size_t kRecent = 4096;
  std::vector<std::pair<PyObject*, std::int32_t>> recent(kRecent, {nullptr, kvcore::kNoKey});
  for (std::size_t i = 0; i < items.size; ++i) {
    PyObject* item = items[i];
    auto& slot = recent[(reinterpret_cast<std::uintptr_t>(item) >> 4) % kRecent];
    if (slot.first == item) {
      out[i] = slot.second;
      continue;
    }
    if (!PyUnicode_CheckExact(item)) throw NotAllTexts();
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

std::optional<std::vector<std::int32_t>> KeyMatcher::match(py::handle series) const {
  using Keyed = pybridge::IntegerDtypes::with<bool, PyObject*>;
  try {
    return pybridge::visit_column<Keyed>(series, [this](auto values) {
      using T = std::remove_const_t<std::remove_reference_t<decltype(values[0])>>;
      if constexpr (std::is_same_v<T, PyObject*>) {
        return match_objects(values);
      } else {
        std::vector<std::int32_t> out(values.size);
        py::gil_scoped_release release;
        if constexpr (std::is_same_v<T, bool>) {
          kvcore::match_bools(values, numeric_, out.data());
        } else {
          kvcore::match_integers(values, numeric_, out.data());
        }
        return out;
      }
    });
  } catch (const NotAllTexts&) {
    return std::nullopt;
  }
}

}  // namespace common

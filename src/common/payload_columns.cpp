#include "common/payload_columns.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "kvcore/marks.hpp"
#include "kvcore/parallel.hpp"

namespace common {

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------------------------------------
// Preparing a column

// Valid UTF-8, which every encodable str gives, never holds these bytes: a key text that does not
// encode (a lone surrogate) gets the first and so matches no value; a row without a value is coded
// as the second, which no key has.
constexpr std::string_view kNeverText = "\xff";
constexpr std::string_view kMissingText = "\xfe";

// The codes of recently seen objects, by address. pandas' readers and Arrow share one str object
// among equal values: remembering recent objects spares their hashing. The column holds every
// object meanwhile, so an address cannot be reused for another one.
class RecentObjects {
 public:
  std::pair<PyObject*, std::int32_t>& slot(PyObject* item) {
    return slots_[(reinterpret_cast<std::uintptr_t>(item) >> 4) % kSlots];
  }

 private:
  static constexpr std::size_t kSlots = 4096;
  std::vector<std::pair<PyObject*, std::int32_t>> slots_ =
      std::vector<std::pair<PyObject*, std::int32_t>>(kSlots, {nullptr, 0});
};

// Codes of an object column holding only exact str objects and missing values, by the bytes of
// their text; false for any other object or a text that does not encode.
bool code_texts_with_api(kvcore::Span<PyObject*> items, PyObject* na, CodedColumn& out) {
  kvcore::TextCodes codes;
  out.codes.resize(items.size);
  RecentObjects recent;
  for (std::size_t i = 0; i < items.size; ++i) {
    PyObject* item = items[i];
    auto& slot = recent.slot(item);
    if (slot.first == item) {
      out.codes[i] = slot.second;
      continue;
    }
    std::string_view text = kMissingText;
    if (!pybridge::missing_object(item, na)) {
      if (!PyUnicode_CheckExact(item)) return false;
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(item, &size);
      if (!data) {
        PyErr_Clear();
        return false;
      }
      text = std::string_view(data, static_cast<std::size_t>(size));
    }
    const std::int32_t code = codes.code_of(text);
    out.codes[i] = code;
    slot = {item, code};
  }
  out.texts = codes.texts();
  return true;
}

// The UTF-8 bytes of an exact str when they are already there (ASCII text, or a UTF-8 form that
// an earlier call cached): read from the object's memory without any call into the interpreter.
// A missing value reads as kMissingText.
bool stored_utf8(PyObject* item, PyObject* na, std::string_view& text) {
  if (pybridge::missing_object(item, na)) {
    text = kMissingText;
    return true;
  }
  if (!PyUnicode_CheckExact(item) || !PyUnicode_IS_COMPACT(item)) return false;
  if (PyUnicode_IS_ASCII(item)) {
    text = std::string_view(static_cast<const char*>(PyUnicode_DATA(item)),
                            static_cast<std::size_t>(PyUnicode_GET_LENGTH(item)));
    return true;
  }
  const auto* compact = reinterpret_cast<const PyCompactUnicodeObject*>(item);
  if (!compact->utf8) return false;
  text = std::string_view(compact->utf8, static_cast<std::size_t>(compact->utf8_length));
  return true;
}

// Whether most of the first `rows` items repeat an object seen shortly before.
bool mostly_shared(kvcore::Span<PyObject*> items, std::size_t rows) {
  RecentObjects recent;
  const std::size_t sample = std::min(rows, items.size);
  std::size_t repeats = 0;
  for (std::size_t i = 0; i < sample; ++i) {
    auto& slot = recent.slot(items[i]);
    repeats += slot.first == items[i] ? 1 : 0;
    slot.first = items[i];
  }
  return repeats * 10 >= sample * 9;
}

// The same codes from several threads, each coding a run of rows, then one code per distinct text
// across the runs. The calling thread keeps the GIL throughout, so no other Python code can change
// the column or its objects, while the helpers only read the objects' memory. False when a value
// is not an exact str or its bytes are not there yet (the caller then codes with the API).
bool code_texts_in_runs(kvcore::Span<PyObject*> items, PyObject* na, CodedColumn& out) {
  constexpr std::size_t kMinRun = 1 << 16;
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  // Rows that share their str objects are coded from the address cache at a few nanoseconds a row,
  // faster on one thread than the threads can be started: only a column whose first rows bring
  // new objects is split into runs.
  const bool shared = mostly_shared(items, kMinRun);
  const std::size_t runs =
      shared ? 1 : std::max<std::size_t>(1, std::min(threads, items.size / kMinRun));
  const std::size_t per_run = (items.size + runs - 1) / runs;
  out.codes.resize(items.size);
  std::vector<kvcore::TextCodes> local(runs);
  std::vector<char> ok(runs, 1);
  std::int32_t* row_codes = out.codes.data();
  kvcore::for_each_piece(runs, threads, [&](std::size_t r) {
    RecentObjects recent;
    kvcore::TextCodes& run_codes = local[r];
    PyObject* const* row = items.data;
    const std::size_t end = std::min(items.size, (r + 1) * per_run);
    for (std::size_t i = r * per_run; i < end; ++i) {
      PyObject* item = row[i];
      auto& slot = recent.slot(item);
      if (slot.first != item) {
        std::string_view text;
        if (!stored_utf8(item, na, text)) {
          ok[r] = 0;
          return;
        }
        slot = {item, run_codes.code_of(text)};
      }
      row_codes[i] = slot.second;
    }
  });
  for (char run_ok : ok) {
    if (!run_ok) return false;
  }
  if (runs == 1) {  // one run's codes are the column's
    out.texts = local[0].texts();
    return true;
  }
  kvcore::TextCodes codes;
  std::vector<std::vector<std::int32_t>> to_global(runs);
  for (std::size_t r = 0; r < runs; ++r) {
    for (std::string_view text : local[r].texts()) to_global[r].push_back(codes.code_of(text));
  }
  kvcore::for_each_piece(runs, threads, [&](std::size_t r) {
    const std::size_t end = std::min(items.size, (r + 1) * per_run);
    for (std::size_t i = r * per_run; i < end; ++i) out.codes[i] = to_global[r][out.codes[i]];
  });
  out.texts = codes.texts();
  return true;
}

// Codes of a text column, and the rows without a value.
bool code_texts(kvcore::Span<PyObject*> items, PyObject* na, CodedColumn& out,
                std::vector<std::uint8_t>& missing) {
  if (!code_texts_in_runs(items, na, out) && !code_texts_with_api(items, na, out)) return false;
  const auto found = std::find(out.texts.begin(), out.texts.end(), kMissingText);
  if (found == out.texts.end()) return true;
  const auto code = static_cast<std::int32_t>(found - out.texts.begin());
  missing.resize(items.size);
  for (std::size_t i = 0; i < items.size; ++i) missing[i] = out.codes[i] == code ? 1 : 0;
  return true;
}

std::optional<CodedColumn> code_column(py::handle values, PyObject* na,
                                       std::vector<std::uint8_t>& missing) {
  using Keyed = pybridge::IntegerDtypes::with<bool, PyObject*>;
  auto view = pybridge::view_any_column(values, Keyed{});
  if (!view) return std::nullopt;
  return std::visit(
      [&](auto& v) -> std::optional<CodedColumn> {
        using T = std::remove_const_t<std::remove_reference_t<decltype(v.span[0])>>;
        CodedColumn out;
        out.owner = v.array;
        if constexpr (std::is_same_v<T, PyObject*>) {
          out.values = CodedColumn::Values::kTexts;
          if (!code_texts(v.span, na, out, missing)) return std::nullopt;
        } else if constexpr (std::is_same_v<T, bool>) {
          out.values = CodedColumn::Values::kBools;
          out.bools = {false, true};
          out.codes.resize(v.span.size);
          for (std::size_t i = 0; i < v.span.size; ++i) out.codes[i] = v.span[i] ? 1 : 0;
        } else {
          std::vector<T> distinct;
          {
            py::gil_scoped_release release;
            out.codes = kvcore::code_integers(v.span, distinct);
          }
          if constexpr (std::is_signed_v<T>) {
            out.values = CodedColumn::Values::kSigned;
            out.signed_values.assign(distinct.begin(), distinct.end());
          } else {
            out.values = CodedColumn::Values::kUnsigned;
            out.unsigned_values.assign(distinct.begin(), distinct.end());
          }
        }
        return out;
      },
      *view);
}

// The UTF-8 bytes of each exact str of `texts`; `failed` for a text without a UTF-8 form (a lone
// surrogate).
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

}  // namespace

std::vector<std::int32_t> CodedColumn::keys_of(const std::vector<py::object>& key_texts) const {
  switch (values) {
    case Values::kTexts: {
      const std::vector<std::string> utf8 = utf8_of(key_texts, kNeverText);
      const std::vector<std::string_view> keys(utf8.begin(), utf8.end());
      return kvcore::keys_of_texts(texts, keys);
    }
    case Values::kSigned:
      return kvcore::keys_of_integers(signed_values, kvcore::TextKeys(utf8_of(key_texts, "")));
    case Values::kUnsigned:
      return kvcore::keys_of_integers(unsigned_values, kvcore::TextKeys(utf8_of(key_texts, "")));
    case Values::kBools:
      return kvcore::keys_of_integers(bools, kvcore::TextKeys(utf8_of(key_texts, "")));
  }
  return {};
}

PayloadColumns::PayloadColumns(py::object payload)
    : payload_(std::move(payload)),
      labels_(payload_.attr("columns")),
      rows_(static_cast<std::size_t>(py::len(payload_))) {
  py::object pd = py::module_::import("pandas");
  series_type_ = pd.attr("Series");
  na_ = pd.attr("NA");
}

PayloadColumns::Entry* PayloadColumns::entry(py::handle name) {
  PyObject* found = PyDict_GetItemWithError(position_.ptr(), name.ptr());
  if (found) return entries_[PyLong_AsSize_t(found)].get();
  if (PyErr_Occurred()) throw py::error_already_set();  // an unhashable name
  // A payload that lacks the column, or holds it twice (a frame, not a series), has no job: the
  // check itself reports it.
  if (!pybridge::truthy(labels_.attr("__contains__")(name))) return nullptr;
  py::object series = payload_[name];
  if (!py::isinstance(series, series_type_)) return nullptr;
  auto added = std::make_unique<Entry>();
  prepare(series, *added);
  position_[name] = py::int_(entries_.size());
  entries_.push_back(std::move(added));
  return entries_.back().get();
}

// A column of a numpy dtype is read as it is; one of pandas' nullable or Arrow-backed dtypes of
// numbers or booleans as a numpy array of its values with a mask of its missing rows, and one of
// its string dtypes (Arrow's included) as str objects with None for a missing value. Any other
// dtype has no route.
void PayloadColumns::prepare(const py::object& series, Entry& entry) {
  py::object dtype = series.attr("dtype");
  if (py::isinstance<py::dtype>(dtype)) {
    entry.values = series;
    return;
  }
  std::optional<py::dtype> numpy_dtype = pybridge::extension_values_dtype(dtype);
  if (!numpy_dtype) return;
  const char kind = numpy_dtype->kind();
  if (kind == 'O') {
    entry.values = series.attr("to_numpy")(py::arg("dtype") = "object",
                                           py::arg("na_value") = py::none());
    return;
  }
  py::object na_value;
  if (kind == 'i' || kind == 'u') {
    na_value = py::int_(0);
  } else if (kind == 'b') {
    na_value = py::bool_(false);
  } else if (kind == 'f') {
    na_value = py::float_(std::nan(""));
  } else {
    return;
  }
  entry.values =
      series.attr("to_numpy")(py::arg("dtype") = *numpy_dtype, py::arg("na_value") = na_value);
  auto mask = pybridge::view_column<bool>(series.attr("isna")().attr("to_numpy")());
  if (!mask) {
    entry.values = py::none();
    return;
  }
  if (std::any_of(mask->span.begin(), mask->span.end(), [](bool b) { return b; })) {
    entry.missing.assign(mask->span.begin(), mask->span.end());
  }
  entry.nullable = true;
}

const CodedColumn* PayloadColumns::coded(py::handle name) {
  Entry* e = entry(name);
  if (!e) return nullptr;
  if (!e->coded_done) {
    e->coded_done = true;
    if (!e->values.is_none()) {
      std::vector<std::uint8_t> missing;
      e->coded = code_column(e->values, na_.ptr(), missing);
      if (e->coded && !missing.empty()) e->missing = std::move(missing);
    }
  }
  return e->coded ? &*e->coded : nullptr;
}

const NumericView* PayloadColumns::numeric(py::handle name) {
  Entry* e = entry(name);
  if (!e) return nullptr;
  if (!e->numeric_done) {
    e->numeric_done = true;
    if (!e->values.is_none()) e->numeric = pybridge::view_any_column(e->values, NumericDtypes{});
    if (e->numeric) {
      if (auto* floats = std::get_if<pybridge::ColumnView<double>>(&*e->numeric)) {
        // NaN is a float column's missing value; in a nullable column it is a value of its own,
        // which the drop step keeps and pandas' comparisons find outside every range.
        const kvcore::Span<double> values = floats->span;
        const bool any = std::any_of(values.begin(), values.end(),
                                     [](double v) { return std::isnan(v); });
        if (any && e->nullable) {
          for (std::size_t i = 0; i < values.size; ++i) {
            if (std::isnan(values[i]) && (e->missing.empty() || !e->missing[i])) {
              e->numeric.reset();
              break;
            }
          }
        } else if (any) {
          e->missing.resize(values.size);
          for (std::size_t i = 0; i < values.size; ++i) e->missing[i] = std::isnan(values[i]);
        }
      }
    }
  }
  return e->numeric ? &*e->numeric : nullptr;
}

const std::vector<std::uint8_t>& PayloadColumns::missing(py::handle name) {
  static const std::vector<std::uint8_t> none;
  Entry* e = entry(name);
  return e ? e->missing : none;
}

}  // namespace common

#include "common/check_plan.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "common/bucket_ranges.hpp"
#include "common/text_keys.hpp"
#include "common/text_keys.hpp"
#include "kvcore/marks.hpp"
#include "kvcore/parallel.hpp"

namespace common {

namespace py = pybind11;

namespace {

// Valid UTF-8, which every encodable str gives, never holds this byte: a key text that does not
// encode (a lone surrogate) gets it and so matches no value.
constexpr std::string_view kNeverText = "\xff";

// Codes of an object column holding only exact str objects, by the bytes of their text; false for
// any other object or a text that does not encode. pandas' readers and Arrow share one str object
// among equal values: remembering recent objects by address spares their hashing. The column
// holds every object meanwhile, so an address cannot be reused for another one.
bool code_texts_with_api(kvcore::Span<PyObject*> items, CodedColumn& out) {
  kvcore::TextCodes codes;
  out.codes.resize(items.size);
  constexpr std::size_t kRecent = 4096;
  std::vector<std::pair<PyObject*, std::int32_t>> recent(kRecent, {nullptr, 0});
  for (std::size_t i = 0; i < items.size; ++i) {
    PyObject* item = items[i];
    auto& slot = recent[(reinterpret_cast<std::uintptr_t>(item) >> 4) % kRecent];
    if (slot.first == item) {
      out.codes[i] = slot.second;
      continue;
    }
    if (!PyUnicode_CheckExact(item)) return false;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(item, &size);
    if (!data) {
      PyErr_Clear();
      return false;
    }
    const std::int32_t code = codes.code_of(std::string_view(data, static_cast<std::size_t>(size)));
    out.codes[i] = code;
    slot = {item, code};
  }
  out.texts = codes.texts();
  return true;
}

// The UTF-8 bytes of an exact str when they are already there (ASCII text, or a UTF-8 form that
// an earlier call cached): read from the object's memory without any call into the interpreter.
bool stored_utf8(PyObject* item, std::string_view& text) {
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
  constexpr std::size_t kRecent = 4096;
  std::vector<PyObject*> recent(kRecent, nullptr);
  const std::size_t sample = std::min(rows, items.size);
  std::size_t repeats = 0;
  for (std::size_t i = 0; i < sample; ++i) {
    PyObject*& slot = recent[(reinterpret_cast<std::uintptr_t>(items[i]) >> 4) % kRecent];
    repeats += slot == items[i] ? 1 : 0;
    slot = items[i];
  }
  return repeats * 10 >= sample * 9;
}

// The same codes from several threads, each coding a run of rows, then one code per distinct text
// across the runs. The calling thread keeps the GIL throughout, so no other Python code can change
// the column or its objects, while the helpers only read the objects' memory. False when a value
// is not an exact str or its bytes are not there yet (the caller then codes with the API).
bool code_texts_in_runs(kvcore::Span<PyObject*> items, CodedColumn& out) {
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
  kvcore::for_each_piece(runs, threads, [&](std::size_t r) {
    constexpr std::size_t kRecent = 4096;
    std::vector<std::pair<PyObject*, std::int32_t>> recent(kRecent, {nullptr, 0});
    const std::size_t end = std::min(items.size, (r + 1) * per_run);
    for (std::size_t i = r * per_run; i < end; ++i) {
      PyObject* item = items[i];
      auto& slot = recent[(reinterpret_cast<std::uintptr_t>(item) >> 4) % kRecent];
      if (slot.first == item) {
        out.codes[i] = slot.second;
        continue;
      }
      std::string_view text;
      if (!stored_utf8(item, text)) {
        ok[r] = 0;
        return;
      }
      slot = {item, local[r].code_of(text)};
      out.codes[i] = slot.second;
    }
  });
  for (char run_ok : ok) {
    if (!run_ok) return false;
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

bool code_texts(kvcore::Span<PyObject*> items, CodedColumn& out) {
  return code_texts_in_runs(items, out) || code_texts_with_api(items, out);
}

std::optional<CodedColumn> code_column(py::handle series) {
  using Keyed = pybridge::IntegerDtypes::with<bool, PyObject*>;
  auto view = pybridge::view_any_column(series, Keyed{});
  if (!view) return std::nullopt;
  return std::visit(
      [](auto& v) -> std::optional<CodedColumn> {
        using T = std::remove_const_t<std::remove_reference_t<decltype(v.span[0])>>;
        CodedColumn out;
        out.owner = v.array;
        if constexpr (std::is_same_v<T, PyObject*>) {
          out.values = CodedColumn::Values::kTexts;
          if (!code_texts(v.span, out)) return std::nullopt;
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

// The (lower, upper) limits of range records as doubles; none when a limit is not a float, whose
// comparison with the column would not be the one pandas makes.
std::optional<std::vector<kvcore::Limits>> float_limits(py::handle records, py::handle limits_of) {
  std::vector<kvcore::Limits> out;
  for (const auto& [lower, upper] : range_limits(records, limits_of)) {
    if (!PyFloat_Check(lower.ptr()) || !PyFloat_Check(upper.ptr())) return std::nullopt;
    out.push_back({PyFloat_AS_DOUBLE(lower.ptr()), PyFloat_AS_DOUBLE(upper.ptr())});
  }
  return out;
}

kvcore::Span<std::int32_t> codes_of(const CodedColumn* column) {
  return kvcore::Span<std::int32_t>(column->codes);
}

std::optional<MarksJob> plan_frequency(const py::object& constraint, PayloadColumns& columns) {
  std::vector<py::object> key_texts;
  for (py::handle key : constraint.attr("content")["frequency_distribution"].attr("keys")()) {
    key_texts.push_back(pybridge::str(key));
  }
  const CodedColumn* column = columns.coded(constraint.attr("columns")[py::int_(0)]);
  if (!column) return std::nullopt;
  return MarksJob([codes = codes_of(column), table = column->keys_of(key_texts)](
                      std::int64_t* out) { kvcore::mark_unknown(codes, table, out); });
}

std::optional<MarksJob> plan_span(const py::object& constraint, const py::object& kind_module,
                                  PayloadColumns& columns) {
  py::object records = constraint.attr("content")["ranges"];
  py::object name = constraint.attr("columns")[py::int_(0)];
  auto limits = float_limits(records, kind_module.attr("get_limits_with_buffer"));
  if (!limits) return std::nullopt;
  const NumericView* target = columns.numeric(name);
  if (!target) return std::nullopt;
  return MarksJob([target, limits = std::move(*limits)](std::int64_t* out) {
    std::visit([&](const auto& view) { kvcore::mark_outside(view.span, limits, out); }, *target);
  });
}

std::optional<MarksJob> plan_grouped_span(const py::object& constraint,
                                          const py::object& kind_module, PayloadColumns& columns) {
  py::object ranges = constraint.attr("content")["ranges"];
  py::object names = constraint.attr("columns");
  py::object limits_of = kind_module.attr("get_limits_with_buffer");
  std::vector<py::object> key_texts;
  std::vector<std::vector<kvcore::Limits>> limits_by_key;
  bool any_key = false;
  for (py::handle item : ranges.attr("items")()) {
    auto [key, records] = pybridge::unpack_two(item);
    any_key = true;
    auto limits = float_limits(records, limits_of);
    if (!limits) return std::nullopt;
    // A key that is not a text never equals the payload's texts.
    if (!PyUnicode_Check(key.ptr())) continue;
    key_texts.push_back(pybridge::str(key));
    limits_by_key.push_back(std::move(*limits));
  }
  const CodedColumn* source = columns.coded(names[py::int_(0)]);
  const NumericView* target = columns.numeric(names[py::int_(1)]);
  if (!source || !target) return std::nullopt;
  if (!any_key) return MarksJob([](std::int64_t*) {});  // the column keeps its zeros
  return MarksJob([codes = codes_of(source), table = source->keys_of(key_texts), target,
                   ranges = kvcore::KeyedRanges(limits_by_key)](std::int64_t* out) {
    std::visit(
        [&](const auto& view) { kvcore::mark_outside_keyed(codes, table, view.span, ranges, out); },
        *target);
  });
}

std::optional<MarksJob> plan_pair_frequency(const py::object& constraint, PayloadColumns& columns) {
  py::object rare_pairs = constraint.attr("content")["rare_pairs"];
  py::object names = constraint.attr("columns");
  std::vector<py::object> source_texts;
  std::vector<py::object> target_texts;
  py::dict target_position;
  std::unordered_set<std::int64_t> pairs;
  for (py::handle item : rare_pairs.attr("items")()) {
    auto [source_key, target_keys] = pybridge::unpack_two(item);
    if (!PyUnicode_Check(source_key.ptr())) return std::nullopt;
    const auto s = static_cast<std::int32_t>(source_texts.size());
    source_texts.push_back(pybridge::str(source_key));
    for (py::handle t : target_keys) {
      if (!PyUnicode_Check(t.ptr())) return std::nullopt;
      py::str text = pybridge::str(t);
      if (!target_position.contains(text)) {
        target_position[text] = py::int_(target_texts.size());
        target_texts.push_back(text);
      }
      pairs.insert(kvcore::pair_key(s, target_position[text].cast<std::int32_t>()));
    }
  }
  const CodedColumn* source = columns.coded(names[py::int_(0)]);
  const CodedColumn* target = columns.coded(names[py::int_(1)]);
  if (!source || !target) return std::nullopt;
  return MarksJob([s = codes_of(source), s_table = source->keys_of(source_texts),
                   t = codes_of(target), t_table = target->keys_of(target_texts),
                   pairs = std::move(pairs)](std::int64_t* out) {
    kvcore::mark_pairs_keyed(s, s_table, t, t_table, pairs, out);
  });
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

PayloadColumns::PayloadColumns(py::object payload) : payload_(std::move(payload)) {
  for (py::handle label : payload_.attr("columns")) {
    position_[label] = py::int_(position_.size());
  }
  entries_.resize(position_.size());
}

PayloadColumns::Entry* PayloadColumns::entry(py::handle name) {
  PyObject* found = PyDict_GetItemWithError(position_.ptr(), name.ptr());
  if (!found) {
    if (PyErr_Occurred()) throw py::error_already_set();  // an unhashable name
    return nullptr;
  }
  auto& slot = entries_[PyLong_AsSize_t(found)];
  if (!slot) slot = std::make_unique<Entry>();
  return slot.get();
}

const CodedColumn* PayloadColumns::coded(py::handle name) {
  Entry* e = entry(name);
  if (!e) return nullptr;
  if (!e->coded_done) {
    e->coded = code_column(payload_[name]);
    e->coded_done = true;
  }
  return e->coded ? &*e->coded : nullptr;
}

const NumericView* PayloadColumns::numeric(py::handle name) {
  Entry* e = entry(name);
  if (!e) return nullptr;
  if (!e->numeric_done) {
    e->numeric = pybridge::view_any_column(payload_[name], NumericDtypes{});
    e->numeric_done = true;
  }
  return e->numeric ? &*e->numeric : nullptr;
}

std::optional<MarksJob> plan_marks(OwnKind kind, const py::object& constraint,
                                   const py::object& kind_module, PayloadColumns& columns) {
  try {
    switch (kind) {
      case OwnKind::kFrequency:
        return plan_frequency(constraint, columns);
      case OwnKind::kSpan:
        return plan_span(constraint, kind_module, columns);
      case OwnKind::kGroupedSpan:
        return plan_grouped_span(constraint, kind_module, columns);
      case OwnKind::kPairFrequency:
        return plan_pair_frequency(constraint, columns);
    }
  } catch (py::error_already_set&) {
    // Faulty content: the kind's own check raises its error, at the point where it would.
  }
  return std::nullopt;
}

}  // namespace common

#include "common/check_plan.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "common/bucket_ranges.hpp"
#include "common/modules.hpp"
#include "kvcore/marks.hpp"
#include "kvcore/parallel.hpp"

namespace common {

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------------------------------------
// The guard

// The package's own kinds and the base's steps as first found. A step replaced before then (a
// test's patch with a Python function) is not taken for the package's own: the look-up is then
// repeated on the next check.
struct OwnKinds {
  py::object base_check;
  py::object base_preprocess;
  std::vector<OwnKindInfo> kinds;
  bool all_own = false;
};

OwnKinds find_own_kinds() {
  OwnKinds own;
  py::object base = py::module_::import(batch::kRuleBase).attr("DataConstraint");
  own.base_check = base.attr("check_violations");
  own.base_preprocess = base.attr("_DataConstraint__preprocess");
  own.all_own = PyCFunction_Check(own.base_check.ptr()) &&
                PyCFunction_Check(own.base_preprocess.ptr());
  struct Named {
    OwnKind kind;
    const char* module;
    const char* cls;
  };
  for (const Named& k : {
           Named{OwnKind::kFrequency, batch::kFrequencyRule, "CategoricalDistributionConstraint"},
           Named{OwnKind::kSpan, batch::kSpanRule, "NumericRangeConstraint"},
           Named{OwnKind::kGroupedSpan, batch::kGroupedSpanRule,
                 "CategoricalNumericRangeConstraint"},
           Named{OwnKind::kPairFrequency, batch::kPairFrequencyRule,
                 "CatCatDistributionConstraint"},
       }) {
    py::object module = py::module_::import(k.module);
    py::object cls = module.attr(k.cls);
    py::object check = cls.attr("_check_violations");
    own.all_own = own.all_own && PyCFunction_Check(check.ptr());
    own.kinds.push_back({k.kind, cls, check, module});
  }
  return own;
}

// Called with the GIL held, which guards the cache. A look-up that is not cached lives for as long
// as its caller holds it.
std::shared_ptr<const OwnKinds> own_kinds() {
  // Never freed: it holds Python objects past the interpreter's finalisation.
  static auto* found = new std::shared_ptr<const OwnKinds>();
  if (*found) return *found;
  auto own = std::make_shared<const OwnKinds>(find_own_kinds());
  if (own->all_own) *found = own;
  return own;
}

// ---------------------------------------------------------------------------------------------
// Preparing a column

// Valid UTF-8, which every encodable str gives, never holds these bytes: a key text that does not
// encode (a lone surrogate) gets the first and so matches no value; a row without a value is coded
// as the second, which no key has.
constexpr std::string_view kNeverText = "\xff";
constexpr std::string_view kMissingText = "\xfe";

// A value pandas' drop step counts as missing in an object column: None, pandas' NA, a float NaN.
// Reads only the object's memory.
bool missing_object(PyObject* item, PyObject* na) {
  return item == Py_None || item == na ||
         (PyFloat_Check(item) && std::isnan(PyFloat_AS_DOUBLE(item)));
}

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
    if (!missing_object(item, na)) {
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
  if (missing_object(item, na)) {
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

// ---------------------------------------------------------------------------------------------
// Jobs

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

// The marks of rows [first, last) to out[0 .. last - first), whatever the rows lack.
using Kernel = std::function<void(std::size_t first, std::size_t last, std::int64_t* out)>;

// What the kind writes for the rows its step never sees (those the base drops, and result rows the
// payload lacks): the categorical distribution counts them as unknown, the other kinds leave them
// unmarked.
std::int64_t dropped_fill(OwnKind kind) { return kind == OwnKind::kFrequency ? 1 : 0; }

// A job out of a kernel: rows lacking a value in one of the constraint's columns (`dropped`, a
// mask per column) get `fill`.
MarksJob job_of(Kernel kernel, std::vector<const std::uint8_t*> dropped, std::int64_t fill,
                std::size_t n) {
  auto rows = [kernel = std::move(kernel), dropped = std::move(dropped), fill](
                  std::size_t first, std::size_t last, std::int64_t* out) {
    kernel(first, last, out);
    if (dropped.empty()) return last - first;
    std::size_t kept = 0;
    for (std::size_t i = first; i < last; ++i) {
      bool drop = false;
      for (const std::uint8_t* mask : dropped) drop = drop || mask[i] != 0;
      if (drop) {
        out[i - first] = fill;
      } else {
        ++kept;
      }
    }
    return kept;
  };
  return MarksJob(std::move(rows), n);
}

// The constraint's columns when they are a list of as many distinct names as its kind reads (the
// drop step reads every listed column); none otherwise.
std::optional<py::list> checked_columns(const py::object& constraint, std::size_t count) {
  py::object columns = constraint.attr("columns");
  if (!PyList_CheckExact(columns.ptr())) return std::nullopt;
  py::list names = py::reinterpret_borrow<py::list>(columns);
  if (names.size() != count) return std::nullopt;
  if (count == 2 && pybridge::equals(names[0], names[1])) return std::nullopt;
  return names;
}

std::size_t columns_read(OwnKind kind) {
  return kind == OwnKind::kFrequency || kind == OwnKind::kSpan ? 1 : 2;
}

// A planned constraint: its marks of every row, whatever the row lacks.
struct Planned {
  Kernel kernel;
  bool writes = true;  // false: the kind leaves its column as it is
};

std::optional<Planned> plan_frequency(const py::object& constraint, const py::list& names,
                                      PayloadColumns& columns) {
  std::vector<py::object> key_texts;
  for (py::handle key : constraint.attr("content")["frequency_distribution"].attr("keys")()) {
    key_texts.push_back(pybridge::str(key));
  }
  const CodedColumn* column = columns.coded(names[0]);
  if (!column) return std::nullopt;
  return Planned{[codes = codes_of(column), table = column->keys_of(key_texts)](
                     std::size_t first, std::size_t last, std::int64_t* out) {
    kvcore::mark_unknown(codes.rows(first, last), table, out);
  }};
}

std::optional<Planned> plan_span(const py::object& constraint, const py::list& names,
                                 const py::object& kind_module, PayloadColumns& columns) {
  py::object records = constraint.attr("content")["ranges"];
  auto limits = float_limits(records, kind_module.attr("get_limits_with_buffer"));
  if (!limits) return std::nullopt;
  const NumericView* target = columns.numeric(names[0]);
  if (!target) return std::nullopt;
  return Planned{[target, limits = std::move(*limits)](std::size_t first, std::size_t last,
                                                       std::int64_t* out) {
    std::visit(
        [&](const auto& view) { kvcore::mark_outside(view.span.rows(first, last), limits, out); },
        *target);
  }};
}

std::optional<Planned> plan_grouped_span(const py::object& constraint, const py::list& names,
                                         const py::object& kind_module, PayloadColumns& columns) {
  py::object ranges = constraint.attr("content")["ranges"];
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
  const CodedColumn* source = columns.coded(names[0]);
  const NumericView* target = columns.numeric(names[1]);
  if (!source || !target) return std::nullopt;
  if (!any_key) {
    return Planned{[](std::size_t first, std::size_t last, std::int64_t* out) {
                     std::fill(out, out + (last - first), 0);
                   },
                   false};
  }
  return Planned{[codes = codes_of(source), table = source->keys_of(key_texts), target,
                  ranges = kvcore::KeyedRanges(limits_by_key)](std::size_t first, std::size_t last,
                                                               std::int64_t* out) {
    std::visit(
        [&](const auto& view) {
          kvcore::mark_outside_keyed(codes.rows(first, last), table, view.span.rows(first, last),
                                     ranges, out);
        },
        *target);
  }};
}

std::optional<Planned> plan_pair_frequency(const py::object& constraint, const py::list& names,
                                           PayloadColumns& columns) {
  py::object rare_pairs = constraint.attr("content")["rare_pairs"];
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
  const CodedColumn* source = columns.coded(names[0]);
  const CodedColumn* target = columns.coded(names[1]);
  if (!source || !target) return std::nullopt;
  return Planned{[s = codes_of(source), t = codes_of(target),
                  rare = kvcore::RareCodePairs(source->keys_of(source_texts),
                                               target->keys_of(target_texts), pairs)](
                     std::size_t first, std::size_t last, std::int64_t* out) {
    kvcore::mark_pairs(s.rows(first, last), t.rows(first, last), rare, out);
  }};
}

std::optional<Planned> plan_kernel(const OwnKindInfo& kind, const py::object& constraint,
                                   const py::list& names, PayloadColumns& columns) {
  switch (kind.kind) {
    case OwnKind::kFrequency:
      return plan_frequency(constraint, names, columns);
    case OwnKind::kSpan:
      return plan_span(constraint, names, kind.module, columns);
    case OwnKind::kGroupedSpan:
      return plan_grouped_span(constraint, names, kind.module, columns);
    case OwnKind::kPairFrequency:
      return plan_pair_frequency(constraint, names, columns);
  }
  return std::nullopt;
}

// The masks of the rows a job drops, one per column that lacks values; none when no job may
// drop them: the kind's own step reads every row it is given, and rows placed by non-unique
// labels land elsewhere once some are dropped.
std::optional<std::vector<const std::uint8_t*>> dropped_rows(PayloadColumns& columns,
                                                             const py::list& names, Rows rows) {
  std::vector<const std::uint8_t*> dropped;
  for (py::handle name : names) {
    const std::vector<std::uint8_t>& missing = columns.missing(name);
    if (!missing.empty()) dropped.push_back(missing.data());
  }
  if (dropped.empty()) return dropped;
  if (rows == Rows::kAsGiven) return std::nullopt;
  if (!pybridge::truthy(columns.payload().attr("index").attr("is_unique"))) return std::nullopt;
  return dropped;
}

struct PlannedJob {
  MarksJob marks;
  bool writes;
};

std::optional<PlannedJob> plan_job(const OwnKindInfo& kind, const py::object& constraint,
                                   PayloadColumns& columns, Rows rows) {
  try {
    auto names = checked_columns(constraint, columns_read(kind.kind));
    if (!names) return std::nullopt;
    auto planned = plan_kernel(kind, constraint, *names, columns);
    if (!planned) return std::nullopt;
    // The numeric range step's marks of a nullable column come in pandas' nullable boolean
    // dtype, which the step writes as it is; the base turns them into integers.
    if (kind.kind == OwnKind::kSpan && rows == Rows::kAsGiven && columns.nullable((*names)[0])) {
      return std::nullopt;
    }
    auto dropped = dropped_rows(columns, *names, rows);
    if (!dropped) return std::nullopt;
    return PlannedJob{job_of(std::move(planned->kernel), std::move(*dropped),
                             dropped_fill(kind.kind), columns.rows()),
                      planned->writes};
  } catch (py::error_already_set&) {
    // Faulty content or names: the kind's own check raises its error, at the point where it would.
  }
  return std::nullopt;
}

// Writes the marks into the constraint's column as the kind's pandas step does: placed by row
// label, the kind's value for the rows of the frame that the marks lack. The categorical-numeric
// kind ors its marks into what the column holds.
void write_marks(OwnKind kind, const py::object& constraint, const py::array_t<bool>& marks,
                 const py::object& index, const py::object& result_df) {
  py::object id = constraint.attr("id");
  py::object series = py::module_::import("pandas").attr("Series")(marks, py::arg("index") = index);
  const bool fill = dropped_fill(kind) != 0;
  py::object aligned =
      series.attr("reindex")(result_df.attr("index"), py::arg("fill_value") = fill);
  if (kind == OwnKind::kGroupedSpan) aligned = py::object(result_df[id]) | aligned;
  pybridge::set_item(result_df, id, aligned);
}

}  // namespace

std::optional<OwnKindInfo> own_kind_of(py::handle constraint) {
  py::handle cls = py::type::handle_of(constraint);
  // Kinds written in Python answer before the package's kinds are looked up.
  py::object step = py::getattr(cls, "_check_violations", py::none());
  if (!PyCFunction_Check(step.ptr())) return std::nullopt;
  const std::shared_ptr<const OwnKinds> own = own_kinds();
  for (const OwnKindInfo& kind : own->kinds) {
    if (!cls.is(kind.cls)) continue;
    // The class's step is the package's own C++ function as first found.
    auto own_step = [&](const char* name, const py::object& found) {
      return py::getattr(kind.cls, name).is(found) && PyCFunction_Check(found.ptr());
    };
    try {
      if (!own_step("check_violations", own->base_check) ||
          !own_step("_DataConstraint__preprocess", own->base_preprocess) ||
          !own_step("_check_violations", kind.check)) {
        return std::nullopt;
      }
      py::object instance = py::getattr(constraint, "__dict__", py::none());
      if (!PyDict_Check(instance.ptr())) return std::nullopt;
      py::dict fields = py::reinterpret_borrow<py::dict>(instance);
      for (const char* name :
           {"check_violations", "_check_violations", "_DataConstraint__preprocess"}) {
        if (fields.contains(name)) return std::nullopt;
      }
    } catch (py::error_already_set&) {
      return std::nullopt;
    }
    return kind;
  }
  return std::nullopt;
}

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

bool PayloadColumns::nullable(py::handle name) {
  Entry* e = entry(name);
  return e && e->nullable;
}

const std::vector<std::uint8_t>& PayloadColumns::missing(py::handle name) {
  static const std::vector<std::uint8_t> none;
  Entry* e = entry(name);
  return e ? e->missing : none;
}

std::optional<MarksJob> plan_marks(const OwnKindInfo& kind, const py::object& constraint,
                                   PayloadColumns& columns, Rows rows) {
  auto job = plan_job(kind, constraint, columns, rows);
  if (!job) return std::nullopt;
  return std::move(job->marks);
}

bool MarksJob::operator()(std::int64_t* out) const {
  const std::size_t kept = n_ == 0 ? 0 : rows_(0, n_, out);
  if (kept == 0) std::fill(out, out + n_, 0);
  return kept > 0;
}

bool check_by_job(const py::object& constraint, const py::object& payload,
                  const py::object& result_df, Rows rows) {
  const std::optional<OwnKindInfo> kind = own_kind_of(constraint);
  if (!kind) return false;
  std::optional<PayloadColumns> columns;
  try {
    columns.emplace(payload);
  } catch (py::error_already_set&) {
    return false;  // not a frame: the kind's step reports it
  }
  auto job = plan_job(*kind, constraint, *columns, rows);
  if (!job) return false;
  const std::size_t n = columns->rows();
  py::array_t<bool> marks(static_cast<py::ssize_t>(n));
  std::size_t kept = 0;
  {
    // Runs of rows small enough for their int64 marks to stay in the cache.
    constexpr std::size_t kRun = 1 << 14;
    bool* flags = marks.mutable_data();
    py::gil_scoped_release release;
    std::vector<std::int64_t> run(std::min(n, kRun));
    for (std::size_t first = 0; first < n; first += kRun) {
      const std::size_t last = std::min(n, first + kRun);
      kept += job->marks.rows(first, last, run.data());
      for (std::size_t i = first; i < last; ++i) flags[i] = run[i - first] != 0;
    }
  }
  // The base leaves the column alone when no row is left; the kind's own step always writes it.
  if (!job->writes || (kept == 0 && rows == Rows::kKeepComplete)) return true;
  write_marks(kind->kind, constraint, marks, payload.attr("index"), result_df);
  return true;
}

}  // namespace common

/*
 * Works out, with native buffers where the answer is exact, which payload rows are outliers or
 * which key each row equals, and returns none where it cannot. classify_by_keys gives keys and
 * rows one shared class numbering. distribution_bounds turns a fitted record into bounds that
 * outliers_of or mark_outliers_at apply with the GIL released, while apply_test calls a host test
 * on each value. mark_result_rows copies marks onto result rows by scoring_id. stand_in_serves
 * reads the record that record_stand_in last wrote for the route.
 */
#include "common/payload_checks.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "common/modules.hpp"
#include "common/outlier_bounds.hpp"

namespace common {

namespace {

// 2^53: every integer of at most this magnitude converts to a double exactly.
constexpr double kTwoTo53 = 9007199254740992.0;

// A Python int as a double when the conversion is exact.
std::optional<double> exact_int(py::handle value) {
  int overflow = 0;
  // An int outside long long sets overflow without raising, so it gives none.
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // A non-int raises; the error is cleared so the caller sees only an empty result.
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (overflow != 0) return std::nullopt;
  const double d = static_cast<double>(v);
  if (std::fabs(d) > kTwoTo53) return std::nullopt;
  return d;
}

bool is_plain_number(py::handle key) {
  // Exact types only: a subclass of int or float is not plain, while bool counts.
  return PyLong_CheckExact(key.ptr()) || PyBool_Check(key.ptr()) || PyFloat_CheckExact(key.ptr());
}

// A key that equals no value of a numeric column, whatever the column holds (pandas compares
// numbers with text and None as unequal).
bool never_equals_numbers(py::handle key) {
  return key.is_none() || PyUnicode_CheckExact(key.ptr());
}

template <typename T>
void classify_typed(kvcore::Span<T> values, std::vector<std::int32_t>& out,
                    const kvcore::ValueClasses<std::int64_t>* as_signed,
                    const kvcore::ValueClasses<std::uint64_t>* as_unsigned,
                    const kvcore::ValueClasses<double>* as_double,
                    const kvcore::ValueClasses<bool>* as_bool) {
  // Sizes the row classes to the column, then classifies with the GIL released; classify_by_keys
  // passes exactly one non-null table, the one for the column's kind.
  out.resize(values.size);
  py::gil_scoped_release release;
  if (as_signed) as_signed->classify(values, out.data());
  if (as_unsigned) as_unsigned->classify(values, out.data());
  if (as_double) as_double->classify(values, out.data());
  if (as_bool) as_bool->classify(values, out.data());
}

// The integral value of a plain-number key, when it has one that an integer column can hold
// exactly as numpy compares (floats beyond 2^53 are left to numpy).
enum class Integral { kYes, kNever, kUnknown };
Integral integral_key(py::handle key, long double& out) {
  // Examples: 4.0 gives kYes with 4; 4.5, inf or NaN give kNever, equal to no integer; a magnitude
  // of 2^53 or more gives kUnknown. Anything but a float gives kUnknown.
  if (PyFloat_CheckExact(key.ptr())) {
    const double d = PyFloat_AS_DOUBLE(key.ptr());
    if (!std::isfinite(d) || d != std::floor(d)) return Integral::kNever;
    if (std::fabs(d) >= kTwoTo53) return Integral::kUnknown;
    out = d;
    return Integral::kYes;
  }
  return Integral::kUnknown;
}

// Equality of two exact str objects, as the host decides it: same length, same kind, same code
// units.
bool same_text(PyObject* a, PyObject* b) {
  // CPython stores each str in its narrowest kind, so equal texts share kind, and the compare
  // covers length times kind bytes.
  if (a == b) return true;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
  if (length != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                     static_cast<std::size_t>(length) * PyUnicode_KIND(a)) == 0;
}

// The class of a text among a few key texts, found by the text's hash (cached in the object after
// its first use) in a small open table.
class TextClasses {
 public:
  explicit TextClasses(const std::vector<std::pair<PyObject*, std::int32_t>>& texts) {
    // The size is a power of two, at least 8 and at least four times the text count, so an empty
    // slot always remains and every probe in find ends.
    std::size_t size = 8;
    while (size < 4 * texts.size()) size *= 2;
    slots_.assign(size, Slot{0, nullptr, kvcore::kNoClass});
    mask_ = size - 1;
    for (const auto& [text, cls] : texts) {
      const Py_hash_t hash = hash_of(text);
      // Linear probing from the hash's low bits; classify_by_keys passes each distinct text once,
      // so no slot is overwritten.
      std::size_t i = static_cast<std::size_t>(hash) & mask_;
      while (slots_[i].text) i = (i + 1) & mask_;
      slots_[i] = Slot{hash, text, cls};
    }
  }

  // An empty slot ends the search with no class; hashes are compared before texts, so most misses
  // skip the memcmp.
  std::int32_t find(PyObject* text) const {
    const Py_hash_t hash = hash_of(text);
    for (std::size_t i = static_cast<std::size_t>(hash) & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (!slot.text) return kvcore::kNoClass;
      if (slot.hash == hash && same_text(slot.text, text)) return slot.cls;
    }
  }

 private:
  struct Slot {
    Py_hash_t hash;
    PyObject* text;
    std::int32_t cls;
  };

  static Py_hash_t hash_of(PyObject* text) {
    const Py_hash_t hash = PyObject_Hash(text);
    if (hash == -1 && PyErr_Occurred()) throw py::error_already_set();
    return hash;
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

}  // namespace

std::optional<double> exact_double(py::handle value) {
  // Only an exact float, int or bool, a numpy float64 by exact type, or a numpy integer is read;
  // any other type, numpy float32 included, gives none.
  if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  if (PyLong_CheckExact(value.ptr()) || PyBool_Check(value.ptr())) return exact_int(value);
  py::module_ np = py::module_::import("numpy");
  if (py::type::of(value).is(np.attr("float64"))) return PyFloat_AsDouble(value.ptr());
  if (py::isinstance(value, np.attr("integer"))) return exact_int(pybridge::builtin("int")(value));
  return std::nullopt;
}

std::optional<kvcore::Bounds> exact_bounds(py::handle lower, py::handle upper) {
  auto low = exact_double(lower);
  auto high = exact_double(upper);
  if (!low || !high) return std::nullopt;
  return kvcore::Bounds{*low, *high};
}

std::optional<KeyClasses> classify_by_keys(py::handle series, const std::vector<py::object>& keys,
                                           ObjectValues objects) {
  std::optional<pybridge::ColumnBuffer> buffer = pybridge::column_buffer(series);
  if (!buffer) return std::nullopt;
  const char kind = buffer->kind;
  KeyClasses out;
  // Every key starts with no class; a key skipped below keeps it and so matches no row.
  out.key_class.assign(keys.size(), kvcore::kNoClass);

  // Object column: only exact str rows can match. With kKeyTexts every key must be an exact str;
  // otherwise keys may also be plain numbers or None, which keep no class.
  if (kind == 'O') {
    const bool key_texts = objects == ObjectValues::kKeyTexts;
    for (const py::object& key : keys) {
      if (!PyUnicode_CheckExact(key.ptr()) &&
          (key_texts || (!is_plain_number(key) && !key.is_none()))) {
        return std::nullopt;
      }
    }
    std::vector<std::pair<PyObject*, std::int32_t>> texts;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (!PyUnicode_CheckExact(keys[k].ptr())) continue;  // text never equals a number or None
      std::int32_t cls = kvcore::kNoClass;
      // Repeated texts share a class: keys "a", "b", "a" get classes 0, 1, 0 and classes becomes
      // 2.
      for (const auto& [text, known] : texts) {
        if (same_text(text, keys[k].ptr())) cls = known;
      }
      if (cls == kvcore::kNoClass) {
        cls = static_cast<std::int32_t>(out.classes++);
        texts.emplace_back(keys[k].ptr(), cls);
      }
      out.key_class[k] = cls;
    }
    const TextClasses by_text(texts);
    auto values = pybridge::view_column<PyObject*>(series);
    if (!values) return std::nullopt;
    const std::size_t n = values->span.size;
    PyObject* const* items = values->span.data;
    out.row_class.assign(n, kvcore::kNoClass);
    PyObject* na = key_texts ? py::module_::import("pandas").attr("NA").ptr() : nullptr;
    for (std::size_t i = 0; i < n; ++i) {
      PyObject* item = items[i];
      if (PyUnicode_CheckExact(item)) {
        out.row_class[i] = by_text.find(item);
      } else if (item == Py_None ||
                 (PyFloat_CheckExact(item) && std::isnan(PyFloat_AS_DOUBLE(item)))) {
        // a missing value equals nothing
      } else if (key_texts) {
        // In kKeyTexts mode a missing object keeps no class; any other is matched by its key text.
        if (pybridge::missing_object(item, na)) continue;
        py::str text = pybridge::key_text(item);
        out.row_class[i] = by_text.find(text.ptr());
      } else {
        // Without kKeyTexts a row that is neither text nor missing might equal a number key, so
        // the whole column gets no answer.
        return std::nullopt;
      }
    }
    return out;
  }

  const auto size = buffer->itemsize;
  const bool is_signed = kind == 'i';
  const bool is_unsigned = kind == 'u';
  // Only 8-byte floats; narrower float columns give none.
  const bool is_float = kind == 'f' && size == 8;
  const bool is_bool = kind == 'b';
  if (!is_signed && !is_unsigned && !is_float && !is_bool) return std::nullopt;

  kvcore::ValueClasses<std::int64_t> signed_classes;
  kvcore::ValueClasses<std::uint64_t> unsigned_classes;
  kvcore::ValueClasses<double> double_classes;
  kvcore::ValueClasses<bool> bool_classes;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    py::handle key = keys[k];
    // None and text keys keep no class; any other key that is not a plain number, such as a numpy
    // scalar, gives none for the column.
    if (never_equals_numbers(key)) continue;
    if (!is_plain_number(key)) return std::nullopt;
    std::int32_t cls = kvcore::kNoClass;
    if (is_float) {
      auto d = exact_double(key);
      if (!d) return std::nullopt;
      cls = double_classes.add(*d);
    } else if (is_bool) {
      auto d = exact_double(key);
      if (!d) return std::nullopt;
      // A bool column matches only keys equal to 1 or 0; a key of 2 or 0.5 keeps no class.
      if (*d == 1.0) cls = bool_classes.add(true);
      if (*d == 0.0) cls = bool_classes.add(false);
    } else {
      long double integral = 0;
      // Integer column: a float key is reduced to its integer first, 7.0 to 7; 7.5 matches
      // nothing; a float of 2^53 or more gives none for the column.
      if (PyFloat_CheckExact(key.ptr())) {
        const Integral verdict = integral_key(key, integral);
        if (verdict == Integral::kUnknown) return std::nullopt;
        if (verdict == Integral::kNever) continue;
      }
      py::object as_int = PyFloat_CheckExact(key.ptr())
                              ? py::object(py::int_(static_cast<long long>(integral)))
                              : py::reinterpret_borrow<py::object>(key);
      if (is_signed) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        // A key outside int64 keeps no class, since no signed value equals it.
        if (overflow == 0) cls = signed_classes.add(v);
      } else {
        const unsigned long long v = PyLong_AsUnsignedLongLong(as_int.ptr());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
          PyErr_Clear();  // negative or too large: equals no value of the column
        } else {
          cls = unsigned_classes.add(v);
        }
      }
    }
    out.key_class[k] = cls;
  }
  // The count is that of the one table in use, whose class numbers both key_class and row_class
  // hold.
  out.classes = is_float    ? double_classes.size()
                : is_bool   ? bool_classes.size()
                : is_signed ? signed_classes.size()
                            : unsigned_classes.size();
  // visit_column gives none for a dtype outside NumberDtypes, and then no answer is returned.
  const auto visited = pybridge::visit_column<NumberDtypes>(series, [&](auto values) {
    classify_typed(values, out.row_class, is_signed ? &signed_classes : nullptr,
                   is_unsigned ? &unsigned_classes : nullptr, is_float ? &double_classes : nullptr,
                   is_bool ? &bool_classes : nullptr);
    return true;
  });
  if (!visited) return std::nullopt;
  return out;
}

std::vector<std::uint8_t> apply_test(py::handle series, const py::object& test) {
  // The test runs once per value through series.apply, each result reduced to a bool in the
  // callback; truthy is applied again to tolist's output.
  py::cpp_function verdict([test](py::object value) { return pybridge::truthy(test(value)); });
  py::object results = series.attr("apply")(verdict);
  py::list values = results.attr("tolist")();
  std::vector<std::uint8_t> out;
  out.reserve(values.size());
  for (py::handle v : values) out.push_back(pybridge::truthy(v) ? 1 : 0);
  return out;
}

std::optional<std::vector<std::uint8_t>> outliers_of(py::handle column, kvcore::Bounds bounds) {
  // visit_column wraps the lambda's optional in another; value_or flattens both, so an unsupported
  // dtype and a column failing exact_in_double both give none.
  return pybridge::visit_column<NumberDtypes>(
             column,
             [&](auto values) -> std::optional<std::vector<std::uint8_t>> {
               if (!kvcore::exact_in_double(values)) return std::nullopt;
               std::vector<std::uint8_t> marks(values.size);
               py::gil_scoped_release release;
               kvcore::mark_outliers(values, bounds, marks.data());
               return marks;
             })
      .value_or(std::nullopt);
}

bool mark_outliers_at(py::handle series, const std::vector<std::int64_t>& rows,
                      kvcore::Bounds bounds, std::vector<std::uint8_t>& marks) {
  // As outliers_of, but only the given rows are marked; false when the dtype is unsupported or the
  // column fails exact_in_double.
  return pybridge::visit_column<NumberDtypes>(series,
                                              [&](auto values) {
                                                if (!kvcore::exact_in_double(values)) return false;
                                                py::gil_scoped_release release;
                                                kvcore::mark_outliers_at(
                                                    values, kvcore::Span<std::int64_t>(rows),
                                                    bounds, marks.data());
                                                return true;
                                              })
      .value_or(false);
}

namespace {

// `values.isin(members)` for the two common kinds of identifiers, 64-bit integers and exact str
// objects, where membership is plain equality: one bit test per row for most rows.
std::optional<std::vector<std::uint8_t>> isin_identifiers(const py::object& values,
                                                          const py::object& members) {
  // Two routes: an int64 result column against int64 members, or object columns whose members and
  // rows are all exact str; anything else gives none and pandas isin decides.
  if (auto ints = pybridge::view_column<std::int64_t>(values)) {
    auto wanted = pybridge::view_column<std::int64_t>(members);
    if (!wanted) return std::nullopt;
    std::vector<std::uint64_t> keys(wanted->span.begin(), wanted->span.end());
    std::vector<std::uint8_t> out(ints->span.size);
    py::gil_scoped_release release;
    kvcore::Members(keys).mark(ints->span, out.data());
    return out;
  }
  auto objects = pybridge::view_column<PyObject*>(values);
  auto wanted = pybridge::view_column<PyObject*>(members);
  if (!objects || !wanted) return std::nullopt;
  py::set exact;
  std::vector<std::uint64_t> hashes;
  for (PyObject* item : wanted->span) {
    // Each member goes both into the exact set for the final check and, by hash, into the quick
    // filter.
    if (!PyUnicode_CheckExact(item)) return std::nullopt;
    exact.add(py::handle(item));
    hashes.push_back(static_cast<std::uint64_t>(PyObject_Hash(item)));
  }
  const kvcore::Members filter(hashes);
  std::vector<std::uint8_t> out(objects->span.size, 0);
  for (std::size_t i = 0; i < out.size(); ++i) {
    PyObject* item = objects->span[i];
    if (!PyUnicode_CheckExact(item)) return std::nullopt;
    const Py_hash_t hash = PyObject_Hash(item);  // cached in the str after its first use
    // A row whose hash passes the filter is confirmed in the exact set, so a hash collision cannot
    // mark it.
    if (!filter.contains(static_cast<std::uint64_t>(hash))) continue;
    const int found = PySet_Contains(exact.ptr(), item);
    if (found < 0) throw py::error_already_set();
    out[i] = static_cast<std::uint8_t>(found);
  }
  return out;
}

}  // namespace

void mark_result_rows(const py::object& payload, const py::object& result_df, const py::object& id,
                      const std::vector<std::uint8_t>& marks) {
  // marks holds one entry per payload row; the marked rows' scoring_ids select the result rows.
  py::object ids = payload["scoring_id"][pybridge::bool_array(marks)];
  py::object result_ids = result_df["scoring_id"];
  py::object rows;
  if (auto found = isin_identifiers(result_ids, ids)) {
    rows = pybridge::bool_array(*found);
  } else {
    rows = result_ids.attr("isin")(ids);
  }
  // Sets column id to 1 on every result row whose scoring_id is among those; other rows keep their
  // values.
  result_df.attr("loc")[py::make_tuple(rows, id)] = 1;
}

namespace {

// The names a vector route stands in for: in the kind's module, the functions its check looks up;
// in the statistics module, those that these look up there at call time.
std::pair<std::vector<std::string>, std::vector<std::string>> stand_in_names(VectorRoute route) {
  switch (route) {
    case VectorRoute::kRangeTest:
      // The range route stands in for two functions of its kind and the statistics module's
      // get_min_max_buffer; the distribution route for is_distribution_outlier and every tested
      // family's test.
      return {{"get_min_max_buffer", "is_min_max_outlier"}, {"get_min_max_buffer"}};
    case VectorRoute::kDistributionTest:
      return {{"is_distribution_outlier"}, dispatched_tests()};
  }
  return {};
}

// One record per route, in this extension module's own copy of the helper.
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<pybridge::StandIn> recorded[2];

pybridge::StandIn& recorded_for(VectorRoute route) {
  // One slot per route, indexed by the route's underlying value; each slot is created on first use
  // under the GIL-safe once guard.
  return recorded[static_cast<int>(route)]
      .call_once_and_store_result([] { return pybridge::StandIn{}; })
      .get_stored();
}

}  // namespace

void record_stand_in(const py::module_& module, VectorRoute route) {
  pybridge::StandIn& stand_in = recorded_for(route);
  // Reset first, so a later call for the same route holds only the names it records.
  stand_in = pybridge::StandIn{};
  const auto [own, statistics] = stand_in_names(route);
  py::module_ statistics_module = py::module_::import(::service::kUtil);
  for (const std::string& name : own) stand_in.record(module, name.c_str());
  for (const std::string& name : statistics) stand_in.record(statistics_module, name.c_str());
}

bool stand_in_serves(VectorRoute route) { return recorded_for(route).serves(); }

std::optional<DistributionBounds> distribution_bounds(py::handle record) {
  if (!PyDict_CheckExact(record.ptr())) return std::nullopt;
  py::object name = record.attr("get")("name");
  // Another type of name may compare in its own way on every value; the value-by-value test
  // keeps that.
  if (!PyUnicode_CheckExact(name.ptr())) return std::nullopt;
  const DistributionFamily* family = family_named(name);
  if (!family) return std::nullopt;
  // An untested family marks no value, so loc and scale are not read; beta gives never with zero
  // bounds.
  if (!family->tested) return DistributionBounds{true, {0, 0}};
  py::object parameters = record.attr("get")("parameters", py::dict());
  if (!PyDict_CheckExact(parameters.ptr())) return std::nullopt;
  // A missing loc or scale, or either not an exact number, gives none.
  if (!parameters.contains("loc") || !parameters.contains("scale")) return std::nullopt;
  py::object loc = parameters["loc"];
  py::object scale = parameters["scale"];
  if (!exact_double(loc) || !exact_double(scale)) return std::nullopt;
  // Bounds are computed on the host objects and must then convert exactly: norm with loc 10 and
  // scale 2 gives -2 and 22; expon with loc 0 and scale 1 gives -0.1 and 9.21.
  std::optional<kvcore::Bounds> bounds =
      exact_bounds(family->lower(loc, scale), family->upper(loc, scale));
  if (!bounds) return std::nullopt;
  return DistributionBounds{false, *bounds};
}

std::optional<std::vector<std::uint8_t>> distribution_outliers(py::handle column,
                                                               py::handle record) {
  auto bounds = distribution_bounds(record);
  if (!bounds) return std::nullopt;
  // A never record marks no row: one zero per value of the column.
  if (bounds->never) return std::vector<std::uint8_t>(static_cast<std::size_t>(py::len(column)), 0);
  return outliers_of(column, bounds->bounds);
}

}  // namespace common

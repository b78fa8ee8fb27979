#include "common/batch_kinds.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/bucket_ranges.hpp"
#include "common/modules.hpp"
#include "kvcore/marks.hpp"

namespace common {

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------------------------------------
// Each kind's marks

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

std::optional<KindMarks> frequency_marks(const py::object& constraint, const py::list& names,
                                         const py::object& /*module*/, PayloadColumns& columns) {
  std::vector<py::object> key_texts;
  for (py::handle key : constraint.attr("content")["frequency_distribution"].attr("keys")()) {
    key_texts.push_back(pybridge::str(key));
  }
  const CodedColumn* column = columns.coded(names[0]);
  if (!column) return std::nullopt;
  return KindMarks{[codes = codes_of(column), table = column->keys_of(key_texts)](
                       std::size_t first, std::size_t last, std::int64_t* out) {
    kvcore::mark_unknown(codes.rows(first, last), table, out);
  }};
}

std::optional<KindMarks> span_marks(const py::object& constraint, const py::list& names,
                                    const py::object& kind_module, PayloadColumns& columns) {
  py::object records = constraint.attr("content")["ranges"];
  auto limits = float_limits(records, kind_module.attr("get_limits_with_buffer"));
  if (!limits) return std::nullopt;
  const NumericView* target = columns.numeric(names[0]);
  if (!target) return std::nullopt;
  return KindMarks{[target, limits = std::move(*limits)](std::size_t first, std::size_t last,
                                                         std::int64_t* out) {
    std::visit(
        [&](const auto& view) { kvcore::mark_outside(view.span.rows(first, last), limits, out); },
        *target);
  }};
}

std::optional<KindMarks> grouped_span_marks(const py::object& constraint, const py::list& names,
                                            const py::object& kind_module,
                                            PayloadColumns& columns) {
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
    return KindMarks{[](std::size_t first, std::size_t last, std::int64_t* out) {
                       std::fill(out, out + (last - first), 0);
                     },
                     false};
  }
  return KindMarks{[codes = codes_of(source), table = source->keys_of(key_texts), target,
                    ranges = kvcore::KeyedRanges(limits_by_key)](
                       std::size_t first, std::size_t last, std::int64_t* out) {
    std::visit(
        [&](const auto& view) {
          kvcore::mark_outside_keyed(codes.rows(first, last), table, view.span.rows(first, last),
                                     ranges, out);
        },
        *target);
  }};
}

std::optional<KindMarks> pair_frequency_marks(const py::object& constraint, const py::list& names,
                                              const py::object& /*module*/,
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
  return KindMarks{[s = codes_of(source), t = codes_of(target),
                    rare = kvcore::RareCodePairs(source->keys_of(source_texts),
                                                 target->keys_of(target_texts), pairs)](
                       std::size_t first, std::size_t last, std::int64_t* out) {
    kvcore::mark_pairs(s.rows(first, last), t.rows(first, last), rare, out);
  }};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The table

const std::vector<BatchKind>& batch_kinds() {
  // name, module, class, columns read, mark for unseen rows, ors its marks, marks, names its step
  // reads from its module
  static const std::vector<BatchKind> kinds{
      // Rows its step never sees count as unknown categories.
      {"FREQUENCY_RULE", batch::kFrequencyRule, "CategoricalDistributionConstraint", 1, 1, false,
       &frequency_marks, {}},
      {"SPAN_RULE", batch::kSpanRule, "NumericRangeConstraint", 1, 0, false, &span_marks,
       {"get_limits_with_buffer", "pd"}},
      {"CAT_CAT_DISTRIBUTION_CONSTRAINT", batch::kPairFrequencyRule, "CatCatDistributionConstraint",
       2, 0, false, &pair_frequency_marks, {"pd"}},
      {"CAT_NUM_RANGE_CONSTRAINT", batch::kGroupedSpanRule, "CategoricalNumericRangeConstraint", 2,
       0, true, &grouped_span_marks, {"get_limits_with_buffer"}},
  };
  return kinds;
}

// ---------------------------------------------------------------------------------------------
// The guard

namespace {

// The steps a job stands in for, on the class of each kind: the base's check, its drop step and
// the kind's own step.
constexpr const char* kReplacedSteps[] = {"check_violations", "_DataConstraint__preprocess",
                                          "_check_violations"};

struct OwnKind {
  LoadedKind loaded;
  // Its steps and the names its pandas step reads from its module: each must hold what the
  // package defined for it.
  pybridge::StandIn defined;
};

// Each kind's class as its module defines it. What the names hold is read at every check: a
// replacement made before the first one is as much a replacement as one made later. A kind whose
// module or class cannot be confirmed (its module no longer the one the package loaded) is left
// out: its constraints take their own check.
const std::vector<OwnKind>& own_kinds() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<std::vector<OwnKind>> storage;
  return storage
      .call_once_and_store_result([] {
        std::vector<OwnKind> own;
        for (const BatchKind& kind : batch_kinds()) {
          py::object module;
          try {
            module = py::module_::import(kind.module);
          } catch (py::error_already_set&) {
            continue;
          }
          py::object cls = pybridge::definition_of(module, kind.cls);
          if (!cls) continue;
          pybridge::StandIn defined;
          for (const char* name : kReplacedSteps) defined.record(cls, name);
          for (const char* name : kind.step_reads) defined.record(module, name);
          own.push_back({{&kind, cls, module}, std::move(defined)});
        }
        return own;
      })
      .get_stored();
}

}  // namespace

std::optional<LoadedKind> own_kind_of(py::handle constraint) {
  py::handle cls = py::type::handle_of(constraint);
  for (const OwnKind& own : own_kinds()) {
    if (!cls.is(own.loaded.cls)) continue;
    if (!own.defined.serves()) return std::nullopt;
    try {
      py::object instance = py::getattr(constraint, "__dict__", py::none());
      if (!PyDict_Check(instance.ptr())) return std::nullopt;
      py::dict fields = py::reinterpret_borrow<py::dict>(instance);
      for (const char* name : kReplacedSteps) {
        if (fields.contains(name)) return std::nullopt;
      }
    } catch (py::error_already_set&) {
      return std::nullopt;
    }
    return own.loaded;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Jobs

std::size_t MarksJob::mark(std::size_t first, std::size_t last, std::int64_t* out) const {
  run_(first, last, out);
  if (dropped_.empty()) return last - first;
  std::size_t kept = 0;
  for (std::size_t i = first; i < last; ++i) {
    if (dropped(i)) {
      out[i - first] = unseen_mark_;
    } else {
      ++kept;
    }
  }
  return kept;
}

bool MarksJob::any_kept() const {
  for (std::size_t i = 0; i < n_; ++i) {
    if (!dropped(i)) return true;
  }
  return false;
}

void MarksJob::write(std::int64_t* column, bool zeros) const {
  if (!writes_ || !any_kept()) return;
  if (!ors_ || zeros) {
    mark(0, n_, column);
    return;
  }
  // An earlier check of the same call may have marked rows of the column.
  for_each_run([column](std::size_t first, std::size_t last, const std::int64_t* marks) {
    for (std::size_t i = first; i < last; ++i) {
      column[i] = column[i] != 0 || marks[i - first] != 0 ? 1 : 0;
    }
  });
}

namespace {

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

// The masks of the rows the base drops, one per column that lacks values; none when rows placed
// by non-unique labels would land elsewhere once some are dropped.
std::optional<std::vector<const std::uint8_t*>> dropped_rows(PayloadColumns& columns,
                                                             const py::list& names) {
  std::vector<const std::uint8_t*> dropped;
  for (py::handle name : names) {
    const std::vector<std::uint8_t>& missing = columns.missing(name);
    if (!missing.empty()) dropped.push_back(missing.data());
  }
  if (dropped.empty()) return dropped;
  if (!pybridge::truthy(columns.payload().attr("index").attr("is_unique"))) return std::nullopt;
  return dropped;
}

// Writes the marks into the constraint's column as the kind's pandas step does: placed by row
// label, the kind's mark for the rows of the frame that the marks lack; or-ed into what the column
// holds for a kind that ors.
void write_marks(const BatchKind& kind, const py::object& constraint,
                 const py::array_t<bool>& marks, const py::object& index,
                 const py::object& result_df) {
  py::object id = constraint.attr("id");
  py::object series = py::module_::import("pandas").attr("Series")(marks, py::arg("index") = index);
  const bool fill = kind.unseen_mark != 0;
  py::object aligned =
      series.attr("reindex")(result_df.attr("index"), py::arg("fill_value") = fill);
  // As truth values, as the step reads them: a float column holds marks too.
  if (kind.ors_marks) {
    aligned = py::object(result_df[id]).attr("astype")(pybridge::builtin("bool")) | aligned;
  }
  pybridge::set_item(result_df, id, aligned);
}

}  // namespace

std::optional<MarksJob> plan_job(const LoadedKind& loaded, const py::object& constraint,
                                 PayloadColumns& columns) {
  const BatchKind& kind = *loaded.kind;
  try {
    auto names = checked_columns(constraint, kind.columns_read);
    if (!names) return std::nullopt;
    auto marks = kind.marks(constraint, *names, loaded.module, columns);
    if (!marks) return std::nullopt;
    auto dropped = dropped_rows(columns, *names);
    if (!dropped) return std::nullopt;
    return MarksJob(std::move(marks->run), std::move(*dropped), kind.unseen_mark, columns.size(),
                    marks->writes, kind.ors_marks);
  } catch (py::error_already_set&) {
    // Faulty content or names: the kind's own check raises its error, at the point where it would.
  }
  return std::nullopt;
}

bool check_by_job(const py::object& constraint, const py::object& payload,
                  const py::object& result_df) {
  const std::optional<LoadedKind> loaded = own_kind_of(constraint);
  if (!loaded) return false;
  std::optional<PayloadColumns> columns;
  try {
    columns.emplace(payload);
  } catch (py::error_already_set&) {
    return false;  // not a frame: the kind's step reports it
  }
  auto job = plan_job(*loaded, constraint, *columns);
  if (!job) return false;
  const std::size_t n = columns->size();
  py::array_t<bool> marks(static_cast<py::ssize_t>(n));
  std::size_t kept = 0;
  {
    bool* flags = marks.mutable_data();
    py::gil_scoped_release release;
    kept = job->for_each_run([flags](std::size_t first, std::size_t last, const std::int64_t* run) {
      for (std::size_t i = first; i < last; ++i) flags[i] = run[i - first] != 0;
    });
  }
  // The base leaves the column alone when no row is left.
  if (!job->writes() || kept == 0) return true;
  write_marks(*loaded->kind, constraint, marks, payload.attr("index"), result_df);
  return true;
}

}  // namespace common

// What the service constraint checks share at the boundary between pandas and the core: a payload
// column seen as one typed run of numbers, bounds that are exactly doubles, the rows of each
// category key under pandas' element-wise equality, the value-by-value test through a statistics
// function, and the marking of result rows through "scoring_id".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kvcore/classes.hpp"
#include "kvcore/outliers.hpp"
#include "pybridge/pybridge.hpp"

namespace common {

namespace py = pybind11;

// Calls f(const T* values, std::size_t n) with the values of a pandas series of a native bool,
// integer or floating dtype (float16 excepted) as one contiguous run, and returns true; returns
// false, without calling f, for any other series (object, extension and datetime dtypes, ...).
template <typename F>
bool visit_numbers(py::handle series, F&& f) {
  py::object dtype = series.attr("dtype");
  if (!py::isinstance<py::dtype>(dtype)) return false;
  py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype);
  if (!pybridge::truthy(dt.attr("isnative"))) return false;
  py::object values = series.attr("to_numpy")();
  if (!py::isinstance<py::array>(values) || py::array(values).ndim() != 1) return false;
  auto run = [&](auto tag) {
    using T = decltype(tag);
    auto typed = pybridge::contiguous<T>(values);
    f(typed.data(), static_cast<std::size_t>(typed.size()));
    return true;
  };
  const auto size = dt.itemsize();
  switch (dt.kind()) {
    case 'b':
      return run(bool{});
    case 'i':
      if (size == 1) return run(std::int8_t{});
      if (size == 2) return run(std::int16_t{});
      if (size == 4) return run(std::int32_t{});
      if (size == 8) return run(std::int64_t{});
      return false;
    case 'u':
      if (size == 1) return run(std::uint8_t{});
      if (size == 2) return run(std::uint16_t{});
      if (size == 4) return run(std::uint32_t{});
      if (size == 8) return run(std::uint64_t{});
      return false;
    case 'f':
      if (size == 4) return run(float{});
      if (size == 8) return run(double{});
      return false;
    default:
      return false;
  }
}

// The double of a plain number (int, bool, float, numpy integer or float64) when it is exactly
// that double, so that comparing doubles gives Python's verdict; none for anything else.
std::optional<double> exact_double(py::handle value);

// The inclusive non-outlier interval of a test whose bounds the caller computed with the host's
// own arithmetic; none unless both are exact doubles.
std::optional<kvcore::Bounds> exact_bounds(py::handle lower, py::handle upper);

// For each row of `series`, the class of the keys it equals under pandas' element-wise equality
// (`series == key`), and for each key its class (kNoClass when it equals no value the column can
// hold). None when the column's dtype or a key's type has no route with identical verdicts:
// float32 columns (pandas compares them in float32), object columns holding anything but exact
// str, None and NaN, and keys of other types than exact str, int, bool, float and None.
struct KeyClasses {
  std::vector<std::int32_t> row_class;
  std::vector<std::int32_t> key_class;
  std::size_t classes = 0;
};
std::optional<KeyClasses> classify_by_keys(py::handle series, const std::vector<py::object>& keys);

// The verdicts of `test` (called with one value, as Series.apply hands it over) for each value,
// by the truth of each result.
std::vector<std::uint8_t> apply_test(py::handle series, const py::object& test);

// Outlier marks of one interval over the listed rows of a numeric column, when the column's values
// are exact doubles: marks[row] = 1 for the rows outside. False (nothing marked) otherwise.
bool mark_outliers_at(py::handle series, const std::vector<std::int64_t>& rows,
                      kvcore::Bounds bounds, std::vector<std::uint8_t>& marks);

// Sets the constraint's column `id` of `result_df` to 1 on every row whose "scoring_id" is among
// the "scoring_id" values of the marked payload rows; other cells keep their values.
void mark_result_rows(const py::object& payload, const py::object& result_df, const py::object& id,
                      const std::vector<std::uint8_t>& marks);

// Whether the module attribute `name` is still the statistics function the module bound when it
// loaded, so that its vector twin may stand in for it. `util_names` are also checked in the
// statistics module itself (functions that the bound function looks up at call time).
class Twins {
 public:
  // Records the current objects (call while the module loads).
  void record(py::module_& module, const char* util_module, const std::vector<const char*>& names,
              const std::vector<const char*>& util_names);
  bool intact() const;

 private:
  std::vector<std::pair<std::string, py::object>> own_;
  std::vector<std::pair<std::string, py::object>> util_;
  py::object util_module_;
};

// The statistics functions behind is_distribution_outlier, which it looks up at call time.
extern const std::vector<const char*> kDistributionTests;

// The non-outlier interval of a distribution record, computed with the host's arithmetic exactly
// as the statistics module's tests compute it. `never` for a "beta" record (it marks nothing);
// none when the record is not one the vector route answers identically (not a dictionary, an
// unknown name, missing or non-numeric parameters): the value-by-value test then decides, with
// its own errors.
struct DistributionBounds {
  bool never = false;
  kvcore::Bounds bounds{0, 0};
};
std::optional<DistributionBounds> distribution_bounds(py::handle record);

// The outlier marks of every value of `column` under a distribution record, or none when the
// record or the column has no route with identical verdicts.
std::optional<std::vector<std::uint8_t>> distribution_outliers(py::handle column,
                                                               py::handle record);

}  // namespace common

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
#include "pybridge/columns.hpp"
#include "pybridge/pybridge.hpp"

namespace common {

namespace py = pybind11;

// The value types the checks read from a payload column through the typed boundary; any other
// column (object, nullable, categorical, datetime, float16 ...) takes the value-by-value route.
using NumberDtypes = pybridge::IntegerDtypes::with<float, double, bool>;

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
// With kKeyTexts, an object column's values are read as their key texts (pybridge::key_text)
// instead, a missing one (None, pd.NA, NaN) equalling nothing: the keys must then be exact str
// (key texts themselves), and an object column always gets its classes.
struct KeyClasses {
  std::vector<std::int32_t> row_class;
  std::vector<std::int32_t> key_class;
  std::size_t classes = 0;
};
enum class ObjectValues { kAsTheyAre, kKeyTexts };
std::optional<KeyClasses> classify_by_keys(py::handle series, const std::vector<py::object>& keys,
                                           ObjectValues objects = ObjectValues::kAsTheyAre);

// The verdicts of `test` (called with one value, as Series.apply hands it over) for each value,
// by the truth of each result.
std::vector<std::uint8_t> apply_test(py::handle series, const py::object& test);

// Outlier marks of one interval over every value of a numeric column whose values are exact
// doubles (so that the vector test gives the statistics function's verdicts); none otherwise.
std::optional<std::vector<std::uint8_t>> outliers_of(py::handle column, kvcore::Bounds bounds);

// Outlier marks of one interval over the listed rows of a numeric column, when the column's values
// are exact doubles: marks[row] = 1 for the rows outside. False (nothing marked) otherwise.
bool mark_outliers_at(py::handle series, const std::vector<std::int64_t>& rows,
                      kvcore::Bounds bounds, std::vector<std::uint8_t>& marks);

// Sets the constraint's column `id` of `result_df` to 1 on every row whose "scoring_id" is among
// the "scoring_id" values of the marked payload rows; other cells keep their values.
void mark_result_rows(const py::object& payload, const py::object& result_df, const py::object& id,
                      const std::vector<std::uint8_t>& marks);

// The value-by-value tests of the statistics module that a kind's vector route stands in for. The
// route may serve only while each one is the function that the statistics module defines, both in
// the kind's module (its check looks them up at call time) and in the statistics module (where
// they look each other up); a caller or test that replaces one, before the kind's module loads or
// after, gets its own function called value by value.
enum class VectorRoute { kRangeTest, kDistributionTest };

// Records the names of `route` (call while the kind's module loads).
void record_stand_in(const py::module_& module, VectorRoute route);
// Whether each name of `route` holds its definition.
bool stand_in_serves(VectorRoute route);

// The non-outlier interval of a distribution record, from its family's bounds (outlier_bounds.hpp)
// with the host's arithmetic, as the statistics module's tests compute it. `never` for a family
// whose records mark nothing;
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

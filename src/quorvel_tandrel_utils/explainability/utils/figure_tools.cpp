// Numbers of an explanation as the service shows them: each feature's weight next to its share of
// the explanation's total absolute weight.
#include <cmath>

#include "pybridge/pybridge.hpp"

namespace py = pybind11;

namespace {

// Entries (feature label, weight, importance) in the given order; the importances' magnitudes sum
// to 1, and are all 0 when every weight is.
py::list normalize_feature_weights(py::object weighted_features) {
  py::list entries;
  double total = 0.0;
  for (py::handle item : weighted_features) {
    auto [label, weight] = pybridge::unpack_two(item);
    total += std::fabs(pybridge::as_double(weight));
    entries.append(py::make_tuple(label, weight));
  }
  py::list out;
  for (py::handle entry : entries) {
    py::object label = entry[py::int_(0)];
    py::object weight = entry[py::int_(1)];
    const double importance = total > 0.0 ? pybridge::as_double(weight) / total : 0.0;
    out.append(py::make_tuple(label, weight, importance));
  }
  return out;
}

}  // namespace

PYBRIDGE_MODULE(figure_tools, m) {
  pybridge::ClassBuilder(m, "NumberUtil")
      .def_static("normalize_feature_weights", &normalize_feature_weights,
                  py::arg("weighted_features"))
      .finish();
}

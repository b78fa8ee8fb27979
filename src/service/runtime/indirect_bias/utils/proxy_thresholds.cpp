// The thresholds of the co-related attribute search. The finder reads them from this module at
// each comparison, so a caller that rebinds one changes every later search.
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

PYBRIDGE_MODULE(proxy_thresholds, m) {
  // Lowest accuracy of the logistic regression of a categorical protected attribute at which its
  // weights are used at all.
  m.attr("MODEL_ACCURACY_THRESHOLD") = py::float_(0.75);
  // Lowest rounded normalised weight with which an attribute is chosen on its own.
  m.attr("CO_RELATED_ATTR_COEFF_THRESHOLD") = py::float_(0.25);
  // Sum of rounded normalised weights that the strongest attributes must reach together when none
  // is strong enough on its own.
  m.attr("CUMULATIVE_CO_RELATION_COEFF_THRESHOLD") = py::float_(0.75);
}

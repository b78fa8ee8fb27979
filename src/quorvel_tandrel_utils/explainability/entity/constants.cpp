// Vocabulary of local explanation: the kinds of problem, input data and explanation a request can
// name, and LIME's feature-selection methods. Members are compared by identity, never by value.
#include "pybridge/pybridge.hpp"

namespace py = pybind11;

PYBRIDGE_MODULE(constants, m) {
  pybridge::make_enum(
      m, "ProblemType",
      {{"BINARY", "binary"}, {"MULTICLASS", "multiclass"}, {"REGRESSION", "regression"}});
  pybridge::make_enum(m, "InputDataType",
                      {{"STRUCTURED", "structured"},
                       {"UNSTRUCTURED_TEXT", "unstructured_text"},
                       {"UNSTRUCTURED_IMAGE", "unstructured_image"}});
  pybridge::make_enum(m, "ExplanationType", {{"LIME", "lime"}});
  // The values are LIME's own names of its methods; the explainer hands them over as they are.
  pybridge::make_enum(m, "FeatureSelection",
                      {{"AUTO", "auto"},
                       {"NONE", "none"},
                       {"FORWARD_SELECTION", "forward_selection"},
                       {"HIGHEST_WEIGHTS", "highest_weights"},
                       {"LASSO_PATH", "lasso_path"}});
}

#include "common/constraint_record.hpp"

namespace common {

namespace py = pybind11;

py::dict constraint_record(py::handle constraint, py::handle columns) {
  py::dict record;
  record["name"] = constraint.attr("name").attr("value");
  record["id"] = constraint.attr("id");
  record["kind"] = constraint.attr("kind").attr("value");
  record["columns"] = columns;
  record["content"] = constraint.attr("content");
  return record;
}

}  // namespace common

/*
 * Builds the plain dict a constraint is written out as, and starts a two-column learning by
 * setting the columns, then the id, then the content's column names.
 */
#include "common/constraint_record.hpp"

namespace common {

namespace py = pybind11;

py::dict constraint_record(py::handle constraint, py::handle columns) {
  py::dict record;
  // The record holds the .value of name and kind rather than the objects themselves.
  record["name"] = constraint.attr("name").attr("value");
  record["id"] = constraint.attr("id");
  record["kind"] = constraint.attr("kind").attr("value");
  record["columns"] = columns;
  record["content"] = constraint.attr("content");
  return record;
}

std::pair<py::object, py::object> start_pair_learning(py::handle constraint, py::handle source,
                                                      py::handle target) {
  py::object source_name = source.attr("name");
  py::object target_name = target.attr("name");
  py::list columns;
  columns.append(source_name);
  columns.append(target_name);
  constraint.attr("columns") = columns;
  // generate_id runs only after columns is assigned, so it sees the new pair.
  constraint.attr("generate_id")();
  py::object content = constraint.attr("content");
  content["source_column"] = source_name;
  content["target_column"] = target_name;
  return {source_name, target_name};
}

}  // namespace common

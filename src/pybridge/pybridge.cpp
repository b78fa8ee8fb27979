#include "pybridge/pybridge.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "pybridge/columns.hpp"

namespace pybridge {

ClassBuilder::ClassBuilder(py::module_& module, const char* name, py::tuple bases)
    : module_(module), name_(name) {
  if (bases.empty())
    bases = py::make_tuple(
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  py::dict ns;
  ns["__module__"] = module_name(module_);
  ns["__qualname__"] = name;
  cls_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(name, bases,
                                                                                       ns);
}

void ClassBuilder::set_method(const char* name, py::handle fn) {
  // pybind11 names the function after its C++ scope; give it the Python-visible qualified name.
  py::handle target = fn;
  if (PyInstanceMethod_Check(fn.ptr()))
    target = PyInstanceMethod_GET_FUNCTION(fn.ptr());
  else if (py::hasattr(fn, "__func__"))
    target = fn.attr("__func__");
  if (PyObject_SetAttrString(target.ptr(), "__qualname__", py::str(name_ + "." + name).ptr()) !=
      0) {
    PyErr_Clear();  // built-in functions without a settable qualified name keep pybind11's
  }
  py::setattr(cls_, name, fn);
}

const char* ClassBuilder::function_name(const char* name) {
  if (std::strcmp(name, "__init__") == 0) return "init";
  if (std::strcmp(name, "__setstate__") == 0) return "setstate";
  return name;
}

namespace {

// The method descriptor: holds a C++ function as `__func__`, binds it to an instance like a Python
// function, and has a `__dict__` for the abstract-method marker and the signature. A bound method
// holds the descriptor itself, so what the descriptor carries is visible through it as well.
py::object method_descriptor_type(py::module_& module) {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
  return storage
      .call_once_and_store_result([&module] {
        ClassBuilder builder(module, "method");
        builder
            .def("__init__", [](py::object self, py::object func) { self.attr("__func__") = func; })
            .def(
                "__get__",
                [](py::object self, py::object instance, py::object) -> py::object {
                  if (instance.is_none()) return self;
                  return py::module_::import("types").attr("MethodType")(self, instance);
                },
                py::arg("instance"), py::arg("owner") = py::none())
            .def("__call__", [](py::object self, py::args args, py::kwargs kwargs) {
              return self.attr("__func__")(*args, **kwargs);
            });
        return builder.type();
      })
      .get_stored();
}

}  // namespace

py::object ClassBuilder::abstract_method(const py::cpp_function& fn) {
  py::object descriptor = method_descriptor_type(module_)(fn);
  py::setattr(descriptor, "__doc__", fn.attr("__doc__"));
  return py::module_::import("abc").attr("abstractmethod")(descriptor);
}

py::object ClassBuilder::inspectable_method(const py::cpp_function& fn, const char* name,
                                            const std::vector<detail::Parameter>& parameters) {
  py::object inspect = py::module_::import("inspect");
  py::object parameter = inspect.attr("Parameter");
  py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
  py::list signature_parameters;
  signature_parameters.append(parameter("self", kind));
  py::list defaults;
  for (const detail::Parameter& p : parameters) {
    if (!p.default_value) {
      signature_parameters.append(parameter(p.name, kind));
      continue;
    }
    py::object value = p.default_value.is(fresh_list()) ? py::list() : p.default_value;
    signature_parameters.append(parameter(p.name, kind, py::arg("default") = value));
    defaults.append(value);
  }
  py::object descriptor = method_descriptor_type(module_)(fn);
  descriptor.attr("__signature__") = inspect.attr("Signature")(signature_parameters);
  descriptor.attr("__defaults__") =
      defaults.empty() ? py::object(py::none()) : py::object(py::tuple(defaults));
  descriptor.attr("__kwdefaults__") = py::none();
  descriptor.attr("__name__") = py::str(name);
  descriptor.attr("__qualname__") = py::str(name_ + "." + name);
  descriptor.attr("__doc__") = fn.attr("__doc__");
  return descriptor;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::handle value) {
  py::setattr(cls_, name, value);
  return *this;
}

py::object ClassBuilder::finish() {
  module_.attr(name_.c_str()) = cls_;
  return cls_;
}

namespace {
// A strong reference held for the life of the process: the module outlives every call into it.
PyObject* g_this_module = nullptr;
}  // namespace

void detail::set_this_module(py::module_& module) {
  Py_XDECREF(g_this_module);
  g_this_module = module.inc_ref().ptr();
}

py::module_ this_module() {
  if (!g_this_module)
    raise(PyExc_RuntimeError, "pybridge: the module was not opened with PYBRIDGE_MODULE");
  return py::reinterpret_borrow<py::module_>(g_this_module);
}

StandIn& StandIn::record(py::handle owner, const char* name) {
  bound_.push_back({py::reinterpret_borrow<py::object>(owner), name, owner.attr(name)});
  return *this;
}

bool StandIn::serves() const {
  for (const Bound& b : bound_) {
    PyObject* now = PyObject_GetAttrString(b.owner.ptr(), b.name.c_str());
    if (!now) {
      PyErr_Clear();  // a name deleted since: nothing stands in for it any more
      return false;
    }
    const bool same = now == b.value.ptr();
    Py_DECREF(now);
    if (!same) return false;
  }
  return true;
}

std::vector<py::object> StandIn::recorded() const {
  std::vector<py::object> out;
  for (const Bound& b : bound_) out.push_back(b.value);
  return out;
}

py::object global(const char* name) { return this_module().attr(name); }

std::string module_name(const py::module_& module) {
  return module.attr("__name__").cast<std::string>();
}

std::string module_name() { return module_name(this_module()); }

py::object module_logger() { return get_logger(module_name()); }

py::object fresh_list() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
  return storage
      .call_once_and_store_result([] { return py::module_::import("builtins").attr("object")(); })
      .get_stored();
}

void bind_from(py::module_& module, const char* from_module, const char* name,
               const char* as_name) {
  module.attr(as_name ? as_name : name) = py::module_::import(from_module).attr(name);
}

void bind_from(py::module_& module, const char* from_module,
               std::initializer_list<const char*> names) {
  py::module_ source = py::module_::import(from_module);
  for (const char* name : names) module.attr(name) = source.attr(name);
}

py::object make_enum(py::module_& module, const char* name,
                     std::initializer_list<std::pair<const char*, const char*>> members) {
  py::list items;
  for (const auto& [member, value] : members) items.append(py::make_tuple(member, value));
  py::object enum_cls = py::module_::import("enum").attr("Enum")(
      name, items, py::arg("module") = module_name(module), py::arg("qualname") = name);
  module.attr(name) = enum_cls;
  return enum_cls;
}

void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw py::error_already_set();
}

void raise(PyObject* type, const std::string& message) { raise(type, message.c_str()); }

void raise_in_handler(const py::error_already_set& handled, PyObject* type,
                      const std::string& message) {
  PyErr_SetString(type, message.c_str());
  PyObject *raised_type, *value, *traceback;
  PyErr_Fetch(&raised_type, &value, &traceback);
  PyErr_NormalizeException(&raised_type, &value, &traceback);
  PyException_SetContext(value, handled.value().inc_ref().ptr());  // steals the reference
  PyErr_Restore(raised_type, value, traceback);
  throw py::error_already_set();
}

void raise_bare(PyObject* type) {
  PyErr_SetNone(type);
  throw py::error_already_set();
}

void check_exact_type(py::handle value, PyTypeObject* expected, const char* arg_name,
                      bool none_allowed) {
  if (none_allowed && value.is_none()) return;
  if (Py_TYPE(value.ptr()) == expected) return;
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", arg_name,
               expected->tp_name, Py_TYPE(value.ptr())->tp_name);
  throw py::error_already_set();
}

py::object ordinary_failure(const std::function<void()>& body) {
  try {
    body();
    return py::object();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    return error.value();
  } catch (py::builtin_exception& error) {
    error.set_error();
    return py::error_already_set().value();
  } catch (const std::exception& error) {
    // What pybind11 would raise for it on the way out.
    PyErr_SetString(PyExc_RuntimeError, error.what());
    return py::error_already_set().value();
  }
}

py::object super_(py::handle cls, py::handle self) {
  return py::module_::import("builtins").attr("super")(cls, self);
}

double as_double(py::handle value) {
  const double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::str str(py::handle value) { return py::str(value); }

py::str repr(py::handle value) { return py::repr(value); }

py::list sorted(py::handle iterable, py::handle key) {
  py::object builtin = py::module_::import("builtins").attr("sorted");
  if (key) return builtin(iterable, py::arg("key") = key);
  return builtin(iterable);
}

py::str lower(py::handle text) { return text.attr("lower")(); }

py::str upper(py::handle text) { return text.attr("upper")(); }

bool truthy(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool equals(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object compare(py::handle a, py::handle b, int op) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

bool compare_true(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

With::With(py::object manager)
    : exit_(manager.attr("__exit__")), unwinding_at_entry_(std::uncaught_exceptions()) {
  // As the `with` statement does: look `__exit__` up before entering.
  value = manager.attr("__enter__")();
}

With::~With() noexcept(false) {
  if (std::uncaught_exceptions() > unwinding_at_entry_) {
    PyObject* result =
        PyObject_CallFunctionObjArgs(exit_.ptr(), Py_None, Py_None, Py_None, nullptr);
    if (!result) PyErr_WriteUnraisable(exit_.ptr());
    Py_XDECREF(result);
    return;
  }
  exit_(py::none(), py::none(), py::none());
}

std::pair<py::object, py::object> unpack_two(py::handle value) {
  std::vector<py::object> items;
  for (py::handle item : py::iter(value)) {
    items.push_back(py::reinterpret_borrow<py::object>(item));
    if (items.size() > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  }
  if (items.size() < 2) {
    raise(PyExc_ValueError,
          "not enough values to unpack (expected 2, got " + std::to_string(items.size()) + ")");
  }
  return {items[0], items[1]};
}

std::vector<py::object> unpack(py::handle value, std::size_t n) {
  std::vector<py::object> items;
  for (py::handle item : py::iter(value)) {
    items.push_back(py::reinterpret_borrow<py::object>(item));
    if (items.size() > n) {
      raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    }
  }
  if (items.size() < n) {
    raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) +
                                ", got " + std::to_string(items.size()) + ")");
  }
  return items;
}

bool contains(py::handle container, py::handle item) {
  const int found = PySequence_Contains(container.ptr(), item.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

py::object at(py::handle sequence, Py_ssize_t position) {
  return py::reinterpret_borrow<py::object>(sequence)[py::int_(position)];
}

py::object get_logger(const std::string& name) {
  return py::module_::import("logging").attr("getLogger")(name);
}

void warn(py::handle category, const char* message, int stacklevel) {
  if (PyErr_WarnEx(category.ptr(), message, stacklevel) != 0) throw py::error_already_set();
}

std::optional<ColumnBuffer> column_buffer(py::handle column) {
  py::object dtype = py::getattr(column, "dtype", py::none());
  if (!py::isinstance<py::dtype>(dtype)) return std::nullopt;  // a pandas extension dtype
  py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype);
  if (!truthy(dt.attr("isnative"))) return std::nullopt;
  py::object values = py::isinstance<py::array>(column) ? py::reinterpret_borrow<py::object>(column)
                                                        : py::object(column.attr("to_numpy")());
  if (!py::isinstance<py::array>(values)) return std::nullopt;
  py::array array = py::reinterpret_borrow<py::array>(values);
  if (array.ndim() != 1) return std::nullopt;
  return ColumnBuffer{array, array.dtype().kind(), array.itemsize()};
}

std::optional<py::dtype> extension_values_dtype(py::handle dtype) {
  if (py::isinstance<py::dtype>(dtype)) return std::nullopt;
  py::module_ pd = py::module_::import("pandas");
  if (py::isinstance(dtype, pd.attr("StringDtype"))) return py::dtype("O");
  py::object numpy_dtype = py::getattr(dtype, "numpy_dtype", py::none());
  if (!py::isinstance<py::dtype>(numpy_dtype)) return std::nullopt;
  py::dtype values = py::reinterpret_borrow<py::dtype>(numpy_dtype);
  switch (values.kind()) {
    case 'i':
    case 'u':
    case 'f':
    case 'b':
      return values;
    case 'U':  // Arrow's strings; its other object-valued types (decimals, bytes) stay as they are
      return py::dtype("O");
    default:
      return std::nullopt;
  }
}

namespace {

py::object series_like(const py::object& column, const py::object& values) {
  py::object series_type = py::module_::import("pandas").attr("Series");
  return series_type(values, py::arg("index") = column.attr("index"),
                     py::arg("name") = column.attr("name"), py::arg("copy") = false);
}

// A value pandas counts as missing in an object column: None, pd.NA, a float NaN.
bool missing_object(PyObject* item, PyObject* na) {
  return item == Py_None || item == na ||
         (PyFloat_Check(item) && std::isnan(PyFloat_AS_DOUBLE(item)));
}

// An object column with None or pd.NA among its values, with each missing value as NaN; the
// column itself otherwise. pandas' fillna would also infer a new dtype from what is left.
py::object missing_as_nan(const py::object& column) {
  auto values = view_column<PyObject*>(column);
  if (!values) return column;
  PyObject* na = py::module_::import("pandas").attr("NA").ptr();
  const bool found = std::any_of(values->span.begin(), values->span.end(),
                                 [na](PyObject* item) { return item == Py_None || item == na; });
  if (!found) return column;
  return column.attr("where")(column.attr("notna")(), py::float_(std::nan("")));
}

// Each present value as its text and each missing one as NaN, in an object column. Dates, times,
// durations and decimals are read so: a document holds them as the keys it compares, and str()
// spells a value alike whichever dtype (numpy, tz-aware, Arrow) holds it.
py::object as_texts(const py::object& column) {
  auto objects = view_column<PyObject*>(column.attr("to_numpy")(py::arg("dtype") = "object"));
  auto missing =
      view_column<bool>(column.attr("isna")().attr("to_numpy")(py::arg("dtype") = "bool"));
  if (!objects || !missing) return column;
  const std::size_t n = objects->span.size;
  py::list texts(n);
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* text = missing->span[i] ? PyFloat_FromDouble(std::nan(""))
                                      : PyObject_Str(objects->span[i]);
    if (!text) throw py::error_already_set();
    PyList_SET_ITEM(texts.ptr(), static_cast<Py_ssize_t>(i), text);
  }
  return series_like(column, py::module_::import("numpy").attr("array")(texts, "object"));
}

// The values behind a dtype that encodes another one's, as a column of that dtype: a
// categorical column's categories' values (numpy's reading of its categories, NaN where one is
// missing), an Arrow dictionary-encoded column's dictionary values, a sparse column's dense
// values. None for any other dtype.
std::optional<py::object> decoded(const py::object& column, const py::object& dtype) {
  py::module_ pd = py::module_::import("pandas");
  if (py::isinstance(dtype, pd.attr("CategoricalDtype"))) {
    py::object categories = dtype.attr("categories").attr("dtype");
    if (py::isinstance<py::dtype>(categories)) {
      return series_like(column, column.attr("to_numpy")());
    }
    return column.attr("astype")(categories);
  }
  if (py::isinstance(dtype, pd.attr("SparseDtype"))) {
    return column.attr("sparse").attr("to_dense")();
  }
  if (py::isinstance(dtype, pd.attr("ArrowDtype"))) {
    py::object arrow_type = dtype.attr("pyarrow_dtype");
    py::object arrow_types = py::module_::import("pyarrow").attr("types");
    if (truthy(arrow_types.attr("is_dictionary")(arrow_type))) {
      return column.attr("astype")(pd.attr("ArrowDtype")(arrow_type.attr("value_type")));
    }
  }
  return std::nullopt;
}

}  // namespace

py::object numpy_equivalent(py::handle column) {
  py::object series = py::reinterpret_borrow<py::object>(column);
  py::object dtype = py::getattr(series, "dtype", py::none());  // none: a frame, left to the caller
  if (dtype.is_none()) return series;
  if (py::isinstance<py::dtype>(dtype)) {
    switch (py::reinterpret_borrow<py::dtype>(dtype).kind()) {
      case 'O':
        return missing_as_nan(series);
      case 'M':
      case 'm':
        return as_texts(series);
      default:
        return series;
    }
  }
  if (std::optional<py::object> values = decoded(series, dtype)) return numpy_equivalent(*values);
  std::optional<py::dtype> values_dtype = extension_values_dtype(dtype);
  if (!values_dtype) return as_texts(series);
  const char kind = values_dtype->kind();
  py::object as = *values_dtype;
  if ((kind == 'i' || kind == 'u') && truthy(series.attr("hasnans"))) as = py::dtype("float64");
  if (kind == 'b' && truthy(series.attr("hasnans"))) as = py::dtype("O");
  return series_like(series, series.attr("to_numpy")(py::arg("dtype") = as,
                                                     py::arg("na_value") = std::nan("")));
}

py::object extension_as_numpy(py::handle column) {
  if (py::isinstance<py::dtype>(py::getattr(column, "dtype", py::none()))) {
    return py::reinterpret_borrow<py::object>(column);
  }
  return numpy_equivalent(column);
}

py::object numpy_equivalent_frame(py::handle frame, py::handle labels, Reading reading) {
  py::object source = py::reinterpret_borrow<py::object>(frame);
  py::list names = source.attr("columns").attr("tolist")();
  py::object by_position = source.attr("iloc");
  py::object out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!labels.is_none() && !contains(labels, names[i])) continue;
    py::object column = by_position[py::make_tuple(py::slice(), py::int_(i))];
    py::object equivalent = reading == Reading::kEveryColumn ? numpy_equivalent(column)
                                                              : extension_as_numpy(column);
    if (equivalent.is(column)) continue;
    if (!out) out = source.attr("copy")(py::arg("deep") = false);
    out.attr("isetitem")(i, equivalent.attr("to_numpy")());
  }
  return out ? out : source;
}

py::object keys_dtype(py::handle column) {
  py::object dtype = py::reinterpret_borrow<py::object>(column).attr("dtype");
  auto values = view_column<PyObject*>(column);
  if (!values) return dtype;
  PyObject* na = py::module_::import("pandas").attr("NA").ptr();
  bool any = false;
  for (PyObject* item : values->span) {
    if (item == Py_True || item == Py_False) {
      any = true;
    } else if (!missing_object(item, na)) {
      return dtype;
    }
  }
  return any ? py::dtype::of<bool>() : dtype;
}

void set_item(py::handle frame, py::handle key, py::handle value) {
  py::object held = py::reinterpret_borrow<py::object>(frame);
  if (PyObject_SetItem(held.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

py::array bool_array(const std::vector<std::uint8_t>& marks) {
  py::array_t<bool> out(static_cast<py::ssize_t>(marks.size()));
  bool* data = out.mutable_data();
  for (std::size_t i = 0; i < marks.size(); ++i) data[i] = marks[i] != 0;
  return std::move(out);
}

namespace {

// `PySequence_Fast` as an owned object: the items of a list or tuple without a copy.
py::object fast_sequence(py::handle sequence) {
  PyObject* fast = PySequence_Fast(sequence.ptr(), "expected a sequence of numbers");
  if (!fast) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(fast);
}

void copy_doubles(const py::object& fast, double* out) {
  PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = items[i];
    out[i] = PyFloat_CheckExact(item) ? PyFloat_AS_DOUBLE(item) : PyFloat_AsDouble(item);
    if (out[i] == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  }
}

}  // namespace

void read_doubles(py::handle sequence, std::vector<double>& out) {
  py::object fast = fast_sequence(sequence);
  out.resize(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast.ptr())));
  copy_doubles(fast, out.data());
}

py::array_t<double> float_vector(py::handle sequence) {
  py::object fast = fast_sequence(sequence);
  py::array_t<double> out(PySequence_Fast_GET_SIZE(fast.ptr()));
  copy_doubles(fast, out.mutable_data());
  return out;
}

py::array_t<double> float_matrix(py::handle rows) {
  py::object fast_rows = fast_sequence(rows);
  const Py_ssize_t n_rows = PySequence_Fast_GET_SIZE(fast_rows.ptr());
  PyObject** row_items = PySequence_Fast_ITEMS(fast_rows.ptr());
  if (n_rows == 0) return py::array_t<double>(std::vector<py::ssize_t>{0, 0});
  py::object first = fast_sequence(row_items[0]);
  const Py_ssize_t n_cols = PySequence_Fast_GET_SIZE(first.ptr());
  py::array_t<double> out(std::vector<py::ssize_t>{n_rows, n_cols});
  double* data = out.mutable_data();
  for (Py_ssize_t r = 0; r < n_rows; ++r) {
    py::object row = r == 0 ? first : fast_sequence(row_items[r]);
    const Py_ssize_t width = PySequence_Fast_GET_SIZE(row.ptr());
    if (width != n_cols) {
      raise(PyExc_ValueError, "row " + std::to_string(r) + " holds " + std::to_string(width) +
                                  " values where row 0 holds " + std::to_string(n_cols));
    }
    copy_doubles(row, data + r * n_cols);
  }
  return out;
}

}  // namespace pybridge

#include "pybridge/pybridge.hpp"

#include <pybind11/eval.h>
#include <pybind11/gil_safe_call_once.h>
#include <structmember.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include "pybridge/columns.hpp"

namespace pybridge {

namespace {

// ---------------------------------------------------------------------------------------------
// The method descriptor

// A C++ function held as a class's method: a Python function in all that Python code reads of it
// (its type derives from the host's function type, so its names, documentation, dictionary, weak
// references and binding are the host's own), whose calls run the C++ function. Its code object
// only describes the C++ function's parameters, for `inspect`, `help()` and test doubles; it never
// runs. Calls reach the C++ function through the function's own vectorcall slot, and the host's
// specialised calls of Python functions apply to its exact function type only, never to this one.
struct MethodObject {
  PyFunctionObject function;
  PyObject* callee;  // the C++ function
};

MethodObject* as_method(PyObject* self) { return reinterpret_cast<MethodObject*>(self); }

PyObject* method_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf,
                            PyObject* kwnames) {
  PyObject* callee = as_method(self)->callee;
  if (callee == nullptr) {  // only a method that the collector has cleared
    PyErr_SetString(PyExc_TypeError, "the method's C++ function has been released");
    return nullptr;
  }
  return PyObject_Vectorcall(callee, args, nargsf, kwnames);
}

int method_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_method(self)->callee);
  return PyFunction_Type.tp_traverse(self, visit, arg);
}

int method_clear(PyObject* self) {
  Py_CLEAR(as_method(self)->callee);
  return PyFunction_Type.tp_clear(self);
}

void method_dealloc(PyObject* self) {
  PyObject* callee = as_method(self)->callee;
  PyFunction_Type.tp_dealloc(self);  // frees the object
  Py_XDECREF(callee);
}

// Pickled and copied as a Python function is: by reference to its place in its class (the
// host's function type refuses any name that is not a text).
PyObject* method_reduce(PyObject* self, PyObject* /*unused*/) {
  return Py_NewRef(as_method(self)->function.func_qualname);
}

PyMethodDef method_methods[] = {{"__reduce__", method_reduce, METH_NOARGS, nullptr},
                                {nullptr, nullptr, 0, nullptr}};

// A function's documentation, as the host's function type holds it: any object, none once
// deleted. Declared here because the type's own documentation would otherwise stand in the
// dictionary of this type, ahead of the function type's `__doc__`.
PyObject* method_get_doc(PyObject* self, void* /*unused*/) {
  PyObject* doc = as_method(self)->function.func_doc;
  return Py_NewRef(doc != nullptr ? doc : Py_None);
}

int method_set_doc(PyObject* self, PyObject* value, void* /*unused*/) {
  Py_XSETREF(as_method(self)->function.func_doc, Py_NewRef(value != nullptr ? value : Py_None));
  return 0;
}

PyGetSetDef method_getset[] = {{"__doc__", method_get_doc, method_set_doc, nullptr, nullptr},
                               {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMemberDef method_members[] = {
    {"__func__", T_OBJECT, offsetof(MethodObject, callee), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// One type per extension module (each links its own copy of this helper), made when its first
// class gets a method.
PyTypeObject* method_type() {
  static PyTypeObject type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "pybridge.method";
    t.tp_basicsize = sizeof(MethodObject);
    t.tp_base = &PyFunction_Type;
    t.tp_dealloc = method_dealloc;
    t.tp_vectorcall_offset = offsetof(PyFunctionObject, vectorcall);
    t.tp_call = PyVectorcall_Call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    t.tp_doc = "A method of a class built by the package: a C++ function bound as Python binds "
               "its functions.";
    t.tp_traverse = method_traverse;
    t.tp_clear = method_clear;
    t.tp_methods = method_methods;
    t.tp_members = method_members;
    t.tp_getset = method_getset;
    t.tp_dictoffset = offsetof(PyFunctionObject, func_dict);
    t.tp_weaklistoffset = offsetof(PyFunctionObject, func_weakreflist);
    return t;
  }();
  if (!(type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&type) != 0) {
    throw py::error_already_set();
  }
  return &type;
}

// The parameters of a C++ function as pybind11 records them, in the order and of the kinds that
// a Python function's code and defaults hold them.
struct Parameters {
  std::vector<std::string> positional;  // self first
  std::size_t positional_only = 0;
  std::vector<std::string> keyword_only;
  bool args = false;
  bool kwargs = false;
  py::list defaults;  // of the last positional parameters
  py::dict keyword_defaults;
};

Parameters parameters_of(PyObject* function) {
  Parameters out;
  const py::detail::function_record* record =
      PyCFunction_Check(function)
          ? py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function))
          : nullptr;
  if (record == nullptr) {  // nothing known: whatever it is called with
    out.positional = {"self"};
    out.args = out.kwargs = true;
    return out;
  }
  out.args = record->has_args;
  out.kwargs = record->has_kwargs;
  out.positional_only = record->nargs_pos_only;
  const std::size_t named = record->nargs - record->has_args - record->has_kwargs;
  for (std::size_t i = 0; i < named; ++i) {
    // Named as pybind11's own signature names them.
    const bool known = i < record->args.size() && record->args[i].name != nullptr &&
                       record->args[i].name[0] != '\0';
    std::string name = known ? std::string(record->args[i].name)
                       : i == 0 && record->is_method
                           ? std::string("self")
                           : "arg" + std::to_string(i - (record->is_method ? 1 : 0));
    py::handle value = i < record->args.size() ? record->args[i].value : py::handle();
    // A FreshList parameter's default shows as what it gives: an empty list.
    py::object shown = !value                   ? py::object()
                       : value.is(fresh_list()) ? py::object(py::list())
                                                : py::reinterpret_borrow<py::object>(value);
    if (i < record->nargs_pos) {
      if (shown) {
        out.defaults.append(shown);
      } else {
        out.defaults = py::list();  // defaults belong to the last positional parameters only
      }
      out.positional.push_back(std::move(name));
    } else {
      if (shown) out.keyword_defaults[py::str(name)] = shown;
      out.keyword_only.push_back(std::move(name));
    }
  }
  return out;
}

// A code object of the parameters' names and kinds, named as the method. Its body only refuses to
// run: the method's calls run the C++ function.
py::object code_of(const Parameters& parameters, const char* name, const std::string& qualname,
                   const std::string& module) {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
  py::object shape =
      storage
          .call_once_and_store_result([] {
            py::dict scope;
            py::exec(
                "def method():\n"
                "    raise TypeError('this code only describes the parameters of a method written "
                "in C++')\n",
                scope);
            return py::object(scope["method"].attr("__code__"));
          })
          .get_stored();
  py::list names;
  for (const std::string& p : parameters.positional) names.append(p);
  for (const std::string& p : parameters.keyword_only) names.append(p);
  if (parameters.args) names.append("args");
  if (parameters.kwargs) names.append("kwargs");
  int flags = shape.attr("co_flags").cast<int>();
  if (parameters.args) flags |= CO_VARARGS;
  if (parameters.kwargs) flags |= CO_VARKEYWORDS;
  return shape.attr("replace")(
      py::arg("co_argcount") = parameters.positional.size(),
      py::arg("co_posonlyargcount") = parameters.positional_only,
      py::arg("co_kwonlyargcount") = parameters.keyword_only.size(),
      py::arg("co_nlocals") = py::len(names), py::arg("co_varnames") = py::tuple(names),
      py::arg("co_flags") = flags, py::arg("co_name") = name, py::arg("co_qualname") = qualname,
      py::arg("co_filename") = "<" + module + ">", py::arg("co_firstlineno") = 1);
}

// What this extension module records of its definitions (see "Definitions" in the header), kept
// where Python code cannot reach it. Read and written with the GIL; never freed (modules are never
// unloaded).
// Its record once its body has run: name -> definition.
std::unordered_map<std::string, py::object>* g_record = nullptr;
// While its body runs: names bound from other modules, name -> (value bound, its definition).
PyObject* g_bound = nullptr;
// While its body runs: the classes it builds, by name.
std::vector<std::pair<std::string, py::object>>* g_classes = nullptr;

// Every module's record is reached through one list shared by the package's extension modules
// (each of which links its own copy of this helper): pybind11's data shared across the modules of
// the interpreter, C++ state that no Python code can delete or rebind. An entry is a module and
// the look-up of its record, a function of that module's own copy.
struct RecordOf {
  PyObject* module;  // a strong reference
  // The definition of a name, as a new reference; null (no error set) for a name not defined.
  PyObject* (*look_up)(const std::string& name);
};
std::vector<RecordOf>& records() {
  return py::get_or_create_shared_data<std::vector<RecordOf>>("pybridge.definitions");
}

PyObject* look_up_own(const std::string& name) {
  if (g_record == nullptr) return nullptr;
  auto found = g_record->find(name);
  return found == g_record->end() ? nullptr : found->second.inc_ref().ptr();
}

// Records that `module.name` was bound to `value`, whose definition is `definition`.
void note_binding(const py::module_& module, const char* name, const py::object& value,
                  const py::object& definition);

}  // namespace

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
  if (g_record == nullptr) {
    if (g_classes == nullptr) g_classes = new std::vector<std::pair<std::string, py::object>>();
    g_classes->emplace_back(name_, cls_);
  }
}

const char* ClassBuilder::function_name(const char* name) {
  if (std::strcmp(name, "__init__") == 0) return "init";
  if (std::strcmp(name, "__setstate__") == 0) return "setstate";
  return name;
}

py::object ClassBuilder::method(const char* name, const py::cpp_function& fn) {
  // pybind11 wraps a function declared as a method in an instancemethod; the descriptor binds it.
  PyObject* function = fn.ptr();
  if (PyInstanceMethod_Check(function)) function = PyInstanceMethod_GET_FUNCTION(function);
  py::object callee = py::reinterpret_borrow<py::object>(function);
  const std::string qualname = name_ + "." + name;
  const std::string module = module_name(module_);
  const Parameters parameters = parameters_of(function);
  // Everything is made before the object: nothing runs between its allocation and its last field.
  py::object code = code_of(parameters, name, qualname, module);
  py::object globals = py::reinterpret_borrow<py::object>(PyModule_GetDict(module_.ptr()));
  py::object builtins = py::module_::import("builtins").attr("__dict__");
  py::object defaults = parameters.defaults.empty() ? py::object() : py::tuple(parameters.defaults);
  py::object keyword_defaults =
      parameters.keyword_defaults.empty() ? py::object() : py::object(parameters.keyword_defaults);
  py::str method_name(name);
  py::str method_qualname(qualname);
  py::str module_text(module);
  py::object doc = py::getattr(callee, "__doc__", py::none());
  PyTypeObject* type = method_type();
  PyObject* made = type->tp_alloc(type, 0);
  if (made == nullptr) throw py::error_already_set();
  MethodObject* m = as_method(made);
  PyFunctionObject& f = m->function;
  f.func_globals = globals.release().ptr();
  f.func_builtins = builtins.release().ptr();
  f.func_name = method_name.release().ptr();
  f.func_qualname = method_qualname.release().ptr();
  f.func_code = code.release().ptr();
  f.func_defaults = defaults.release().ptr();
  f.func_kwdefaults = keyword_defaults.release().ptr();
  f.func_doc = doc.release().ptr();
  f.func_module = module_text.release().ptr();
  f.vectorcall = method_vectorcall;
  m->callee = callee.release().ptr();
  return py::reinterpret_steal<py::object>(made);
}

py::object ClassBuilder::abstract_method(py::object descriptor) {
  return py::module_::import("abc").attr("abstractmethod")(descriptor);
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

namespace {

void note_binding(const py::module_& module, const char* name, const py::object& value,
                  const py::object& definition) {
  if (g_this_module == nullptr || module.ptr() != g_this_module) return;
  if (g_record != nullptr) {
    (*g_record)[name] = definition;  // bound on first use, after the record was made
    return;
  }
  if (g_bound == nullptr) g_bound = py::dict().release().ptr();
  py::tuple bound = py::make_tuple(value, definition);
  if (PyDict_SetItemString(g_bound, name, bound.ptr()) != 0) throw py::error_already_set();
}

}  // namespace

void detail::record_definitions(py::module_& module) {
  auto* record = new std::unordered_map<std::string, py::object>();
  PyObject* names = PyModule_GetDict(module.ptr());
  PyObject* key;
  PyObject* value;
  Py_ssize_t position = 0;
  while (PyDict_Next(names, &position, &key, &value)) {
    if (!PyUnicode_Check(key)) continue;
    // A name bound from another module of the package and still holding what was bound is that
    // module's definition; anything else is this module's own.
    PyObject* bound = g_bound == nullptr ? nullptr : PyDict_GetItemWithError(g_bound, key);
    if (bound == nullptr && PyErr_Occurred()) throw py::error_already_set();
    const bool as_bound = bound != nullptr && PyTuple_GET_ITEM(bound, 0) == value;
    (*record)[py::str(key).cast<std::string>()] = py::reinterpret_borrow<py::object>(
        as_bound ? PyTuple_GET_ITEM(bound, 1) : value);
  }
  if (g_classes != nullptr) {
    for (const auto& [name, cls] : *g_classes) {
      PyObject* entries = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
      position = 0;
      while (PyDict_Next(entries, &position, &key, &value)) {
        if (!PyUnicode_Check(key)) continue;
        (*record)[name + "." + py::str(key).cast<std::string>()] =
            py::reinterpret_borrow<py::object>(value);
      }
    }
    delete g_classes;
    g_classes = nullptr;
  }
  Py_CLEAR(g_bound);
  g_record = record;
  records().push_back({module.inc_ref().ptr(), &look_up_own});
}

py::object definition_of(py::handle module, const std::string& name) {
  for (const RecordOf& entry : records()) {
    if (entry.module != module.ptr()) continue;
    return py::reinterpret_steal<py::object>(entry.look_up(name));
  }
  return py::object();
}

StandIn& StandIn::record(py::handle owner, const char* name) {
  Expected e;
  e.owner = py::reinterpret_borrow<py::object>(owner);
  e.name = py::str(name);
  expected_.push_back(std::move(e));
  return *this;
}

StandIn& StandIn::record(py::handle owner, const char* name, py::object definition) {
  Expected e;
  e.owner = py::reinterpret_borrow<py::object>(owner);
  e.name = py::str(name);
  e.looked_up = true;
  e.definition = std::move(definition);
  expected_.push_back(std::move(e));
  return *this;
}

void StandIn::look_up(Expected& e) const {
  if (!PyType_Check(e.owner.ptr())) {
    e.definition = definition_of(e.owner, e.name.cast<std::string>());
    e.looked_up = static_cast<bool>(e.definition);
    return;
  }
  // The first class of the MRO whose module's record says that it defines the name.
  const std::string name = e.name.cast<std::string>();
  PyObject* mro = reinterpret_cast<PyTypeObject*>(e.owner.ptr())->tp_mro;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    py::handle cls = PyTuple_GET_ITEM(mro, i);
    try {
      py::object module_name = cls.attr("__module__");
      py::object qualname = cls.attr("__qualname__");
      if (!PyUnicode_Check(module_name.ptr()) || !PyUnicode_Check(qualname.ptr())) continue;
      PyObject* module = PyImport_GetModule(module_name.ptr());
      if (module == nullptr) {
        PyErr_Clear();
        continue;
      }
      py::object held = py::reinterpret_steal<py::object>(module);
      const std::string cls_name = qualname.cast<std::string>();
      if (!definition_of(held, cls_name).is(cls)) continue;
      py::object definition = definition_of(held, cls_name + "." + name);
      if (!definition) continue;
      e.holder = py::reinterpret_borrow<py::object>(cls);
      e.definition = std::move(definition);
      e.looked_up = true;
      return;
    } catch (py::error_already_set&) {
      // a class whose names cannot be read defines nothing of the package's
    }
  }
}

bool StandIn::serves() const {
  for (Expected& e : expected_) {
    if (!e.looked_up) look_up(e);
    if (!e.definition) return false;
    if (!e.holder) {
      PyObject* now = PyObject_GetAttr(e.owner.ptr(), e.name.ptr());
      if (now == nullptr) {
        PyErr_Clear();  // a name deleted since: nothing stands in for it any more
        return false;
      }
      const bool same = now == e.definition.ptr();
      Py_DECREF(now);
      if (!same) return false;
      continue;
    }
    // The class that a look-up of the name on the owner finds first must be the defining one,
    // holding the definition.
    PyObject* mro = reinterpret_cast<PyTypeObject*>(e.owner.ptr())->tp_mro;
    bool found = false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro) && !found; ++i) {
      PyObject* cls = PyTuple_GET_ITEM(mro, i);
      PyObject* entries = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
      if (entries == nullptr) continue;
      PyObject* held = PyDict_GetItemWithError(entries, e.name.ptr());  // borrowed
      if (held == nullptr) {
        if (PyErr_Occurred()) {
          PyErr_Clear();
          return false;
        }
        continue;
      }
      if (cls != e.holder.ptr() || held != e.definition.ptr()) return false;
      found = true;
    }
    if (!found) return false;
  }
  return true;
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
  py::module_ source = py::module_::import(from_module);
  py::object value = source.attr(name);
  module.attr(as_name ? as_name : name) = value;
  py::object definition = definition_of(source, name);
  note_binding(module, as_name ? as_name : name, value, definition ? definition : value);
}

void bind_from(py::module_& module, const char* from_module,
               std::initializer_list<const char*> names) {
  for (const char* name : names) bind_from(module, from_module, name);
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

bool is_instance(PyObject* item, const py::tuple& types) {
  const int found = PyObject_IsInstance(item, types.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

// The numpy scalar types whose values a document holds as the host's own booleans, integers and
// floating-point numbers (numpy's float64 is a float already; long double has no host type), and
// numpy's duration, which derives from its integers.
struct NumpyPlainTypes {
  py::tuple plain;
  py::object duration;
};

const NumpyPlainTypes& numpy_plain_types() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<NumpyPlainTypes> storage;
  return storage
      .call_once_and_store_result([] {
        py::module_ np = py::module_::import("numpy");
        return NumpyPlainTypes{py::make_tuple(np.attr("bool_"), np.attr("integer"),
                                              np.attr("float16"), np.attr("float32")),
                               np.attr("timedelta64")};
      })
      .get_stored();
}

// Whether a document holds the value as it is: a text, none, a boolean, an integer or a
// floating-point number, numpy's included. Reads exact types first, as most values are those.
bool held_as_is(PyObject* item) {
  if (PyUnicode_Check(item) || PyLong_Check(item) || PyFloat_Check(item) || item == Py_None) {
    return true;
  }
  const NumpyPlainTypes& numpy = numpy_plain_types();
  return is_instance(item, numpy.plain) &&
         !py::isinstance(py::handle(item), numpy.duration);
}

// pandas' holders of an instant and of a duration, and the types of every holder of each.
struct TimeHolders {
  py::object timestamp, timedelta;
  py::tuple instants, durations;
};

const TimeHolders& time_holders() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<TimeHolders> storage;
  return storage
      .call_once_and_store_result([] {
        py::module_ pd = py::module_::import("pandas");
        py::module_ datetime = py::module_::import("datetime");
        py::module_ np = py::module_::import("numpy");
        return TimeHolders{pd.attr("Timestamp"), pd.attr("Timedelta"),
                           py::make_tuple(datetime.attr("datetime"), np.attr("datetime64")),
                           py::make_tuple(datetime.attr("timedelta"), np.attr("timedelta64"))};
      })
      .get_stored();
}

// A new reference to a text as an exact str (a subclass's text copied), so that every key text
// compares as the host compares texts.
py::str exact_text(PyObject* text) {
  if (!text) throw py::error_already_set();
  py::object held = py::reinterpret_steal<py::object>(text);
  if (PyUnicode_CheckExact(text)) return py::reinterpret_borrow<py::str>(held);
  PyObject* copy = PyUnicode_FromObject(text);  // raises TypeError for a non-text __str__
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(copy);
}

// An instant spelt as pandas' Timestamp spells it, a duration as its Timedelta does, whichever
// holder (pandas, datetime, numpy) has it; none for any other value, or one pandas cannot hold.
std::optional<py::str> time_text(PyObject* item) {
  const TimeHolders& holders = time_holders();
  py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(item)));
  if (type.is(holders.timestamp) || type.is(holders.timedelta)) {
    return exact_text(PyObject_Str(item));
  }
  py::object holder;
  if (is_instance(item, holders.instants)) {
    holder = holders.timestamp;
  } else if (is_instance(item, holders.durations)) {
    holder = holders.timedelta;
  } else {
    return std::nullopt;
  }
  try {
    return exact_text(PyObject_Str(holder(py::handle(item)).ptr()));
  } catch (py::error_already_set& e) {
    // Out of pandas' range, or a calendar unit (months, years) without a fixed length.
    if (!e.matches(PyExc_Exception)) throw;
    return std::nullopt;
  }
}

// A float as a JSON writer spells it: its repr, or NaN, Infinity, -Infinity.
py::str float_text(double value) {
  if (std::isnan(value)) return py::str("NaN");
  if (std::isinf(value)) return py::str(value > 0 ? "Infinity" : "-Infinity");
  return exact_text(PyFloat_Type.tp_repr(py::float_(value).ptr()));
}

}  // namespace

py::str key_text(py::handle value) {
  PyObject* item = value.ptr();
  if (PyUnicode_CheckExact(item)) return py::reinterpret_borrow<py::str>(value);
  if (item == Py_None) return py::str("null");
  if (PyBool_Check(item)) return py::str(item == Py_True ? "true" : "false");
  if (PyLong_Check(item)) return exact_text(PyLong_Type.tp_repr(item));
  if (PyFloat_Check(item)) return float_text(PyFloat_AS_DOUBLE(item));
  if (PyUnicode_Check(item)) return exact_text(PyUnicode_FromObject(item));
  if (std::optional<py::str> text = time_text(item)) return *text;
  if (held_as_is(item)) return key_text(value.attr("item")());  // numpy's booleans and numbers
  return exact_text(PyObject_Str(item));
}

namespace {

// An object column of the column's values: each missing one (pandas' own test, which also knows
// NaT) as NaN, each present one as its key text when `all` is set or a document cannot hold it
// as it is (dates, times, durations, decimals, bytes, tuples, fractions, complex numbers ...),
// as it is otherwise. A document then holds such values as the texts its keys compare with, and
// one value is spelt alike whichever dtype (numpy, tz-aware, Arrow, object) holds it.
py::object as_texts(const py::object& column, bool all = true) {
  auto objects = view_column<PyObject*>(column.attr("to_numpy")(py::arg("dtype") = "object"));
  auto missing =
      view_column<bool>(column.attr("isna")().attr("to_numpy")(py::arg("dtype") = "bool"));
  if (!objects || !missing) return column;
  const std::size_t n = objects->span.size;
  py::list out(n);
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item = objects->span[i];
    PyObject* value = missing->span[i] ? PyFloat_FromDouble(std::nan(""))
                      : all || !held_as_is(item)
                          ? key_text(py::handle(item)).release().ptr()
                          : Py_NewRef(item);
    if (!value) throw py::error_already_set();
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), value);
  }
  return series_like(column, py::module_::import("numpy").attr("array")(out, "object"));
}

// An object column as the service path reads it: each missing value (None, pd.NA, NaT) as NaN,
// and each value that a document cannot hold as it is as its key text, as a column of such a
// dtype is read; the column itself when it holds neither. pandas' fillna would also infer a new
// dtype from what is left.
py::object object_values(const py::object& column) {
  auto values = view_column<PyObject*>(column);
  if (!values) return column;
  PyObject* na = py::module_::import("pandas").attr("NA").ptr();
  bool missing = false;
  for (PyObject* item : values->span) {
    if (item == Py_None || item == na) {
      missing = true;
    } else if (!held_as_is(item)) {
      return as_texts(column, false);
    }
  }
  if (!missing) return column;
  return column.attr("where")(column.attr("notna")(), py::float_(std::nan("")));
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
        return object_values(series);
      case 'M':
      case 'm':
      case 'c':  // complex numbers: no range or distribution fits them, and no document holds them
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

bool missing_object(PyObject* item, PyObject* na) {
  return item == Py_None || item == na ||
         (PyFloat_Check(item) && std::isnan(PyFloat_AS_DOUBLE(item)));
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

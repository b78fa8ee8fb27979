// The shared binding helper of every extension module: how Python-visible classes are built, how
// arguments are type-checked, how enumerations are made, how host errors are raised, and how the
// modules reach Python's own built-ins, logging, warnings and numeric buffers.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace pybridge {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Classes

//
// Every class that Python code reads, shares or subclasses is an ordinary Python class made with
// `type(name, bases, namespace)`, whose methods are C++ functions. Its instances therefore have a
// `__dict__`, hold the caller's objects by identity, pickle and deep-copy like any plain Python
// object, and can be subclassed with overriding methods. Methods that call other overridable
// methods look them up on `self`, as Python code does.
//
// Every instance method, whichever `def*` made it, is held by one method descriptor that is a
// Python function in a class in all that Python code reads of it: read from the class it is itself
// (so `Cls.m = Cls.m` changes nothing), read from an instance it binds, called with the instance
// first it runs; its `__name__`, `__qualname__`, `__module__`, `__doc__`, `__dict__` (markers such
// as `__isabstractmethod__`) and weak references are the host function type's own, and its
// parameters, named by the py::arg entries (self first), show in `inspect.signature`,
// `__defaults__` and `__kwdefaults__` (a FreshList default as an empty list), as libraries such as
// scikit-learn read an estimator's constructor parameters. `__func__` is the C++ function.
class ClassBuilder {
 public:
  // Creates the class at once (so methods can name it as their scope); `bases` defaults to
  // (object,).
  ClassBuilder(py::module_& module, const char* name, py::tuple bases = py::tuple());

  // An instance method; the C++ callable takes `py::object self` first.
  template <typename Func, typename... Extra>
  ClassBuilder& def(const char* name, Func&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<Func>(f), py::name(function_name(name)), py::is_method(cls_),
                        extra...);
    attr(name, method(name, fn));
    return *this;
  }

  // An instance method that needs its own class, as `super()` in a method written in Python does:
  // the C++ function takes `py::object cls, py::object self` first.
  template <typename R, typename... Args, typename... Extra>
  ClassBuilder& def_cls(const char* name, R (*f)(py::object, py::object, Args...),
                        const Extra&... extra) {
    py::object cls = cls_;
    return def(
        name,
        [f, cls](py::object self, Args... args) -> R {
          return f(cls, std::move(self), std::forward<Args>(args)...);
        },
        extra...);
  }

  // An instance method carrying the host's abstract-method marker, as `@abstractmethod` gives a
  // method written in Python.
  template <typename Func, typename... Extra>
  ClassBuilder& def_abstract(const char* name, Func&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<Func>(f), py::name(name), py::arg("self"), extra...);
    attr(name, abstract_method(method(name, fn)));
    return *this;
  }

  template <typename Func, typename... Extra>
  ClassBuilder& def_static(const char* name, Func&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<Func>(f), py::name(name), py::scope(cls_), extra...);
    attr(name, py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr())));
    return *this;
  }

  // A class method; the C++ callable takes `py::object cls` first.
  template <typename Func, typename... Extra>
  ClassBuilder& def_classmethod(const char* name, Func&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<Func>(f), py::name(name), py::scope(cls_), extra...);
    attr(name, py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr())));
    return *this;
  }

  ClassBuilder& attr(const char* name, py::handle value);

  // Binds the class as a module attribute and returns it.
  py::object finish();

  const py::object& type() const { return cls_; }

 private:

  // pybind11 treats functions named "__init__" or "__setstate__" as constructors of its own
  // instances; ours are plain methods, so they are built under another name and bound under theirs.
  static const char* function_name(const char* name);

  // The method descriptor holding `fn` (pybind11's instancemethod wrapper, if any, left out) as
  // the class's method `name`.
  py::object method(const char* name, const py::cpp_function& fn);

  // `abc.abstractmethod` applied to a method descriptor.
  static py::object abstract_method(py::object descriptor);

  py::module_ module_;
  std::string name_;
  py::object cls_;
};

// ---------------------------------------------------------------------------------------------
// Module globals
//
// Every extension module is opened with PYBRIDGE_MODULE, which records the module once; the helper
// is linked into each module separately, so each one sees its own.
namespace detail {
void set_this_module(py::module_& module);
// Called when the module's body has run: keeps the record of its definitions (below).
void record_definitions(py::module_& module);
}  // namespace detail

// The module being built or running.
py::module_ this_module();

// Collaborators (sibling functions, enumerations, `logger`, libraries) are read from the module's
// attributes at call time, as Python globals are, so that callers and tests can replace them.
// Every name a module looks up stands in the module graph's table (common/modules.hpp).
py::object global(const char* name);

// The module's name as Python knows it (for loggers and `__module__`).
std::string module_name(const py::module_& module);
std::string module_name();

// `logging.getLogger(<this module's name>)`, as a module's `logger = logging.getLogger(__name__)`.
py::object module_logger();

// Binds `module.<as_name>` to `from_module.<name>` (an import at load time: the name gets what it
// holds there now, and the module's record of definitions that module's definition); fails the
// load when missing.
void bind_from(py::module_& module, const char* from_module, const char* name,
               const char* as_name = nullptr);
// Binds several names of one module, in the given order.
void bind_from(py::module_& module, const char* from_module,
               std::initializer_list<const char*> names);

// ---------------------------------------------------------------------------------------------
// Definitions
//
// What the package itself defined for each name, whatever a name holds now. When its body has
// run, every extension module keeps a record of its definitions, which the modules read from each
// other: its module-level names (a name bound from another module of the package is that module's
// definition, even where the name there had been replaced before the import) and, for each class
// it built, the entries of the class's dictionary as "Class.name". The records are C++ state that
// Python code cannot reach: nothing a caller deletes or rebinds changes them, so a fast route that
// trusts them never stands in for a replacement.

// The package's definition of `module.name`; an empty object when `module` is none of the
// package's modules or defines no such name.
py::object definition_of(py::handle module, const std::string& name);

// ---------------------------------------------------------------------------------------------
// Stand-ins
//
// A fast route that answers for Python-visible functions (a kind's step, a statistics test, a
// library's function) serves only while each of them is the very object that its maker defined.
// A caller or test that replaces one, before the package is imported or after, gets its own object
// called, by the general route.
class StandIn {
 public:
  // Expects `owner.name` to hold the package's definition. For a module of the package: the
  // module's attribute is the definition. For a class: the first class of its MRO whose dictionary
  // holds the name is the class that defined it, and holds the definition there.
  StandIn& record(py::handle owner, const char* name);
  // Expects `owner.name` to hold `definition` (an empty object: nothing ever serves).
  StandIn& record(py::handle owner, const char* name, py::object definition);
  // Whether every name holds what is expected.
  bool serves() const;

 private:
  struct Expected {
    py::object owner;
    py::str name;
    bool looked_up = false;  // definitions are read once the package's records exist
    py::object holder;       // a class owner: the class whose dictionary holds the definition
    py::object definition;
  };
  void look_up(Expected& e) const;
  mutable std::vector<Expected> expected_;
};

// ---------------------------------------------------------------------------------------------
// Enumerations
//
// A plain `enum.Enum` (no `str` mixin) with text values, members in the given order.
py::object make_enum(py::module_& module, const char* name,
                     std::initializer_list<std::pair<const char*, const char*>> members);

// A parameter whose default is a new empty list on every call (a Python default of `[]` would be
// one list shared by every call): declare it as `FreshList` with `py::arg("x") = fresh_list()`.
// Any value the caller passes arrives as it is.
struct FreshList : py::object {
  FreshList() = default;
  explicit FreshList(py::object value) : py::object(std::move(value)) {}
};
// The default marker of FreshList parameters.
py::object fresh_list();

// ---------------------------------------------------------------------------------------------
// Errors
//
// Raise the host's own exception types, never a wrapping RuntimeError.
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise(PyObject* type, const std::string& message);
// The exception without arguments: `NotImplementedError()` has `args == ()`.
[[noreturn]] void raise_bare(PyObject* type);
// Raising inside a handler, as `raise Type(message)` in an `except` block does: the handled error
// becomes the new one's `__context__`, not its `__cause__`.
[[noreturn]] void raise_in_handler(const py::error_already_set& handled, PyObject* type,
                                   const std::string& message);

// `try: body() except Exception as error: ...`: runs `body` and returns the exception object of
// an ordinary failure (the host's Exception family, C++ exceptions that pybind11 turns into one
// included), or an empty object when `body` succeeded. Anything outside that family (an interrupt,
// an exit request) passes on unchanged.
py::object ordinary_failure(const std::function<void()>& body);

// The argument check of declared text/list/dictionary parameters: the value must be exactly of
// `expected` (or none when `none_allowed`), a derived type is refused. Message:
// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)".
void check_exact_type(py::handle value, PyTypeObject* expected, const char* arg_name,
                      bool none_allowed = true);

// `super(cls, self)`, as a method of `cls` written in Python reaches its base's methods.
py::object super_(py::handle cls, py::handle self);

// ---------------------------------------------------------------------------------------------
// Python's own built-ins
// A built-in by name (`float`, `int`, `str`, ...), e.g. for `astype`.
py::object builtin(const char* name);
py::str str(py::handle value);
py::str repr(py::handle value);
py::list sorted(py::handle iterable, py::handle key = py::handle());
py::str lower(py::handle text);
py::str upper(py::handle text);
bool truthy(py::handle value);
// Python's `pattern.format(*args)`, for the fixed texts of logs and messages.
template <typename... Args>
py::str format(const char* pattern, Args&&... args) {
  return py::str(pattern).format(std::forward<Args>(args)...);
}
// The conversion of an argument declared as a floating number: anything with __float__ or
// __index__; a text or another type raises the host's TypeError.
double as_double(py::handle value);
// `a == b` under the host's equality (rich comparison, then truth).
bool equals(py::handle a, py::handle b);
// `a <op> b` (op: Py_LT, Py_LE, ...) as Python evaluates it: the result object (a numpy array for
// arrays), and its truth.
py::object compare(py::handle a, py::handle b, int op);
bool compare_true(py::handle a, py::handle b, int op);

// `a, b = value`: exactly two items, else the host's ValueError with its own message.
std::pair<py::object, py::object> unpack_two(py::handle value);
// `a, b, c, ... = value` for `n` names: exactly n items, else the host's ValueError with its own
// message.
std::vector<py::object> unpack(py::handle value, std::size_t n);
// `item in container` as Python evaluates it (`__contains__`, else iteration).
bool contains(py::handle container, py::handle item);
// `sequence[position]` as Python evaluates it (`__getitem__` with an int, so -1 is the last item).
py::object at(py::handle sequence, Py_ssize_t position);

// ---------------------------------------------------------------------------------------------
// Context managers
//
// `with manager:` as a guard object: `__enter__` on construction (its result is `value`),
// `__exit__(None, None, None)` exactly once when the guard leaves its scope, on every path. For
// managers that neither read nor suppress the exception passing through them
// (`warnings.catch_warnings()`, `np.errstate(...)`); an error of `__exit__` itself propagates on
// the normal path and is reported as unraisable while another exception is already unwinding.
class With {
 public:
  explicit With(py::object manager);
  ~With() noexcept(false);
  With(const With&) = delete;
  With& operator=(const With&) = delete;

  py::object value;

 private:
  py::object exit_;
  int unwinding_at_entry_;
};

// ---------------------------------------------------------------------------------------------
// Logging and warnings
py::object get_logger(const std::string& name);
void warn(py::handle category, const char* message, int stacklevel = 1);

// ---------------------------------------------------------------------------------------------
// numpy / pandas buffers (typed column views for the core: pybridge/columns.hpp)
//
// `frame[key] = value` as Python code runs it. pandas tells a chained assignment
// (`df[a][b] = v`) by the frame's reference count, and Python code holds one reference more on
// its evaluation stack than a call from C++ does; the helper holds that reference too, so an
// assignment to a frame the module owns is not taken for a chained one.
void set_item(py::handle frame, py::handle key, py::handle value);

// A new numpy bool array holding `marks` (non-zero is true).
py::array bool_array(const std::vector<std::uint8_t>& marks);

// Numbers held in host sequences (lists of floats, as callers send model outputs), read straight
// into float64 buffers: each value converts as `float(value)` does, and one that is no number
// raises the host's TypeError.
// The values of one sequence, into `out` (replacing its content, so a caller can reuse it).
void read_doubles(py::handle sequence, std::vector<double>& out);
// A new one-dimensional float64 array of the values of a sequence.
py::array_t<double> float_vector(py::handle sequence);
// A new two-dimensional float64 array, one row per item of `rows`, each item a sequence of equal
// length; rows of different lengths raise the host's ValueError.
py::array_t<double> float_matrix(py::handle rows);

}  // namespace pybridge

namespace pybind11::detail {
// Loads a FreshList argument: the default marker becomes a new empty list.
template <>
struct type_caster<pybridge::FreshList> {
  PYBIND11_TYPE_CASTER(pybridge::FreshList, const_name("list"));
  bool load(handle src, bool) {
    if (!src) return false;
    value = pybridge::FreshList(src.is(pybridge::fresh_list()) ? pybind11::object(pybind11::list())
                                                               : reinterpret_borrow<object>(src));
    return true;
  }
  static handle cast(const pybridge::FreshList& src, return_value_policy, handle) {
    return src.inc_ref();
  }
};
}  // namespace pybind11::detail

// Opens an extension module: PYBRIDGE_MODULE(span_rule, m) { ... } as PYBIND11_MODULE, with the
// module recorded for `pybridge::global` and `pybridge::module_name`, and its definitions recorded
// when the body has run.
#define PYBRIDGE_MODULE(name, variable)                              \
  static void pybridge_module_body_##name(::pybind11::module_&);     \
  PYBIND11_MODULE(name, pybridge_module_##name) {                    \
    ::pybridge::detail::set_this_module(pybridge_module_##name);     \
    pybridge_module_body_##name(pybridge_module_##name);             \
    ::pybridge::detail::record_definitions(pybridge_module_##name); \
  }                                                                  \
  static void pybridge_module_body_##name(::pybind11::module_& variable)

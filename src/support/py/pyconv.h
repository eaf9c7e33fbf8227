#pragma once
// Python-semantics helpers: exact-kind tests, the conversions of declared
// parameters, the host's own conversions for values read from files, repr and
// shape texts, and making classes at module initialisation.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/atomic_file.h"

namespace nt {
namespace py = pybind11;

// ---- exact kinds: the type itself, never a subclass --------------------------
inline bool is_exact_dict(py::handle h) { return PyDict_CheckExact(h.ptr()); }
inline bool is_exact_list(py::handle h) { return PyList_CheckExact(h.ptr()); }
inline bool is_exact_tuple(py::handle h) { return PyTuple_CheckExact(h.ptr()); }
inline bool is_exact_str(py::handle h) { return PyUnicode_CheckExact(h.ptr()); }

// The name of the value's type, as the host prints it ("dict", "NoneType").
std::string type_name(py::handle h);

// TypeError "<what> must be <kind>, not <type name>".
[[noreturn]] void throw_kind_error(const char* what, const char* kind, py::handle h);

// Each raises the TypeError above unless h is exactly that kind.
void require_exact_dict(py::handle h, const char* what);
void require_exact_list(py::handle h, const char* what);
void require_exact_tuple(py::handle h, const char* what);
void require_exact_str(py::handle h, const char* what);

// ---- declared parameters --------------------------------------------------
// A number is an int (bool included), a float, or any numbers.Number
// (NumPy scalars among them); text, None, containers and tensors are not.
bool is_number(py::handle h);

// Declared int: an int is taken unchanged, another number goes through int()
// (a float truncates toward zero, a bool gives 0 or 1); a non-number raises
// TypeError "<what> must be a number, not <type>". The result is a Python int
// of any size.
py::int_ declared_int(py::handle h, const char* what);
// The same, narrowed to int64 (OverflowError when it does not fit).
int64_t declared_int64(py::handle h, const char* what);
// Declared float: any number through float(); a non-number is a TypeError.
double declared_float(py::handle h, const char* what);
// Declared truth value: the value's truth (its own error propagates).
bool declared_bool(py::handle h);

// ---- the host's conversions, for values read from files -------------------
py::object host_int(py::handle h);    // int(h)
py::object host_float(py::handle h);  // float(h)
double host_float_value(py::handle h);
py::str host_str(py::handle h);       // str(h)
bool truth(py::handle h);             // bool(h), its error propagated

// ---- texts ----------------------------------------------------------------
std::string repr(py::handle h);
// "(2, 100, 4)" from anything with a .shape sequence of ints (tensor, array).
std::string shape_text_of(py::handle h);

// ---- files ----------------------------------------------------------------
// The bytes open() gives the file system for path h (os.fsencode of
// os.fspath(h)); ValueError "embedded null byte" as open() raises it.
std::string fspath(py::handle h);
// Raises the OSError subclass that the host raises for that errno and path
// (both paths of a failed rename, as os.replace names them).
[[noreturn]] void throw_os_error(const FileError& e);

// ---- classes made at initialisation ---------------------------------------
// type(name, bases, namespace) with __module__ and __qualname__ set.
py::object make_class(py::module_& m, const char* name, py::tuple bases, py::dict ns = py::dict());

// Puts the module into sys.modules under its dotted name, so that facilities
// such as dataclasses can find it while it is still initialising.
void register_in_sys_modules(py::module_& m);

// The class's own attribute of that name, or None: a method defined twice on
// one class becomes an overload, while one inherited from a base (such as
// nn.Module.forward) is overridden.
py::object own_attribute(py::handle cls, const char* name);

template <typename Func, typename... Extra>
void def_method(py::object cls, const char* name, Func&& f, const Extra&... extra) {
  py::cpp_function fn(std::forward<Func>(f), py::name(name), py::is_method(cls),
                      py::sibling(own_attribute(cls, name)), extra...);
  py::setattr(cls, name, fn);
}

template <typename Func, typename... Extra>
void def_staticmethod(py::object cls, const char* name, Func&& f, const Extra&... extra) {
  py::cpp_function fn(std::forward<Func>(f), py::name(name), py::scope(cls), extra...);
  py::setattr(cls, name, py::staticmethod(fn));
}

// A classmethod: the first C++ parameter receives the class it is called on.
template <typename Func, typename... Extra>
void def_classmethod(py::object cls, const char* name, Func&& f, const Extra&... extra) {
  py::cpp_function fn(std::forward<Func>(f), py::name(name), py::scope(cls), extra...);
  py::setattr(cls, name, py::module_::import("builtins").attr("classmethod")(fn));
}

// A read-only property whose getter receives the instance.
template <typename Func>
void def_property(py::object cls, const char* name, Func&& getter) {
  py::cpp_function fn(std::forward<Func>(getter), py::name(name), py::is_method(cls));
  py::setattr(cls, name, py::module_::import("builtins").attr("property")(fn));
}

// ---- module namespaces ----------------------------------------------------
// The global `name` of a module, read from its namespace dict at each use the
// way a Python function reads a global; NameError when it is not there.
py::object module_global(py::handle module_dict, const char* name);

// ---- the host's statements --------------------------------------------------
// `a, b, c = h`: exactly n items, with the host's ValueError texts ("not enough
// values to unpack (expected 3, got 2)", "too many values to unpack
// (expected 3)") and TypeError for a value that cannot be iterated.
std::vector<py::object> unpack_exact(py::handle h, size_t n);
// `from module import name`: ImportError "cannot import name ..." when the
// imported module has no such attribute.
py::object import_from(const char* module, const char* name);

// ---- __init__ of a class made at initialisation ----------------------------
// pybind11 takes every function named "__init__" for the constructor of one of
// its own classes and writes holder flags into the instance, which corrupts an
// instance of a class made by make_class. This clears that mark on fn.
void clear_constructor_mark(py::handle fn);

// def_method(cls, "__init__", ...) made safe for classes made by make_class.
template <typename Func, typename... Extra>
void def_init(py::object cls, Func&& f, const Extra&... extra) {
  py::cpp_function fn(std::forward<Func>(f), py::name("__init__"), py::is_method(cls), extra...);
  clear_constructor_mark(fn);
  py::setattr(cls, "__init__", fn);
}

// ---- attributes -------------------------------------------------------------
// getattr(h, name, fallback): only an AttributeError gives the fallback.
py::object getattr_or(py::handle h, const char* name, py::handle fallback);

// ---- NumPy arrays -----------------------------------------------------------
// np.asarray(h, dtype=np.float64): NumPy's own conversion, casts and errors;
// h itself when it already is a float64 ndarray.
py::array_t<double> as_float64_array(py::handle h);
// as_float64_array(h) as a C-contiguous (N, 2) array of x, y rows, copied only
// when needed (an empty input gives (0, 2)); another shape raises ValueError
// "<what> must be an (N, 2) array of x, y, not shape (2, 3)".
py::array_t<double, py::array::c_style> xy_rows(py::handle h, const char* what);

}  // namespace nt

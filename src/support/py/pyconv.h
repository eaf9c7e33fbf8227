#pragma once
// Python-semantics helpers: exact-kind tests, the conversions of declared
// parameters, the host's own conversions for values read from files, repr and
// shape texts, the state a module binds at initialisation, and making classes
// there. "The host" is always the Python interpreter the modules run in.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <optional>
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

// ---- module namespaces ----------------------------------------------------
// The global `name` of a module, read from its namespace dict at each use the
// way a Python function reads a global; NameError when it is not there.
py::object module_global(py::handle module_dict, const char* name);

// ---- module state -------------------------------------------------------------
// Every module keeps what it binds at initialisation (imported callables, the
// classes it makes, interned names) in one struct of its own, held by one
// ModuleState at namespace scope, and reads it through that object only:
//
//   struct Names {
//     py::object as_points;
//     py::object gt_line;
//   };
//   nt::ModuleState<Names> state;
//
//   py::object as_gt(py::handle x) { ... state->as_points(...) ... }
//
//   PYBIND11_MODULE(chamfer_ap, m) {
//     Names& names = state.init(m);
//     names.as_points = nt::import_from("norvex_trakel.geometry", "as_points");
//     ...
//   }
//
// init runs in the module's initialisation, under the GIL and before any of
// its functions can be called, so they use the state without checks. The
// state is never destroyed: an extension module is never unloaded, and
// releasing Python objects from a static destructor, after the interpreter
// has finalised, would crash. A module that reads a global at each call (so
// that a replaced module attribute takes effect, as in Python) uses global().
struct NoNames {};

template <typename Names = NoNames>
class ModuleState {
 public:
  constexpr ModuleState() = default;
  ModuleState(const ModuleState&) = delete;
  ModuleState& operator=(const ModuleState&) = delete;

  // Keeps the module's namespace and makes the names (value-initialised, to be
  // filled by the caller).
  Names& init(py::module_& m) {
    namespace_ = py::object(m.attr("__dict__")).release().ptr();
    names_ = new Names();
    return *names_;
  }

  Names* operator->() const { return names_; }
  Names& operator*() const { return *names_; }

  // The module's global `name`, read at each use (see module_global).
  py::object global(const char* name) const { return module_global(namespace_, name); }

 private:
  PyObject* namespace_ = nullptr;
  Names* names_ = nullptr;
};

// ---- the C API, with errors as exceptions -------------------------------------
// A new reference returned by the C API; null (its error set) is thrown.
inline py::object owned(PyObject* p) {
  if (!p) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}
// `item in container`.
bool contains(py::handle container, py::handle item);
// The truth of `a <op> b` (op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE)
// as an if statement takes it: the rich comparison, then bool() of its
// result. Unlike PyObject_RichCompareBool there is no identity shortcut, so an
// object equal to nothing (a float NaN) is not equal to itself.
bool compare(py::handle a, py::handle b, int op);
// int(obj.<name>) narrowed to int64 (OverflowError when it does not fit).
int64_t int_attr(py::handle obj, const char* name);

// ---- the host's statements --------------------------------------------------
// `a, b, c = h`: exactly n items, with the host's ValueError texts ("not enough
// values to unpack (expected 3, got 2)", "too many values to unpack
// (expected 3)") and TypeError for a value that cannot be iterated.
std::vector<py::object> unpack_exact(py::handle h, size_t n);
// `from module import name`: ImportError "cannot import name ..." when the
// imported module has no such attribute.
py::object import_from(const char* module, const char* name);

// ---- attributes -------------------------------------------------------------
// getattr(h, name, fallback): only an AttributeError gives the fallback.
py::object getattr_or(py::handle h, const char* name, py::handle fallback);

// ---- NumPy arrays -----------------------------------------------------------
// np.asarray(h, dtype=np.float64): NumPy's own conversion, casts and errors;
// h itself when it already is a float64 ndarray.
py::array_t<double> as_float64_array(py::handle h);

// The x, y rows of an (N, 2) float64 array, read in place at the array's own
// strides (in bytes; any alignment).
struct XyView {
  const char* data = nullptr;
  Py_ssize_t rows = 0;
  Py_ssize_t row_stride = 0;
  Py_ssize_t col_stride = 0;
  double x(Py_ssize_t i) const { return load(data + i * row_stride); }
  double y(Py_ssize_t i) const { return load(data + i * row_stride + col_stride); }
  static double load(const char* p) {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
};
// The view of h when h is exactly a numpy.ndarray (not a subclass) of float64
// in the machine's byte order with shape (N, 2); nullopt for anything else,
// which the caller converts its own way. h must outlive the view.
std::optional<XyView> xy_view(py::handle h);
// as_float64_array(h) as a C-contiguous (N, 2) array of x, y rows, copied only
// when needed (an empty input gives (0, 2)); another shape raises ValueError
// "<what> must be an (N, 2) array of x, y, not shape (2, 3)".
py::array_t<double, py::array::c_style> xy_rows(py::handle h, const char* what);

}  // namespace nt

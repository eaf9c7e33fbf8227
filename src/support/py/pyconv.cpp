/*
 * Gives C++ code Python's own rules for converting, comparing, unpacking and looking up values,
 * mostly as thin layers over the C API. A failing C API call leaves its error set in the
 * interpreter, and the functions here turn that into py::error_already_set, so callers see
 * ordinary C++ exceptions. The declared_ conversions test with is_number first and reject text,
 * while the host_ ones accept whatever int(), float() or str() accepts. The NumPy helpers at the
 * end either view an array in place or convert it. These functions touch Python objects, so the
 * GIL must be held.
 */
#include "support/py/pyconv.h"

#include "support/shape_text.h"

namespace nt {

std::string type_name(py::handle h) { return Py_TYPE(h.ptr())->tp_name; }

void throw_kind_error(const char* what, const char* kind, py::handle h) {
  throw py::type_error(std::string(what) + " must be " + kind + ", not " + type_name(h));
}

void require_exact_dict(py::handle h, const char* what) {
  if (!is_exact_dict(h)) throw_kind_error(what, "a dict", h);
}
void require_exact_list(py::handle h, const char* what) {
  if (!is_exact_list(h)) throw_kind_error(what, "a list", h);
}
void require_exact_tuple(py::handle h, const char* what) {
  if (!is_exact_tuple(h)) throw_kind_error(what, "a tuple", h);
}
void require_exact_str(py::handle h, const char* what) {
  if (!is_exact_str(h)) throw_kind_error(what, "a str", h);
}

// Cheap type tests settle the common cases, and only other types pay for the isinstance test
// against numbers.Number, which can run Python code and raise.
bool is_number(py::handle h) {
  PyObject* o = h.ptr();
  if (PyLong_Check(o) || PyFloat_Check(o)) return true;
  if (PyUnicode_Check(o) || PyBytes_Check(o) || o == Py_None) return false;
  // Imported when first needed and kept for the life of the process. The released reference is
  // never dropped, so no destructor touches Python at exit.
  static PyObject* number_abc = [] {
    return py::object(py::module_::import("numbers").attr("Number")).release().ptr();
  }();
  int r = PyObject_IsInstance(o, number_abc);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::int_ declared_int(py::handle h, const char* what) {
  // Only an exact int is passed through. True belongs to a subclass, so it goes on to
  // PyNumber_Long and comes back as the plain int 1.
  if (PyLong_CheckExact(h.ptr())) return py::reinterpret_borrow<py::int_>(h);
  if (!is_number(h)) throw_kind_error(what, "a number", h);
  // Passing is_number does not ensure success: a complex is a Number, yet int() refuses it, and
  // that TypeError is passed on.
  PyObject* r = PyNumber_Long(h.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::int_>(r);
}

int64_t declared_int64(py::handle h, const char* what) {
  py::int_ v = declared_int(h, what);
  long long r = PyLong_AsLongLong(v.ptr());
  // -1 is also a valid value, so only a pending error tells failure from a real -1. declared_float
  // makes the same test with -1.0.
  if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
  return r;
}

double declared_float(py::handle h, const char* what) {
  if (PyFloat_CheckExact(h.ptr())) return PyFloat_AS_DOUBLE(h.ptr());
  if (!is_number(h)) throw_kind_error(what, "a number", h);
  double r = PyFloat_AsDouble(h.ptr());
  if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return r;
}

bool truth(py::handle h) {
  int r = PyObject_IsTrue(h.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool declared_bool(py::handle h) { return truth(h); }

py::object host_int(py::handle h) {
  PyObject* r = PyNumber_Long(h.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object host_float(py::handle h) {
  PyObject* r = PyNumber_Float(h.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

double host_float_value(py::handle h) {
  if (PyFloat_CheckExact(h.ptr())) return PyFloat_AS_DOUBLE(h.ptr());
  // The temporary float object lives until the end of the full expression, so its value is read
  // before it is released.
  return PyFloat_AS_DOUBLE(host_float(h).ptr());
}

py::str host_str(py::handle h) {
  PyObject* r = PyObject_Str(h.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r);
}

std::string repr(py::handle h) { return py::repr(h).cast<std::string>(); }

std::string shape_text_of(py::handle h) {
  std::vector<int64_t> sizes;
  for (py::handle s : h.attr("shape")) sizes.push_back(s.cast<int64_t>());
  return shape_text(sizes);
}

std::string fspath(py::handle h) {
  // os.fsencode(os.fspath(h)), as open() converts its path: the file-system
  // encoding with surrogateescape, and ValueError for an embedded null byte.
  PyObject* b = nullptr;
  if (!PyUnicode_FSConverter(h.ptr(), &b)) throw py::error_already_set();
  // The converter hands over a new reference. The owner made here releases it after the bytes have
  // been copied into the string.
  py::object bytes = py::reinterpret_steal<py::object>(b);
  return std::string(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b));
}

void throw_os_error(const FileError& e) {
  auto name = [](const std::string& path) -> py::object {
    // An empty path stands for no path and becomes None.
    if (path.empty()) return py::none();
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
  };
  const int err = e.code().value();
  py::object filename = name(e.path);
  if (e.reason.empty()) {
    py::object filename2 = name(e.path2);
    // Set as late as possible: the call below reads errno, and the Python calls in name() may have
    // changed it.
    errno = err;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, filename.ptr(),
                                          filename2.is_none() ? nullptr : filename2.ptr());
    throw py::error_already_set();
  }
  // OSError(errno, text, filename) picks the subclass for errno, as above.
  PyObject* exc = PyObject_CallFunction(PyExc_OSError, "isO", err, e.reason.c_str(), filename.ptr());
  if (!exc) throw py::error_already_set();
  // The constructor may return a subclass, as ENOENT gives FileNotFoundError, so the error's type
  // is taken from the object itself.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
  throw py::error_already_set();
}

py::object make_class(py::module_& m, const char* name, py::tuple bases, py::dict ns) {
  // This writes into the dict the caller passed, not into a copy.
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(name);
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  return type(py::str(name), bases, ns);
}

void register_in_sys_modules(py::module_& m) {
  py::module_::import("sys").attr("modules")[m.attr("__name__")] = m;
}

py::object module_global(py::handle module_dict, const char* name) {
  // The dict returns a borrowed reference, so the result below takes one of its own before the
  // global can be rebound.
  PyObject* v = PyDict_GetItemString(module_dict.ptr(), name);
  if (!v) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(v);
}

bool contains(py::handle container, py::handle item) {
  const int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool compare(py::handle a, py::handle b, int op) {
  return truth(owned(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

int64_t int_attr(py::handle obj, const char* name) {
  // host_int comes first, so an attribute holding the text "7" gives 7, where declared_int64 alone
  // would reject it as a non-number.
  return declared_int64(host_int(owned(PyObject_GetAttrString(obj.ptr(), name))), name);
}

std::vector<py::object> unpack_exact(py::handle h, size_t n) {
  PyObject* it = PyObject_GetIter(h.ptr());
  if (!it) {
    // The text is replaced only when the type has no iteration support at all. A TypeError raised
    // inside an object's own __iter__ passes through unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(h.ptr())->tp_iter == nullptr &&
        !PySequence_Check(h.ptr())) {
      PyErr_Clear();
      throw py::type_error("cannot unpack non-iterable " + type_name(h) + " object");
    }
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  // Reads at most n + 1 items: with n = 2, a third item proves there are too many, so even an
  // endless iterator stops here.
  while (items.size() <= n) {
    PyObject* x = PyIter_Next(it);
    if (!x) {
      // PyIter_Next returns null both at the end and on failure, and only the pending error tells
      // them apart.
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    items.push_back(py::reinterpret_steal<py::object>(x));
  }
  if (items.size() < n)
    throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                          std::to_string(items.size()) + ")");
  if (items.size() > n)
    throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
  return items;
}

py::object import_from(const char* module, const char* name) {
  py::module_ mod = py::module_::import(module);
  PyObject* v = PyObject_GetAttrString(mod.ptr(), name);
  if (v) return py::reinterpret_steal<py::object>(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
  throw py::error_already_set();
}

py::object getattr_or(py::handle h, const char* name, py::handle fallback) {
  PyObject* v = PyObject_GetAttrString(h.ptr(), name);
  if (v) return py::reinterpret_steal<py::object>(v);
  // An error other than AttributeError, such as one raised inside a property, is not hidden by the
  // fallback.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::reinterpret_borrow<py::object>(fallback);
}

py::array_t<double> as_float64_array(py::handle h) {
  // forcecast: np.asarray casts unsafely too (complex loses its imaginary part).
  return py::array_t<double, py::array::forcecast>(py::reinterpret_borrow<py::object>(h));
}

std::optional<XyView> xy_view(py::handle h) {
  using py::detail::npy_api;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr char kSwapped = '>';
#else
  constexpr char kSwapped = '<';
#endif
  if (Py_TYPE(h.ptr()) != npy_api::get().PyArray_Type_) return std::nullopt;
  const auto* a = py::detail::array_proxy(h.ptr());
  const auto* d = py::detail::array_descriptor_proxy(a->descr);
  // The type number is the same for both byte orders, so the order needs its own test.
  if (d->type_num != npy_api::NPY_DOUBLE_ || d->byteorder == kSwapped) return std::nullopt;
  if (a->nd != 2 || a->dimensions[1] != 2) return std::nullopt;
  // Strides are copied as they are, so slices and reversed arrays need no copy. The view holds no
  // reference to h.
  return XyView{a->data, a->dimensions[0], a->strides[0], a->strides[1]};
}

py::array_t<double, py::array::c_style> xy_rows(py::handle h, const char* what) {
  py::array_t<double> a = as_float64_array(h);
  // An input without elements, such as [] with shape (0,) or an array of shape (0, 3), counts as
  // no rows and becomes (0, 2).
  if (a.size() == 0 && !(a.ndim() == 2 && a.shape(1) == 2)) a = a.reshape({0, 2});
  // The dimension count is tested first because shape(1) raises on a one-dimensional array.
  if (a.ndim() != 2 || a.shape(1) != 2) {
    std::vector<int64_t> sizes(a.shape(), a.shape() + a.ndim());
    throw py::value_error(std::string(what) + " must be an (N, 2) array of x, y, not shape " +
                          shape_text(sizes));
  }
  return py::array_t<double, py::array::c_style>(std::move(a));
}

}  // namespace nt

// norvex_trakel.data.geo: the geo-reference of an image (a CRS and an affine
// geotransform from pixels to world coordinates) and coordinate transforms
// between CRSs, computed by PROJ. PROJ objects are not thread-safe: every
// transform owns its own context and serialises its calls with a lock, and
// each comparison of CRSs works in a context of its own.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <proj.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "support/planar_points.h"
#include "support/py/pyconv.h"
#include "support/py/signature.h"

namespace py = pybind11;

namespace {

// A PROJ context that keeps the last error PROJ logged in it (instead of
// printing it) and never goes to the network for grids.
class ProjContext {
 public:
  ProjContext() : ctx_(proj_context_create()) {
    if (!ctx_) throw std::bad_alloc();
    proj_log_func(ctx_, this, &ProjContext::keep_message);
    proj_context_set_enable_network(ctx_, 0);
  }
  ProjContext(const ProjContext&) = delete;
  ProjContext& operator=(const ProjContext&) = delete;
  ~ProjContext() { proj_context_destroy(ctx_); }

  PJ_CONTEXT* get() const { return ctx_; }

  // What PROJ said about the failure since the last forget_errors().
  std::string last_error() const {
    if (!message_.empty()) return message_;
    const int code = proj_context_errno(ctx_);
    const char* text = code ? proj_context_errno_string(ctx_, code) : nullptr;
    return text ? text : "unrecognised";
  }
  void forget_errors() { message_.clear(); }

 private:
  static void keep_message(void* self, int level, const char* message) {
    if (level <= PJ_LOG_ERROR && message) static_cast<ProjContext*>(self)->message_ = message;
  }
  PJ_CONTEXT* ctx_;
  std::string message_;
};

struct PjDeleter {
  void operator()(PJ* p) const { proj_destroy(p); }
};
using PjPtr = std::unique_ptr<PJ, PjDeleter>;

// The CRS PROJ reads from text, or null with the reason in *problem when it
// reads none or reads something that is not a CRS (a bare conversion such as
// "+proj=merc").
PjPtr read_crs(ProjContext& context, const std::string& text, std::string* problem) {
  context.forget_errors();
  PjPtr crs(proj_create(context.get(), text.c_str()));
  if (!crs) {
    *problem = context.last_error();
  } else if (!proj_is_crs(crs.get())) {
    *problem = "not a CRS";
    crs.reset();
  }
  return crs;
}

// The UTF-8 text of a CRS argument; nullopt for text PROJ could not be
// handed whole (an embedded NUL, a lone surrogate).
std::optional<std::string> crs_text(py::handle h, const char* what) {
  if (!PyUnicode_Check(h.ptr())) nt::throw_kind_error(what, "a str", h);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
  if (!utf8) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::string text(utf8, static_cast<size_t>(size));
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

// A transform from one CRS to another, created once and applied to whole
// arrays; x is always easting or longitude, y northing or latitude.
class Reprojector {
 public:
  Reprojector(std::string src, std::string dst) : src_(std::move(src)), dst_(std::move(dst)) {
    std::string problem;
    PjPtr source = read_crs(context_, src_, &problem);
    if (!source) throw unreadable(src_, problem);
    PjPtr target = read_crs(context_, dst_, &problem);
    if (!target) throw unreadable(dst_, problem);
    context_.forget_errors();
    PjPtr operation(proj_create_crs_to_crs_from_pj(context_.get(), source.get(), target.get(),
                                                   nullptr, nullptr));
    if (operation)
      operation_.reset(proj_normalize_for_visualization(context_.get(), operation.get()));
    if (!operation_)
      throw py::value_error("reproject_fn: PROJ finds no transformation from '" + src_ +
                            "' to '" + dst_ + "' (" + context_.last_error() + ")");
  }

  py::array_t<double> operator()(py::handle points) {
    py::array_t<double, py::array::c_style> rows = nt::xy_rows(points, "points");
    const size_t n = static_cast<size_t>(rows.shape(0));
    py::array_t<double> out({rows.shape(0), py::ssize_t{2}});
    double* xy = out.mutable_data();
    std::memcpy(xy, rows.data(), 2 * n * sizeof(double));
    if (n == 0) return out;
    {
      py::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> hold(lock_);
      proj_errno_reset(operation_.get());
      // Points PROJ cannot transform come back as infinities (HUGE_VAL).
      proj_trans_generic(operation_.get(), PJ_FWD, xy, 2 * sizeof(double), n, xy + 1,
                         2 * sizeof(double), n, nullptr, 0, 0, nullptr, 0, 0);
    }
    return out;
  }

  const std::string& src() const { return src_; }
  const std::string& dst() const { return dst_; }

 private:
  static py::value_error unreadable(const std::string& text, const std::string& problem) {
    return py::value_error("reproject_fn: PROJ cannot read the CRS '" + text + "' (" + problem + ")");
  }

  // Declared first so that it is destroyed after the objects made in it.
  ProjContext context_;
  PjPtr operation_;
  std::mutex lock_;
  std::string src_;
  std::string dst_;
};

std::unique_ptr<Reprojector> reproject_fn(py::handle src, py::handle dst) {
  std::optional<std::string> source = crs_text(src, "src");
  if (!source) throw py::value_error("reproject_fn: PROJ cannot read the CRS " + nt::repr(src));
  std::optional<std::string> target = crs_text(dst, "dst");
  if (!target) throw py::value_error("reproject_fn: PROJ cannot read the CRS " + nt::repr(dst));
  py::gil_scoped_release unlocked;
  return std::make_unique<Reprojector>(std::move(*source), std::move(*target));
}

bool crs_equal(py::handle a, py::handle b) {
  std::optional<std::string> first = crs_text(a, "a");
  std::optional<std::string> second = crs_text(b, "b");
  int same = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (same < 0) throw py::error_already_set();
  if (same) return true;
  if (!first || !second) return false;
  py::gil_scoped_release unlocked;
  ProjContext context;
  std::string problem;
  PjPtr x = read_crs(context, *first, &problem);
  PjPtr y = read_crs(context, *second, &problem);
  return x && y && proj_is_equivalent_to_with_ctx(context.get(), x.get(), y.get(), PJ_COMP_EQUIVALENT);
}

// Six finite numbers from a list or tuple, in geotransform order.
std::optional<std::array<double, 6>> six_finite(py::handle h) {
  if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr())) return std::nullopt;
  if (PySequence_Fast_GET_SIZE(h.ptr()) != 6) return std::nullopt;
  std::array<double, 6> out{};
  for (size_t i = 0; i < 6; ++i) {
    py::handle v = PySequence_Fast_GET_ITEM(h.ptr(), i);
    if (!nt::is_number(v)) return std::nullopt;
    double x = PyFloat_AsDouble(v.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();  // an int too large for a double is not a finite number either
      return std::nullopt;
    }
    if (!std::isfinite(x)) return std::nullopt;
    out[i] = x;
  }
  return out;
}

py::object geo_ref_from_json(py::object cls, py::handle d) {
  if (!PyDict_Check(d.ptr())) nt::throw_kind_error("GeoRef.from_json: the geo-reference", "a dict", d);
  auto value_of = [&](const char* key) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), py::str(key).ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    if (!v) throw py::value_error(std::string("GeoRef.from_json: missing key '") + key + "'");
    return py::reinterpret_borrow<py::object>(v);
  };
  py::object crs = value_of("crs");
  if (!PyUnicode_Check(crs.ptr()) || PyUnicode_GET_LENGTH(crs.ptr()) == 0)
    throw py::value_error("GeoRef.from_json: 'crs' must be a non-empty str, not " + nt::repr(crs));
  py::object transform = value_of("transform");
  std::optional<std::array<double, 6>> coefficients = six_finite(transform);
  if (!coefficients)
    throw py::value_error("GeoRef.from_json: 'transform' must be six finite numbers, not " +
                          nt::repr(transform));
  py::tuple numbers(6);
  for (size_t i = 0; i < 6; ++i) numbers[i] = py::float_((*coefficients)[i]);
  return cls(crs, numbers);
}

py::array_t<double> pixel_to_world(py::object self, py::handle points) {
  py::object transform = self.attr("transform");
  std::optional<std::array<double, 6>> coefficients = six_finite(transform);
  if (!coefficients)
    throw py::value_error("GeoRef.transform must be six finite numbers, not " + nt::repr(transform));
  py::array_t<double, py::array::c_style> rows = nt::xy_rows(points, "points");
  py::array_t<double> out({rows.shape(0), py::ssize_t{2}});
  {
    py::gil_scoped_release unlocked;
    nt::apply_affine(rows.data(), out.mutable_data(), static_cast<size_t>(rows.shape(0)),
                     coefficients->data());
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(geo, m) {
  m.doc() = "Geo-references of images (GeoRef) and CRS transforms by PROJ (crs_equal, reproject_fn).";
  nt::register_in_sys_modules(m);

  py::dict fields;
  fields["crs"] = "str";
  fields["transform"] = "tuple";
  py::dict ns;
  ns["__annotations__"] = fields;
  ns["__doc__"] =
      "An image's geo-reference: a CRS that PROJ reads and the geotransform (a, b, c, d, e, f), "
      "X = a + b*x + c*y, Y = d + e*x + f*y for continuous pixel coordinates x, y from the "
      "top-left corner.";
  py::object geo_ref = nt::make_class(m, "GeoRef", py::tuple(), ns);
  nt::bind_classmethod(geo_ref, "from_json", &geo_ref_from_json, nt::arg("d"));
  nt::bind_method(geo_ref, "pixel_to_world", &pixel_to_world, nt::arg("points"));
  geo_ref = py::module_::import("dataclasses").attr("dataclass")(py::arg("frozen") = true)(geo_ref);
  m.attr("GeoRef") = geo_ref;

  nt::bind_function(m, "crs_equal", &crs_equal, nt::arg("a"), nt::arg("b"),
                    "True when the two CRS strings are equal or PROJ finds them equivalent; false otherwise, "
                    "also when either cannot be read.");

  py::object reprojector = py::class_<Reprojector>(m, "Reprojector",
                                                   "A transform between two CRSs made by reproject_fn: call it on "
                                                   "an (N, 2) array of x, y.");
  nt::bind_method(
      reprojector, "__call__", [](py::handle self, py::handle points) { return self.cast<Reprojector&>()(points); },
      nt::arg("points"));
  nt::bind_property(reprojector, "src", [](py::handle self) { return self.cast<const Reprojector&>().src(); });
  nt::bind_property(reprojector, "dst", [](py::handle self) { return self.cast<const Reprojector&>().dst(); });
  nt::bind_method(reprojector, "__repr__", [](py::handle self) {
    const Reprojector& r = self.cast<const Reprojector&>();
    return "Reprojector(" + nt::repr(py::str(r.src())) + ", " + nt::repr(py::str(r.dst())) + ")";
  });
  nt::bind_function(m, "reproject_fn", &reproject_fn, nt::arg("src"), nt::arg("dst"),
                    "A callable mapping (N, 2) x, y in src to a new (N, 2) float64 array in dst, x being "
                    "easting or longitude and y northing or latitude. ValueError for a CRS PROJ cannot read.");
}

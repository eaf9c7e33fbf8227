// norvex_trakel.geometry: the vertex arrays of the package's polylines, always
// float64 rows of x, y.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "support/planar_points.h"
#include "support/py/pyconv.h"
#include "support/py/signature.h"

namespace py = pybind11;

namespace {

// np.asarray(x, dtype=np.float64).reshape(-1, 2): a view of x whenever NumPy
// allows one, NumPy's own errors otherwise.
py::array as_points(py::handle x) { return nt::as_float64_array(x).reshape({-1, 2}); }

py::array_t<double> dedupe(py::handle points) {
  py::array_t<double, py::array::c_style> rows(as_points(points));
  const size_t n = static_cast<size_t>(rows.shape(0));
  std::vector<double> kept(2 * n);
  size_t m = 0;
  {
    py::gil_scoped_release unlocked;
    m = nt::drop_consecutive_repeats(rows.data(), kept.data(), n);
  }
  py::array_t<double> out({static_cast<py::ssize_t>(m), py::ssize_t{2}});
  std::copy(kept.begin(), kept.begin() + 2 * m, out.mutable_data());
  return out;
}

}  // namespace

PYBIND11_MODULE(geometry, m) {
  m.doc() = "Vertex arrays of polylines: as_points and dedupe.";
  nt::bind_function(m, "as_points", &as_points, nt::arg("x"),
                    "x as a float64 array of shape (-1, 2), with np.asarray semantics (no copy when it "
                    "already is one).");
  nt::bind_function(m, "dedupe", &dedupe, nt::arg("points"),
                    "A new (M, 2) float64 array of the vertices without consecutive exact repeats.");
}

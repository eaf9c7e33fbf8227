// norvex_trakel.data.tiling: chip pixel frames and their parent image's frame.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "support/planar_points.h"
#include "support/py/pyconv.h"
#include "support/py/signature.h"

namespace py = pybind11;

namespace {

// Chip and parent axes run parallel, so the mapping is an affine transform without shear and goes
// through the shared nt::apply_affine. With x0 = 100, y0 = 50 and scale = 2, the chip point (3, 4)
// becomes (106, 58).
py::array_t<double> chip_to_parent(py::handle points, py::handle x0, py::handle y0,
                                   py::handle scale) {
  py::array_t<double, py::array::c_style> rows = nt::xy_rows(points, "points");
  const double left = nt::declared_float(x0, "x0");
  const double top = nt::declared_float(y0, "y0");
  const double s = nt::declared_float(scale, "scale");
  // Geotransform order: X = map[0] + map[1]*x + map[2]*y and Y = map[3] + map[4]*x + map[5]*y.
  const double map[6] = {left, s, 0.0, top, 0.0, s};
  py::array_t<double> out({rows.shape(0), py::ssize_t{2}});
  {
    // Both arrays exist before the GIL is released and outlive the block; inside it no Python
    // object may be made or dropped.
    py::gil_scoped_release unlocked;
    nt::apply_affine(rows.data(), out.mutable_data(), static_cast<size_t>(rows.shape(0)), map);
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(tiling, m) {
  m.doc() = "Chip lineage: chip_to_parent.";
  nt::bind_function(m, "chip_to_parent", &chip_to_parent, nt::arg("points"), nt::arg("x0"), nt::arg("y0"),
                    nt::arg("scale"),
                    "A new (N, 2) float64 array: parent x = x0 + scale*x, parent y = y0 + scale*y "
                    "(scale in parent pixels per chip pixel).");
}

// norvex_trakel.config: the package's default configuration. Callers deep-copy
// the sections they overlay, so DEFAULTS is a plain, fresh dict per process.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(config, m) {
  m.doc() = "The package's default configuration (DEFAULTS).";
  py::dict matcher;
  matcher["cls"] = 2.0;
  matcher["points"] = 5.0;
  py::dict loss;
  loss["cls"] = 2.0;
  loss["points"] = 5.0;
  loss["direction"] = 0.005;
  loss["pad"] = 1.0;
  loss["heatmap_bce"] = 1.0;
  loss["heatmap_dice"] = 1.0;
  loss["focal_alpha"] = 0.25;
  loss["focal_gamma"] = 2.0;
  loss["aux_weight"] = 1.0;
  loss["dn_weight"] = 1.0;
  loss["matcher"] = matcher;
  py::dict defaults;
  defaults["loss"] = loss;
  m.attr("DEFAULTS") = defaults;
}

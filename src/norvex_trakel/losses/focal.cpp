// norvex_trakel.losses.focal: the sigmoid focal loss, built from tensor
// operations so that it stays on the autograd graph of its inputs.
#include <torch/extension.h>

#include <string>

#include "support/py/pyconv.h"
#include "support/py/tensor_arg.h"

namespace py = pybind11;

namespace {

at::Tensor sigmoid_focal_loss(py::handle inputs_h, py::handle targets_h, py::handle alpha_h,
                              py::handle gamma_h, py::handle reduction) {
  const at::Tensor inputs = nt::tensor_arg(inputs_h, "inputs");
  const at::Tensor targets = nt::tensor_arg(targets_h, "targets");
  const double alpha = nt::declared_float(alpha_h, "alpha");
  const double gamma = nt::declared_float(gamma_h, "gamma");
  std::string mode = PyUnicode_Check(reduction.ptr()) ? reduction.cast<std::string>() : std::string();
  if (mode != "none" && mode != "mean" && mode != "sum")
    throw py::value_error("unknown reduction " + nt::repr(reduction));
  at::Tensor p = inputs.sigmoid();
  at::Tensor ce = at::binary_cross_entropy_with_logits(inputs, targets, {}, {}, at::Reduction::None);
  at::Tensor p_t = p * targets + (1 - p) * (1 - targets);
  at::Tensor loss = ce * (1 - p_t).pow(gamma);
  if (alpha >= 0) loss = loss * (alpha * targets + (1 - alpha) * (1 - targets));
  if (mode == "mean") return loss.mean();
  if (mode == "sum") return loss.sum();
  return loss;
}

}  // namespace

PYBIND11_MODULE(focal, m) {
  m.doc() = "Sigmoid focal loss.";
  m.def("sigmoid_focal_loss", &sigmoid_focal_loss, py::arg("inputs"), py::arg("targets"),
        py::arg("alpha") = 0.25, py::arg("gamma") = 2.0, py::arg("reduction") = "none",
        "Binary cross-entropy with logits scaled by (1 - p_t)^gamma and, when alpha >= 0, by the "
        "alpha class weight.");
}

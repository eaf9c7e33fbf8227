// norvex_trakel.losses.heatmap: the auxiliary line-heatmap loss, BCE with
// logits over every element plus soft Dice per (image, class) map averaged
// over the maps with positive target mass. Maps without mass are masked by
// multiplication, not removed, so both results stay on the autograd graph.
#include <torch/extension.h>

#include "support/py/pyconv.h"
#include "support/py/tensor_arg.h"
#include "support/shape_text.h"

namespace py = pybind11;

namespace {

py::tuple heatmap_loss(py::object logits, py::object target, py::object eps) {
  const double e = nt::declared_float(eps, "eps");
  const at::Tensor l = nt::tensor_arg(logits, "logits");
  const at::Tensor t = nt::tensor_arg(target, "target");
  if (l.sizes() != t.sizes())
    throw py::value_error("heatmap_loss: shapes differ " + nt::shape_text(l.sizes().vec()) + " vs " +
                          nt::shape_text(t.sizes().vec()));
  at::Tensor bce, prob, tf, dice;
  {
    py::gil_scoped_release nogil;
    const at::Tensor lf = l.to(at::kFloat);
    tf = t.to(at::kFloat);
    bce = at::binary_cross_entropy_with_logits(lf, tf, {}, {}, at::Reduction::Mean);
    prob = at::sigmoid(lf);
  }
  // `B, K = shape[:2]`, with the host's error for fewer than two sizes.
  const std::vector<py::object> sizes = nt::unpack_exact(logits.attr("shape")[py::slice(0, 2, 1)], 2);
  const int64_t images = sizes[0].cast<int64_t>(), classes = sizes[1].cast<int64_t>();
  {
    py::gil_scoped_release nogil;
    const at::Tensor p = prob.reshape({images, classes, -1});
    const at::Tensor q = tf.reshape({images, classes, -1});
    const at::Tensor target_mass = q.sum(-1);
    const at::Tensor inter = (p * q).sum(-1);
    const at::Tensor denom = p.sum(-1) + target_mass;
    const at::Tensor dice_map = 1.0 - (2.0 * inter + e) / (denom + e);
    const at::Tensor has_pos = (target_mass > 0).to(at::kFloat);
    dice = (dice_map * has_pos).sum() / has_pos.sum().clamp_min(1.0);
  }
  return py::make_tuple(bce, dice);
}

}  // namespace

PYBIND11_MODULE(heatmap, m) {
  // The docstring carries its own signature line, so that inspect.signature
  // reads the parameters.
  py::options options;
  options.disable_function_signatures();

  m.doc() =
      "The line-heatmap loss: binary cross-entropy with logits averaged over\n"
      "every element, and soft Dice per (image, class) map averaged over the\n"
      "maps whose target has positive mass. Arithmetic is fp32.";
  py::module_::import("torch");
  py::module_::import("torch.nn.functional");

  m.def("heatmap_loss", &heatmap_loss, py::arg("logits"), py::arg("target"), py::arg("eps") = 1.0,
        "heatmap_loss(logits, target, eps=1.0)\n--\n\n"
        "heatmap_loss(logits: Tensor, target: Tensor, eps: float = 1.0) -> tuple[Tensor, Tensor]\n\n"
        "logits and target of one shape (B, K, ...), at least two dimensions\n"
        "and at least one element; the dimensions after B and K form one map.\n"
        "Returns (bce, dice), two 0-dim fp32 tensors: the mean BCE with logits,\n"
        "and the mean over maps with target mass > 0 of\n"
        "1 - (2 * sum(p * t) + eps) / (sum(p) + sum(t) + eps), p = sigmoid(logits)\n"
        "(divided by at least 1). ValueError when the shapes differ.");
}

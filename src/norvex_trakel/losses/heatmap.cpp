// norvex_trakel.losses.heatmap: the auxiliary line-heatmap loss, BCE with
// logits over every element plus soft Dice per (image, class) map averaged
// over the maps with positive target mass. Maps without mass are masked by
// multiplication, not removed, so both results stay on the autograd graph.
// On the CPU, for plain fp32 maps, one fused pass forward and one backward (a
// custom autograd node that keeps only the inputs and per-map sums);
// elsewhere the formula as tensor operations.
#include <torch/extension.h>

#include <ATen/record_function.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/heatmap_loss.h"
#include "support/py/fused_path.h"
#include "support/py/pyconv.h"
#include "support/py/signature.h"
#include "support/py/tensor_arg.h"
#include "support/py/vector_level.h"
#include "support/shape_text.h"

namespace py = pybind11;

namespace {

using torch::autograd::variable_list;

// The two terms as tensor operations, on any device, from fp32 logits (their
// sigmoid for the Dice term) and target; the maps are the B x K rows of the
// reshaped tensors.
at::Tensor dice_ops(const at::Tensor& prob, const at::Tensor& tf, int64_t images, int64_t classes, double e) {
  const at::Tensor p = prob.reshape({images, classes, -1});
  const at::Tensor q = tf.reshape({images, classes, -1});
  const at::Tensor target_mass = q.sum(-1);
  const at::Tensor inter = (p * q).sum(-1);
  const at::Tensor denom = p.sum(-1) + target_mass;
  const at::Tensor dice_map = 1.0 - (2.0 * inter + e) / (denom + e);
  const at::Tensor has_pos = (target_mass > 0).to(at::kFloat);
  return (dice_map * has_pos).sum() / has_pos.sum().clamp_min(1.0);
}

at::Tensor bce_ops(const at::Tensor& lf, const at::Tensor& tf) {
  return at::binary_cross_entropy_with_logits(lf, tf, {}, {}, at::Reduction::Mean);
}

// The gradient of the fused loss with respect to the logits, formed from the
// saved inputs and the per-map sums of the forward pass.
struct HeatmapLossBackward : public torch::autograd::Node {
  torch::autograd::SavedVariable logits, target;
  std::vector<nt::HeatmapSums> sums;
  int64_t images = 0, classes = 0, length = 0, positive = 0;
  double eps = 0.0;
  nt::VectorLevel level = nt::VectorLevel::scalar;

  std::string name() const override { return "HeatmapLossBackward"; }

  void release_variables() override {
    logits.reset_data();
    target.reset_data();
  }

  variable_list apply(variable_list&& grads) override {
    if (!task_should_compute_output(0) || (!grads[0].defined() && !grads[1].defined())) return {at::Tensor()};
    const at::Tensor x = logits.unpack();
    const at::Tensor t = target.unpack();
    if (at::GradMode::is_enabled()) {
      // A differentiable gradient (create_graph): the formula's own graph.
      std::vector<at::Tensor> outputs, upstream;
      if (grads[0].defined()) {
        outputs.push_back(bce_ops(x, t));
        upstream.push_back(grads[0]);
      }
      if (grads[1].defined()) {
        outputs.push_back(dice_ops(x.sigmoid(), t, images, classes, eps));
        upstream.push_back(grads[1]);
      }
      return torch::autograd::grad(outputs, {x}, upstream, /*retain_graph=*/true, /*create_graph=*/true);
    }
    RECORD_FUNCTION("norvex_trakel::heatmap_loss_backward", std::vector<c10::IValue>());
    const at::Tensor g_bce = grads[0].defined() ? grads[0].to(at::kFloat) : at::Tensor();
    const at::Tensor g_dice = grads[1].defined() ? grads[1].to(at::kFloat) : at::Tensor();
    const float* gb = g_bce.defined() ? g_bce.data_ptr<float>() : nullptr;
    const float* gd = g_dice.defined() ? g_dice.data_ptr<float>() : nullptr;
    at::Tensor grad = at::empty_like(x);
    const float* xp = x.data_ptr<float>();
    const float* tp = t.data_ptr<float>();
    float* out = grad.data_ptr<float>();
    const int64_t maps = images * classes, L = length, count = positive;
    const double e = eps;
    const nt::HeatmapSums* s = sums.data();
    const nt::VectorLevel lv = level;
    const int64_t vector_end = nt::scalar_loop_tail(lv, sizeof(float), maps * L);
    nt::parallel_items(maps, L, [&](int64_t begin, int64_t end) {
      nt::heatmap_loss_backward(xp + begin * L, tp + begin * L, end - begin, L, lv, vector_end - begin * L, s + begin,
                                maps, count, e, gb, gd, out + begin * L);
    });
    return {grad};
  }
};

// The fused loss on fp32 CPU maps: one pass for the per-map sums, spread over
// the threads by map.
std::pair<at::Tensor, at::Tensor> fused_heatmap(const at::Tensor& lf, const at::Tensor& tf, int64_t images,
                                                int64_t classes, double e) {
  RECORD_FUNCTION("norvex_trakel::heatmap_loss", std::vector<c10::IValue>());
  std::shared_ptr<HeatmapLossBackward> node = nt::node_for<HeatmapLossBackward>(lf);
  const int64_t maps = images * classes, L = lf.numel() / maps;
  std::vector<nt::HeatmapSums> sums(maps);
  const float* xp = lf.data_ptr<float>();
  const float* tp = tf.data_ptr<float>();
  nt::HeatmapSums* s = sums.data();
  // The tensor formula's sigmoid, run on one thread, takes its scalar
  // fallback for the last elements; so does the fused pass, on any number of
  // threads.
  const nt::VectorLevel level = nt::tensor_vector_level();
  const int64_t vector_end = nt::scalar_loop_tail(level, sizeof(float), maps * L);
  nt::parallel_items(maps, L, [&](int64_t begin, int64_t end) {
    nt::heatmap_map_sums(xp + begin * L, tp + begin * L, end - begin, L, level, vector_end - begin * L, s + begin);
  });
  const nt::HeatmapLoss loss = nt::heatmap_loss_from_sums(s, maps, L, e);
  at::Tensor bce = nt::scalar_like(lf, loss.bce);
  at::Tensor dice = nt::scalar_like(lf, loss.dice);
  if (node) {
    node->logits = torch::autograd::SavedVariable(lf, false);
    node->target = torch::autograd::SavedVariable(tf, false);
    int64_t positive = 0;
    for (const nt::HeatmapSums& m : sums) positive += static_cast<float>(m.target) > 0.0f;
    node->sums = std::move(sums);
    node->images = images;
    node->classes = classes;
    node->length = L;
    node->positive = positive;
    node->eps = e;
    node->level = level;
    nt::set_history(bce, node);
    nt::set_history(dice, node);
  }
  return {bce, dice};
}

// Whether the fused pass takes the fp32 maps: plain CPU tensors of B x K maps
// of at least one element, the target without a gradient of its own.
bool fusable(const at::Tensor& lf, const at::Tensor& tf, int64_t images, int64_t classes) {
  return lf.scalar_type() == at::kFloat && tf.scalar_type() == at::kFloat && lf.dim() >= 2 && lf.numel() > 0 &&
         images == lf.size(0) && classes == lf.size(1) && nt::plain_cpu(lf) && nt::plain_cpu(tf) && !tf.requires_grad();
}

py::tuple heatmap_loss(py::object logits, py::object target, py::object eps) {
  const double e = nt::declared_float(eps, "eps");
  const at::Tensor l = nt::tensor_arg(logits, "logits");
  const at::Tensor t = nt::tensor_arg(target, "target");
  if (l.sizes() != t.sizes())
    throw py::value_error("heatmap_loss: shapes differ " + nt::shape_text(l.sizes().vec()) + " vs " +
                          nt::shape_text(t.sizes().vec()));
  at::Tensor lf, tf;
  {
    py::gil_scoped_release nogil;
    lf = l.to(at::kFloat);
    tf = t.to(at::kFloat);
  }
  // `B, K = shape[:2]`, with the host's error for fewer than two sizes; the
  // tensor path reads them after its first steps, as the formula is written.
  auto leading_sizes = [&] {
    const std::vector<py::object> sizes = nt::unpack_exact(logits.attr("shape")[py::slice(0, 2, 1)], 2);
    return std::make_pair(sizes[0].cast<int64_t>(), sizes[1].cast<int64_t>());
  };
  std::pair<int64_t, int64_t> bk{-1, -1};
  if (lf.dim() >= 2) {
    bk = leading_sizes();
    if (fusable(lf, tf, bk.first, bk.second)) {
      std::pair<at::Tensor, at::Tensor> terms;
      {
        py::gil_scoped_release nogil;
        terms = fused_heatmap(lf, tf, bk.first, bk.second, e);
      }
      return py::make_tuple(terms.first, terms.second);
    }
  }
  at::Tensor bce, prob, dice;
  {
    py::gil_scoped_release nogil;
    bce = bce_ops(lf, tf);
    prob = at::sigmoid(lf);
  }
  if (bk.first < 0) bk = leading_sizes();
  {
    py::gil_scoped_release nogil;
    dice = dice_ops(prob, tf, bk.first, bk.second, e);
  }
  return py::make_tuple(bce, dice);
}

}  // namespace

PYBIND11_MODULE(heatmap, m) {
  m.doc() =
      "The line-heatmap loss: binary cross-entropy with logits averaged over\n"
      "every element, and soft Dice per (image, class) map averaged over the\n"
      "maps whose target has positive mass. Arithmetic is fp32.";
  py::module_::import("torch");
  py::module_::import("torch.nn.functional");

  nt::bind_function(m, "heatmap_loss", &heatmap_loss, nt::arg("logits", "Tensor"), nt::arg("target", "Tensor"),
                    nt::arg("eps", "float") = 1.0, nt::returns("tuple[Tensor, Tensor]"),
                    "logits and target of one shape (B, K, ...), at least two dimensions\n"
                    "and at least one element; the dimensions after B and K form one map.\n"
                    "Returns (bce, dice), two 0-dim fp32 tensors: the mean BCE with logits,\n"
                    "and the mean over maps with target mass > 0 of\n"
                    "1 - (2 * sum(p * t) + eps) / (sum(p) + sum(t) + eps), p = sigmoid(logits)\n"
                    "(divided by at least 1). ValueError when the shapes differ.");
}

// norvex_trakel.losses.focal: the sigmoid focal loss. On the CPU, for fp32 and
// fp64 tensors, it is one fused element-wise pass forward and one backward
// (a custom autograd node); elsewhere, and whenever the fused node could not
// behave as the tensor formula would (broadcast or non-contiguous operands, a
// target that needs a gradient, forward-mode tangents), it is the formula
// built from tensor operations. Either way it stays on the autograd graph of
// its inputs.
#include <torch/extension.h>

#include <ATen/record_function.h>

#include <string>
#include <vector>

#include "support/focal_loss.h"
#include "support/ordered_sum.h"
#include "support/py/fused_path.h"
#include "support/py/pyconv.h"
#include "support/py/signature.h"
#include "support/py/tensor_arg.h"
#include "support/py/vector_level.h"

namespace py = pybind11;

namespace {

using torch::autograd::variable_list;

// The work of one element (an exponential, a logarithm and a power) in the
// units of nt::parallel_items.
constexpr int64_t kElementCost = 8;

at::Tensor focal_ops(const at::Tensor& inputs, const at::Tensor& targets, double alpha, double gamma) {
  at::Tensor p = inputs.sigmoid();
  at::Tensor ce = at::binary_cross_entropy_with_logits(inputs, targets, {}, {}, at::Reduction::None);
  at::Tensor p_t = p * targets + (1 - p) * (1 - targets);
  at::Tensor loss = ce * (1 - p_t).pow(gamma);
  if (alpha >= 0) loss = loss * (alpha * targets + (1 - alpha) * (1 - targets));
  return loss;
}

bool fusable(const at::Tensor& inputs, const at::Tensor& targets) {
  const at::ScalarType dtype = inputs.scalar_type();
  return (dtype == at::kFloat || dtype == at::kDouble) && targets.scalar_type() == dtype &&
         inputs.sizes().equals(targets.sizes()) && nt::plain_cpu(inputs) && nt::plain_cpu(targets) &&
         !targets.requires_grad();
}

// The gradient of the fused loss, formed from the saved inputs.
struct FocalBackward : public torch::autograd::Node {
  torch::autograd::SavedVariable inputs, targets;
  nt::FocalSettings settings{0.0, 0.0};
  bool total = false;  // the output is the loss summed

  std::string name() const override { return "SigmoidFocalLossBackward"; }

  void release_variables() override {
    inputs.reset_data();
    targets.reset_data();
  }

  variable_list apply(variable_list&& grads) override {
    at::Tensor grad_out = grads[0];
    if (!grad_out.defined() || !task_should_compute_output(0)) return {at::Tensor()};
    const at::Tensor x = inputs.unpack();
    const at::Tensor t = targets.unpack();
    if (at::GradMode::is_enabled()) {
      // A differentiable gradient (create_graph): the formula's own graph.
      at::Tensor formula = focal_ops(x, t, settings.alpha, settings.gamma);
      if (total) formula = formula.sum();
      return {nt::graph_gradients(formula, {x}, {true}, grad_out)[0]};
    }
    RECORD_FUNCTION("norvex_trakel::sigmoid_focal_loss_backward", std::vector<c10::IValue>());
    const int64_t step = nt::gradient_step(grad_out);
    at::Tensor grad_in = at::empty_like(x);
    AT_DISPATCH_FLOATING_TYPES(x.scalar_type(), "sigmoid_focal_loss_backward", [&] {
      const scalar_t* xp = x.data_ptr<scalar_t>();
      const scalar_t* tp = t.data_ptr<scalar_t>();
      const scalar_t* g = grad_out.data_ptr<scalar_t>();
      scalar_t* out = grad_in.data_ptr<scalar_t>();
      const nt::FocalSettings s = settings;
      const int64_t vector_end = nt::scalar_loop_tail(s.level, sizeof(scalar_t), x.numel());
      nt::parallel_items(x.numel(), kElementCost, [&](int64_t begin, int64_t end) {
        nt::focal_loss_backward(xp + begin, tp + begin, g + begin * step, step, end - begin, vector_end - begin, s,
                                out + begin);
      });
    });
    return {grad_in};
  }
};

// The fused loss: element-wise, or with total its 0-dim sum, summed as the
// tensor library sums it (fewer than kOrderedSumLimit elements).
at::Tensor fused_focal(const at::Tensor& inputs, const at::Tensor& targets, double alpha, double gamma, bool total) {
  // The node's bookkeeping counts as part of the operation, as it does for the
  // tensor library's own operations.
  RECORD_FUNCTION("norvex_trakel::sigmoid_focal_loss", std::vector<c10::IValue>());
  std::shared_ptr<FocalBackward> node = nt::node_for<FocalBackward>(inputs);
  const int64_t n = inputs.numel();
  at::Tensor out = total ? at::empty({}, inputs.options()) : at::empty_like(inputs);
  const nt::FocalSettings settings{alpha, gamma, nt::tensor_vector_level()};
  AT_DISPATCH_FLOATING_TYPES(inputs.scalar_type(), "sigmoid_focal_loss", [&] {
    const scalar_t* x = inputs.data_ptr<scalar_t>();
    const scalar_t* t = targets.data_ptr<scalar_t>();
    // The summed form keeps the element-wise loss in a plain buffer.
    std::vector<scalar_t> buffer(total ? n : 0);
    scalar_t* l = total ? buffer.data() : out.data_ptr<scalar_t>();
    // The tensor formula's element-wise loops, run on one thread, take their
    // scalar fallback for the last elements; so does the fused pass, on any
    // number of threads.
    const int64_t vector_end = nt::scalar_loop_tail(settings.level, sizeof(scalar_t), n);
    nt::parallel_items(n, kElementCost, [&](int64_t begin, int64_t end) {
      nt::focal_loss_forward(x + begin, t + begin, end - begin, vector_end - begin, settings, l + begin);
    });
    if (total) *out.data_ptr<scalar_t>() = nt::ordered_sum(l, n, int64_t(1));
  });
  if (node) {
    node->inputs = torch::autograd::SavedVariable(inputs, false);
    node->targets = torch::autograd::SavedVariable(targets, false);
    node->settings = settings;
    node->total = total;
    nt::set_history(out, node);
  }
  return out;
}

// The loss reduced as mode asks, fused where it can be.
at::Tensor reduced_focal(const at::Tensor& inputs, const at::Tensor& targets, double alpha, double gamma,
                         const std::string& mode, bool allow_fused) {
  at::Tensor loss;
  if (allow_fused && fusable(inputs, targets)) {
    const bool total = mode == "sum" && inputs.numel() < nt::kOrderedSumLimit;
    loss = fused_focal(inputs, targets, alpha, gamma, total);
    if (total) return loss;
  } else {
    loss = focal_ops(inputs, targets, alpha, gamma);
  }
  if (mode == "mean") return loss.mean();
  if (mode == "sum") return loss.sum();
  return loss;
}

at::Tensor focal_loss(py::handle inputs_h, py::handle targets_h, py::handle alpha_h, py::handle gamma_h,
                      py::handle reduction, bool allow_fused) {
  const at::Tensor inputs = nt::tensor_arg(inputs_h, "inputs");
  const at::Tensor targets = nt::tensor_arg(targets_h, "targets");
  const double alpha = nt::declared_float(alpha_h, "alpha");
  const double gamma = nt::declared_float(gamma_h, "gamma");
  std::string mode = PyUnicode_Check(reduction.ptr()) ? reduction.cast<std::string>() : std::string();
  if (mode != "none" && mode != "mean" && mode != "sum")
    throw py::value_error("unknown reduction " + nt::repr(reduction));
  py::gil_scoped_release nogil;
  return reduced_focal(inputs, targets, alpha, gamma, mode, allow_fused);
}

at::Tensor sigmoid_focal_loss(py::handle inputs, py::handle targets, py::handle alpha, py::handle gamma,
                              py::handle reduction) {
  return focal_loss(inputs, targets, alpha, gamma, reduction, true);
}

}  // namespace

PYBIND11_MODULE(focal, m) {
  m.doc() = "Sigmoid focal loss.";
  nt::bind_function(m, "sigmoid_focal_loss", &sigmoid_focal_loss, nt::arg("inputs"), nt::arg("targets"),
                    nt::arg("alpha") = 0.25, nt::arg("gamma") = 2.0, nt::arg("reduction") = "none",
                    "Binary cross-entropy with logits scaled by (1 - p_t)^gamma and, when alpha >= 0, by the "
                    "alpha class weight.");
  // Private: the loss built from tensor operations on every device, for tests
  // and benchmarks of the fused path.
  nt::bind_function(
      m, "_sigmoid_focal_loss_ops",
      [](py::handle inputs, py::handle targets, py::handle alpha, py::handle gamma, py::handle reduction) {
        return focal_loss(inputs, targets, alpha, gamma, reduction, false);
      },
      nt::arg("inputs"), nt::arg("targets"), nt::arg("alpha") = 0.25, nt::arg("gamma") = 2.0,
      nt::arg("reduction") = "none");
}

#pragma once
// The last steps of a training loss: every component tested for finiteness,
// then 0 plus weight times component, component by component, in key order.
//
//   nt::require_finite(components, [&](size_t i) { return name_of(i); });
//   at::Tensor total = nt::weighted_total(components, weights, device);
//
// For 0-dim fp32 CPU components both steps read the values directly and the
// total is one autograd node; its bits and gradients are those of the chain
// of tensor operations, which is what every other device gets.
#include <torch/extension.h>

#include <ATen/record_function.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "support/py/fused_path.h"

namespace nt {

// The values of 0-dim fp32 plain CPU tensors, or false when one is not such a
// tensor.
inline bool cpu_scalars(const std::vector<at::Tensor>& parts, std::vector<float>& values) {
  values.clear();
  for (const at::Tensor& t : parts) {
    const float* v = t.dim() == 0 ? cpu_data<float>(t) : nullptr;
    if (!v) return false;
    values.push_back(*v);
  }
  return true;
}

// The gradient g * factor (or g / factor) of a 0-dim fp32 value scaled by a
// number. For a plain 0-dim fp32 CPU gradient, outside a differentiable
// backward, it is formed here with the tensor operation's fp32 arithmetic
// (the number rounded to fp32), saving the operator call; otherwise it is
// the tensor operation.
inline at::Tensor scaled_gradient(const at::Tensor& g, double factor, bool divide) {
  const float* v = g.dim() == 0 && !at::GradMode::is_enabled() ? cpu_data<float>(g) : nullptr;
  if (!v) return divide ? g / factor : g * factor;
  const float f = static_cast<float>(factor);
  return scalar_like(g, divide ? *v / f : *v * f);
}

// One node for a chain of additions of 0-dim fp32 CPU tensors: with weights,
// ((0 + c_0 w_0) + c_1 w_1) + ..., each product formed as a tensor times a
// number is (the number rounded to fp32); without, (c_0 + c_1) + c_2 + ....
struct ChainSumBackward : public torch::autograd::Node {
  std::vector<double> weights;
  size_t count = 0;

  std::string name() const override { return "ChainSumBackward"; }

  torch::autograd::variable_list apply(torch::autograd::variable_list&& grads) override {
    torch::autograd::variable_list out(count);
    if (!grads[0].defined()) return out;
    for (size_t i = 0; i < count; ++i)
      if (task_should_compute_output(i))
        out[i] = weights.empty() ? grads[0] : scaled_gradient(grads[0], weights[i], false);
    return out;
  }
};

// The chain above for parts that cpu_scalars takes (at least one).
inline at::Tensor chain_sum(const std::vector<at::Tensor>& parts, const std::vector<double>& weights) {
  RECORD_FUNCTION(weights.empty() ? "norvex_trakel::sum" : "norvex_trakel::weighted_total",
                  std::vector<c10::IValue>());
  std::shared_ptr<ChainSumBackward> node = nt::node_for<ChainSumBackward>(at::TensorList(parts));
  float total = 0.0f;
  for (size_t i = 0; i < parts.size(); ++i) {
    const float c = *parts[i].data_ptr<float>();
    if (weights.empty()) total = i == 0 ? c : total + c;
    else total = total + c * static_cast<float>(weights[i]);
  }
  at::Tensor out = scalar_like(parts[0], total);
  if (node) {
    node->weights = weights;
    node->count = parts.size();
    nt::set_history(out, node);
  }
  return out;
}

// Per component whether it is finite, tested without adding to the autograd
// graph: read directly for 0-dim fp32 CPU tensors, else in one stacked
// tensor with one truth test (one read from the device).
inline std::vector<bool> finite_components(const std::vector<at::Tensor>& components) {
  std::vector<float> values;
  std::vector<bool> finite;
  if (cpu_scalars(components, values)) {
    for (float v : values) finite.push_back(std::isfinite(v));
    return finite;
  }
  at::Tensor flags;
  {
    torch::NoGradGuard no_grad;
    flags = at::isfinite(at::stack(components));
  }
  if (flags.all().item<bool>()) return std::vector<bool>(components.size(), true);
  at::Tensor cpu_flags = flags.cpu();
  const bool* ok = cpu_flags.data_ptr<bool>();
  return std::vector<bool>(ok, ok + components.size());
}

// Raises ValueError "non-finite loss component(s): " followed by the names
// (name_of(i) for component i) of the components that hold NaN or an
// infinity, in order, joined by ", ".
template <typename NameOf>
void require_finite(const std::vector<at::Tensor>& components, const NameOf& name_of) {
  const std::vector<bool> finite = finite_components(components);
  std::string bad;
  for (size_t i = 0; i < finite.size(); ++i) {
    if (finite[i]) continue;
    if (!bad.empty()) bad += ", ";
    bad += name_of(i);
  }
  if (!bad.empty()) throw pybind11::value_error("non-finite loss component(s): " + bad);
}

// 0 plus weights[i] times components[i], i in order, as new tensors starting
// from an fp32 zero on device.
inline at::Tensor weighted_total(const std::vector<at::Tensor>& components, const std::vector<double>& weights,
                                 const at::Device& device) {
  std::vector<float> values;
  if (device.is_cpu() && !components.empty() && cpu_scalars(components, values))
    return chain_sum(components, weights);
  at::Tensor total = at::zeros({}, at::TensorOptions().dtype(at::kFloat).device(device));
  for (size_t n = 0; n < components.size(); ++n) total = total + components[n] * weights[n];
  return total;
}

}  // namespace nt

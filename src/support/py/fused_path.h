#pragma once
// Fused CPU kernels that stand in for a chain of tensor operations: when they
// may (operands a kernel can read directly, no forward-mode tangent), how
// they spread over the intra-op threads, and the gradient a custom autograd
// node gives when a differentiable gradient is asked for (create_graph).
#include <torch/extension.h>

#include <ATen/Parallel.h>
#include <ATen/PythonTorchFunctionTLS.h>
#include <c10/core/impl/TorchDispatchModeTLS.h>
#include <torch/csrc/autograd/function.h>
#include <torch/csrc/autograd/functions/utils.h>

#include <memory>
#include <vector>

namespace nt {

// No Python dispatch mode is active: a mode sees every tensor operation, so
// while one is, the operations stay the tensor library's own.
inline bool no_dispatch_mode() {
  return c10::impl::TorchDispatchModeTLS::stack_len() == 0 && !c10::impl::TorchDispatchModeTLS::get_mode();
}

// No Python torch-function mode is active (one sees the host's tensor
// arithmetic such as a + b).
inline bool no_function_mode() {
  return at::impl::PythonTorchFunctionTLS::stack_len() == 0 && !at::impl::PythonTorchFunctionTLS::get_mode();
}

// A dense, contiguous CPU tensor whose data is its values as stored: no
// wrapper, functional, batched, quantized or Python-dispatched tensor, no lazy
// conjugate or negative view, no forward-mode tangent, and no dispatch mode
// watching.
inline bool plain_cpu(const at::Tensor& t) {
  if (!t.defined() || !t.device().is_cpu() || t.layout() != at::kStrided || !t.has_storage() ||
      !t.is_contiguous() || t.is_quantized() || t.is_conj() || t.is_neg() || t._fw_grad(0).defined() ||
      !no_dispatch_mode())
    return false;
  const c10::DispatchKeySet keys = t.unsafeGetTensorImpl()->key_set();
  return !keys.has(c10::DispatchKey::Python) && !keys.has(c10::DispatchKey::Functionalize) &&
         !keys.has(c10::DispatchKey::FuncTorchBatched) && !keys.has(c10::DispatchKey::FuncTorchGradWrapper);
}

// The data of a plain CPU tensor of element type T, or null.
template <typename T>
const T* cpu_data(const at::Tensor& t) {
  return t.defined() && t.scalar_type() == c10::CppTypeToScalarType<T>::value && plain_cpu(t) ? t.data_ptr<T>()
                                                                                            : nullptr;
}

// Runs work(begin, end) over [0, count) on the intra-op threads, in ranges of
// about 2048 units of work (a few microseconds: a loss of one layer is small,
// and its rows are spread as soon as that pays for waking a thread), each item
// costing cost_per_item units, one unit about one fp32 element of a vertex term.
// Items are independent, so the results do not depend on the ranges.
template <typename Work>
void parallel_items(int64_t count, int64_t cost_per_item, const Work& work) {
#ifndef _OPENMP
  // at::parallel_for is an inline OpenMP loop: without -fopenmp it runs on one thread.
  static_assert(sizeof(Work) == 0, "a module using parallel_items declares OPENMP in CMakeLists.txt");
#endif
  const int64_t grain = std::max<int64_t>(1, 2048 / std::max<int64_t>(1, cost_per_item));
  at::parallel_for(0, count, grain, work);
}

// The gradient function of a fused operation: a plain autograd node of type
// N (as the tensor library's own operations use, without a per-call context
// object) with edges to inputs, when grad mode is on and an input needs a
// gradient; null otherwise. The caller fills in what the node keeps, then
// makes it the history of its outputs with set_history.
template <typename N, typename... Inputs>
std::shared_ptr<N> node_for(const Inputs&... inputs) {
  if (!torch::autograd::compute_requires_grad(inputs...)) return nullptr;
  std::shared_ptr<N> node(new N(), torch::autograd::deleteNode);
  node->set_next_edges(torch::autograd::collect_next_edges(inputs...));
  return node;
}

inline void set_history(at::Tensor& output, const std::shared_ptr<torch::autograd::Node>& node) {
  if (node) torch::autograd::set_history(output, node);
}

// A new 0-dim fp32 tensor with t's options holding value: a fused kernel's
// scalar result.
inline at::Tensor scalar_like(const at::Tensor& t, float value) {
  at::Tensor out = at::empty({}, t.options());
  *out.data_ptr<float>() = value;
  return out;
}

// Where a gradient must itself be differentiable, the node's backward hands
// over to the formula built from tensor operations: the gradients of
// formula_out (computed afresh from the saved inputs) with respect to those
// inputs that need one, as a graph.
inline std::vector<at::Tensor> graph_gradients(const at::Tensor& formula_out, const std::vector<at::Tensor>& inputs,
                                               const std::vector<bool>& needed, const at::Tensor& grad) {
  std::vector<at::Tensor> wrt;
  for (size_t i = 0; i < inputs.size(); ++i)
    if (needed[i]) wrt.push_back(inputs[i]);
  std::vector<at::Tensor> found = torch::autograd::grad({formula_out}, wrt, {grad}, /*retain_graph=*/true,
                                                        /*create_graph=*/true, /*allow_unused=*/true);
  std::vector<at::Tensor> out(inputs.size());
  for (size_t i = 0, k = 0; i < inputs.size(); ++i)
    if (needed[i]) out[i] = found[k++];
  return out;
}

// A gradient arriving for a sum is one value broadcast over every element:
// its step is then 0, else 1 over the contiguous gradient g becomes.
inline int64_t gradient_step(at::Tensor& g) {
  bool broadcast = g.numel() > 0;
  for (int64_t d = 0; d < g.dim(); ++d) broadcast = broadcast && g.stride(d) == 0;
  if (broadcast) return 0;
  g = g.contiguous();
  return 1;
}

}  // namespace nt

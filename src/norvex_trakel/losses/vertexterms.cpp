// norvex_trakel.losses.vertexterms: per-instance vertex loss terms of matched
// (prediction, ground truth) polyline pairs. The results keep the autograd
// history of pred and gt and nothing is read back to the CPU; masks multiply
// rather than select, so a non-finite value in a masked slot still reaches the
// result. On the CPU each term is one fused pass over the rows forward and one
// backward (a custom autograd node, same values and the same gradients as the
// formula to rounding); otherwise, or when the operands are not a plain fp32
// triple, it is the formula as whole-tensor operations.
#include <torch/extension.h>

#include <ATen/record_function.h>

#include "support/ordered_sum.h"
#include "support/py/fused_path.h"
#include "support/py/pyconv.h"
#include "support/py/signature.h"
#include "support/py/tensor_arg.h"
#include "support/py/vector_level.h"
#include "support/vertex_terms.h"

namespace py = pybind11;

namespace {

using torch::autograd::variable_list;

bool text_equals(py::handle s, const char* text) {
  // Compares without encoding, so even text with lone surrogates is safe.
  return PyUnicode_CompareWithASCIIString(s.ptr(), text) == 0;
}

// A conversion that changes nothing still costs an operator call.
at::Tensor as_float(const at::Tensor& t) { return t.scalar_type() == at::kFloat ? t : t.to(at::kFloat); }

// ---- the formulas as tensor operations -------------------------------------

// Consecutive-vertex vectors of a (m, P, 2) tensor, in fp32: (m, P - 1, 2).
at::Tensor segment_vectors(const at::Tensor& points) {
  const at::Tensor p = as_float(points);
  return p.slice(1, 1) - p.slice(1, 0, -1);
}

at::Tensor segment_lengths(const at::Tensor& segments) {
  return at::linalg_vector_norm(segments, 2, at::IntArrayRef{-1});
}

// The counted segments: both end slots valid and the GT segment strictly
// longer than eps.
at::Tensor counted_segments(const at::Tensor& valid, const at::Tensor& gt_lengths, double eps) {
  return (valid.slice(1, 0, -1) & valid.slice(1, 1)) & (gt_lengths > eps);
}

at::Tensor zero_width_mask(const at::Tensor& gt) {
  return at::zeros({gt.size(0), 0}, at::TensorOptions().dtype(at::kBool).device(gt.device()));
}

at::Tensor last_valid_vertex_of(const at::Tensor& gt, const at::Tensor& valid) {
  // Without any slot there is nothing to gather; on a GPU the gather would
  // not fail cleanly but assert on the device.
  if (gt.size(1) == 0 && gt.size(0) > 0)
    throw py::value_error("last_valid_vertex: gt has no vertex slots to read");
  const at::Tensor count = valid.sum(1).to(at::kLong);
  const at::Tensor index = (count - 1).clamp_min(0).view({-1, 1, 1}).expand({-1, 1, 2});
  return as_float(gt).gather(1, index);
}

at::Tensor point_l1_ops(const at::Tensor& p, const at::Tensor& g, const at::Tensor& v) {
  const at::Tensor slot_l1 = (as_float(p) - as_float(g)).abs().sum(-1);
  return (slot_l1 * v.to(at::kFloat)).sum(-1);
}

// P >= 2.
at::Tensor edge_direction_ops(const at::Tensor& p, const at::Tensor& g, const at::Tensor& v, double e) {
  const at::Tensor gv = segment_vectors(g);
  const at::Tensor pv = segment_vectors(p);
  const at::Tensor gt_lengths = segment_lengths(gv);
  const at::Tensor weight = counted_segments(v, gt_lengths, e).to(at::kFloat);
  // Clamped, not offset: a perfect prediction scores zero, not a bias.
  const at::Tensor denom = (segment_lengths(pv) * gt_lengths).clamp_min(e * e);
  const at::Tensor cosine = (pv * gv).sum(-1) / denom;
  return ((1.0 - cosine) * weight).sum(-1);
}

// last: last_valid_vertex_of(g, v).
at::Tensor pad_slot_ops(const at::Tensor& p, const at::Tensor& last, const at::Tensor& v) {
  const at::Tensor slot_l1 = (as_float(p) - last).abs().sum(-1);
  return (slot_l1 * (~v).to(at::kFloat)).sum(-1);
}

// ---- the fused CPU path ------------------------------------------------------

enum Term : int64_t { kPointL1, kEdgeDirection, kPadSlot };

// The eps of segment_mask and edge_direction_loss when none is given.
constexpr double kDefaultEps = 1e-6;

const char* const term_names[] = {"norvex_trakel::masked_point_l1", "norvex_trakel::edge_direction_loss",
                                  "norvex_trakel::pad_slot_loss"};
const char* const term_backward_names[] = {"MaskedPointL1Backward", "EdgeDirectionLossBackward",
                                           "PadSlotLossBackward"};

at::Tensor term_ops(int64_t term, const at::Tensor& p, const at::Tensor& g, const at::Tensor& v, double eps) {
  if (term == kPointL1) return point_l1_ops(p, g, v);
  if (term == kEdgeDirection) return edge_direction_ops(p, g, v, eps);
  return pad_slot_ops(p, last_valid_vertex_of(g, v), v);
}

// fp32 pred and gt (m, P, 2) and a bool valid (m, P), all plain CPU tensors,
// while the tensor library runs its AVX2 kernels: the fused passes add and
// round as those do (8-lane sums, fused multiply-adds in the norms); at any
// other level the tensor operations themselves give the level's bits.
bool fusable_triple(const at::Tensor& p, const at::Tensor& g, const at::Tensor& v) {
  return nt::tensor_vector_level() == nt::VectorLevel::avx2 && p.scalar_type() == at::kFloat &&
         g.scalar_type() == at::kFloat && v.scalar_type() == at::kBool && p.dim() == 3 && p.size(2) == 2 &&
         g.sizes().equals(p.sizes()) && v.dim() == 2 && v.size(0) == p.size(0) && v.size(1) == p.size(1) &&
         nt::plain_cpu(p) && nt::plain_cpu(g) && nt::plain_cpu(v);
}

nt::PolylineRows rows_of(const at::Tensor& p, const at::Tensor& g, const at::Tensor& v) {
  return {p.defined() ? p.data_ptr<float>() : nullptr, g.data_ptr<float>(), v.data_ptr<bool>(), g.size(0),
          g.size(1)};
}

// The rows [begin, end) of a row set.
nt::PolylineRows row_range(const nt::PolylineRows& all, int64_t begin, int64_t end) {
  const int64_t P = all.slots;
  return {all.pred ? all.pred + begin * P * 2 : nullptr, all.gt + begin * P * 2, all.valid + begin * P,
          end - begin, P};
}

// A term's per-instance values of rows [begin, end) of a row set, at
// values + begin.
void term_forward_rows(int64_t term, const nt::PolylineRows& all, double eps, float* values, int64_t begin,
                       int64_t end) {
  const nt::PolylineRows rows = row_range(all, begin, end);
  if (term == kPointL1) nt::point_l1_forward(rows, values + begin);
  else if (term == kEdgeDirection) nt::edge_direction_forward(rows, eps, values + begin);
  else nt::pad_slot_forward(rows, values + begin);
}

// A term's gradient rows [begin, end) with respect to pred and gt (either
// output may be null), from the upstream gradient of each row (step 0: one
// value for all).
void term_backward_rows(int64_t term, const nt::PolylineRows& all, double eps, const float* upstream, int64_t step,
                        float* grad_pred, float* grad_gt, int64_t begin, int64_t end) {
  const int64_t row_size = all.slots * 2;
  const nt::PolylineRows rows = row_range(all, begin, end);
  const float* gi = upstream + begin * step;
  float* gp = grad_pred ? grad_pred + begin * row_size : nullptr;
  float* gg = grad_gt ? grad_gt + begin * row_size : nullptr;
  if (term == kPointL1) nt::point_l1_backward(rows, gi, step, gp, gg);
  else if (term == kEdgeDirection) nt::edge_direction_backward(rows, eps, gi, step, gp, gg);
  else nt::pad_slot_backward(rows, gi, step, gp, gg);
}

// A gradient node of fused terms: the pair set it was made from.
struct PairSetNode : public torch::autograd::Node {
  torch::autograd::SavedVariable pred, gt, valid;
  double eps = 0.0;

  void save(const at::Tensor& p, const at::Tensor& g, const at::Tensor& v, double e) {
    pred = torch::autograd::SavedVariable(p, false);
    gt = torch::autograd::SavedVariable(g, false);
    valid = torch::autograd::SavedVariable(v, false);
    eps = e;
  }

  void release_variables() override {
    for (auto* v : {&pred, &gt, &valid}) v->reset_data();
  }
};

// The gradient of a fused term with respect to pred and gt.
struct TermBackward : public PairSetNode {
  int64_t term = kPointL1;
  bool total = false;  // the output is the per-instance vector summed

  std::string name() const override { return std::string(term_backward_names[term]); }

  variable_list apply(variable_list&& grads) override {
    at::Tensor g = grads[0];
    const std::vector<bool> needed{task_should_compute_output(0), task_should_compute_output(1)};
    variable_list out(2);
    if (!g.defined() || (!needed[0] && !needed[1])) return out;
    const at::Tensor p = pred.unpack(), gt_rows = gt.unpack(), v = valid.unpack();
    if (at::GradMode::is_enabled()) {
      // A differentiable gradient (create_graph): the formula's own graph.
      at::Tensor formula = term_ops(term, p, gt_rows, v, eps);
      if (total) formula = formula.sum();
      std::vector<at::Tensor> found = nt::graph_gradients(formula, {p, gt_rows}, needed, g);
      return {found[0], found[1]};
    }
    RECORD_FUNCTION(std::string(term_names[term]) + "_backward", std::vector<c10::IValue>());
    const int64_t step = nt::gradient_step(g);
    if (needed[0]) out[0] = at::empty_like(p);
    if (needed[1]) out[1] = at::empty_like(gt_rows);
    const nt::PolylineRows all = rows_of(p, gt_rows, v);
    const float* upstream = g.data_ptr<float>();
    float* grad_pred = needed[0] ? out[0].data_ptr<float>() : nullptr;
    float* grad_gt = needed[1] ? out[1].data_ptr<float>() : nullptr;
    nt::parallel_items(all.rows, all.slots * 2, [&](int64_t begin, int64_t end) {
      term_backward_rows(term, all, eps, upstream, step, grad_pred, grad_gt, begin, end);
    });
    return out;
  }
};

// A term by the fused pass: the per-instance vector or, with total, its 0-dim
// sum, summed as the tensor library sums it (fewer than kOrderedSumLimit rows).
at::Tensor fused_term(int64_t term, const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid,
                      double eps, bool total) {
  // The node's bookkeeping counts as part of the operation, as it does for the
  // tensor library's own operations.
  RECORD_FUNCTION(term_names[term], std::vector<c10::IValue>());
  std::shared_ptr<TermBackward> node = nt::node_for<TermBackward>(pred, gt);
  const nt::PolylineRows all = rows_of(pred, gt, valid);
  at::Tensor out = total ? at::empty({}, pred.options()) : at::empty({all.rows}, pred.options());
  // The summed form keeps the per-instance values in a plain buffer.
  std::vector<float> buffer(total ? all.rows : 0);
  float* values = total ? buffer.data() : out.data_ptr<float>();
  nt::parallel_items(all.rows, all.slots * 2,
                     [&](int64_t begin, int64_t end) { term_forward_rows(term, all, eps, values, begin, end); });
  if (total) *out.data_ptr<float>() = nt::ordered_sum(values, all.rows, int64_t(1));
  if (node) {
    node->save(pred, gt, valid, eps);
    node->term = term;
    node->total = total;
    nt::set_history(out, node);
  }
  return out;
}

// The per-instance vector of a term, fused where it can be; with total, its
// sum where the fused pass forms it (else undefined: the caller reduces).
// The edge direction term needs P >= 2.
at::Tensor per_instance_term(int64_t term, const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid,
                             double eps, bool total, at::Tensor& sum) {
  const at::Tensor p = as_float(pred);
  const at::Tensor g = as_float(gt);
  // A pad term without slots is refused by the formula's path.
  if (fusable_triple(p, g, valid) && (term != kPadSlot || g.size(1) >= 1)) {
    if (total && p.size(0) < nt::kOrderedSumLimit) {
      sum = fused_term(term, p, g, valid, eps, true);
      return at::Tensor();
    }
    return fused_term(term, p, g, valid, eps, false);
  }
  return term_ops(term, p, g, valid, eps);
}

// ---- the three terms of a pair set at once --------------------------------

// The gradient of the three sums of point_terms with respect to pred and gt.
// Per input, the terms' gradients are added as autograd adds those of three
// separate nodes: the one made last runs first (pad slot, then edge
// direction, then point L1), so the bits are the same.
struct PointTermsBackward : public PairSetNode {
  std::string name() const override { return "PointTermsBackward"; }

  variable_list apply(variable_list&& grads) override {
    const std::vector<bool> needed{task_should_compute_output(0), task_should_compute_output(1)};
    variable_list out(2);
    std::vector<int64_t> terms;  // in the order their gradients are added; output t is term t
    for (int64_t t : {kPadSlot, kEdgeDirection, kPointL1})
      if (grads[t].defined()) terms.push_back(t);
    if (terms.empty() || (!needed[0] && !needed[1])) return out;
    const at::Tensor p = pred.unpack(), gt_rows = gt.unpack(), v = valid.unpack();
    if (at::GradMode::is_enabled()) {
      // A differentiable gradient (create_graph): the formulas' own graphs.
      for (int64_t t : terms) {
        const std::vector<at::Tensor> found =
            nt::graph_gradients(term_ops(t, p, gt_rows, v, eps).sum(), {p, gt_rows}, needed, grads[t]);
        for (size_t i = 0; i < 2; ++i)
          if (found[i].defined()) out[i] = out[i].defined() ? out[i] + found[i] : found[i];
      }
      return out;
    }
    RECORD_FUNCTION("norvex_trakel::point_terms_backward", std::vector<c10::IValue>());
    std::vector<int64_t> steps;
    std::vector<const float*> upstream;
    for (int64_t t : terms) {
      steps.push_back(nt::gradient_step(grads[t]));
      upstream.push_back(grads[t].data_ptr<float>());
    }
    at::Tensor scratch[2];
    for (size_t i = 0; i < 2; ++i) {
      if (!needed[i]) continue;
      out[i] = at::empty_like(i == 0 ? p : gt_rows);
      if (terms.size() > 1) scratch[i] = at::empty_like(out[i]);
    }
    const nt::PolylineRows all = rows_of(p, gt_rows, v);
    const auto data = [](const at::Tensor& t) { return t.defined() ? t.data_ptr<float>() : nullptr; };
    float* total[2] = {data(out[0]), data(out[1])};
    float* next[2] = {data(scratch[0]), data(scratch[1])};
    const int64_t row_size = all.slots * 2;
    nt::parallel_items(all.rows, row_size * static_cast<int64_t>(terms.size()), [&](int64_t begin, int64_t end) {
      for (size_t k = 0; k < terms.size(); ++k) {
        float* const* into = k == 0 ? total : next;
        term_backward_rows(terms[k], all, eps, upstream[k], steps[k], into[0], into[1], begin, end);
        if (k == 0) continue;
        for (size_t i = 0; i < 2; ++i)
          if (total[i])
            for (int64_t e = begin * row_size; e < end * row_size; ++e) total[i][e] = total[i][e] + next[i][e];
      }
    });
    return out;
  }
};

// What segment_mask(gt, valid) and masked_point_l1, edge_direction_loss and
// pad_slot_loss (pred, gt, valid) with their defaults return, in one pass
// over the rows, the three sums sharing one gradient node: for a plain fp32
// triple of at least two slots and fewer than kOrderedSumLimit rows. None
// for anything else, for which the four calls give the answer.
py::object point_terms(py::handle pred_h, py::handle gt_h, py::handle valid_h) {
  for (py::handle h : {pred_h, gt_h, valid_h})
    if (!THPVariable_Check(h.ptr())) return py::none();
  const at::Tensor p = THPVariable_Unpack(pred_h.ptr()), g = THPVariable_Unpack(gt_h.ptr());
  const at::Tensor v = THPVariable_Unpack(valid_h.ptr());
  if (!fusable_triple(p, g, v) || g.size(1) < 2 || g.size(0) >= nt::kOrderedSumLimit) return py::none();
  std::vector<at::Tensor> sums;
  at::Tensor mask;
  {
    py::gil_scoped_release nogil;
    RECORD_FUNCTION("norvex_trakel::point_terms", std::vector<c10::IValue>());
    std::shared_ptr<PointTermsBackward> node = nt::node_for<PointTermsBackward>(p, g);
    const nt::PolylineRows all = rows_of(p, g, v);
    const int64_t M = all.rows, P = all.slots;
    mask = at::empty({M, P - 1}, v.options());
    bool* segments = mask.data_ptr<bool>();
    std::vector<float> values(3 * M);
    nt::parallel_items(M, P * 2 * 3, [&](int64_t begin, int64_t end) {
      nt::counted_segments(row_range(all, begin, end), kDefaultEps, segments + begin * (P - 1));
      for (int64_t t : {kPointL1, kEdgeDirection, kPadSlot})
        term_forward_rows(t, all, kDefaultEps, values.data() + t * M, begin, end);
    });
    for (int64_t t : {kPointL1, kEdgeDirection, kPadSlot}) {
      sums.push_back(at::empty({}, p.options()));
      *sums.back().data_ptr<float>() = nt::ordered_sum(values.data() + t * M, M, int64_t(1));
    }
    if (node) {
      node->save(p, g, v, kDefaultEps);
      torch::autograd::set_history(sums, node);
    }
  }
  return py::make_tuple(mask, sums[0], sums[1], sums[2]);
}

// ---- public functions ----------------------------------------------------

py::object reduce(py::object per_instance, py::object reduction) {
  nt::require_exact_str(reduction, "reduction");
  if (text_equals(reduction, "sum")) return py::cast(nt::tensor_arg(per_instance, "per_instance").sum());
  if (text_equals(reduction, "none")) return per_instance;
  throw py::value_error("unknown reduction " + nt::repr(reduction));
}

// A term reduced as reduction asks: "sum" straight from the fused pass where
// it forms the sum, otherwise the per-instance vector handed to reduce.
py::object term_result(int64_t term, const at::Tensor& p, const at::Tensor& g, const at::Tensor& v, double eps,
                       py::handle reduction) {
  const bool total = text_equals(reduction, "sum");
  at::Tensor per_instance, sum;
  {
    py::gil_scoped_release nogil;
    per_instance = per_instance_term(term, p, g, v, eps, total, sum);
  }
  if (sum.defined()) return py::cast(sum);
  return reduce(py::cast(per_instance), py::reinterpret_borrow<py::object>(reduction));
}

py::object masked_point_l1(py::object pred, py::object gt, py::object valid, py::object reduction) {
  nt::require_exact_str(reduction, "reduction");
  const at::Tensor p = nt::tensor_arg(pred, "pred");
  const at::Tensor g = nt::tensor_arg(gt, "gt");
  const at::Tensor v = nt::tensor_arg(valid, "valid");
  return term_result(kPointL1, p, g, v, 0.0, reduction);
}

at::Tensor segment_mask(py::object gt, py::object valid, py::object eps) {
  const double e = nt::declared_float(eps, "eps");
  const at::Tensor g = nt::tensor_arg(gt, "gt");
  const at::Tensor v = nt::tensor_arg(valid, "valid");
  py::gil_scoped_release nogil;
  if (g.size(1) < 2) return zero_width_mask(g);
  const at::Tensor gf = as_float(g);
  if (fusable_triple(gf, gf, v)) {
    RECORD_FUNCTION("norvex_trakel::segment_mask", std::vector<c10::IValue>());
    at::Tensor mask = at::empty({gf.size(0), gf.size(1) - 1}, v.options());
    const nt::PolylineRows all = rows_of(at::Tensor(), gf, v);
    bool* out = mask.data_ptr<bool>();
    nt::parallel_items(all.rows, all.slots * 2, [&](int64_t begin, int64_t end) {
      nt::counted_segments(row_range(all, begin, end), e, out + begin * (all.slots - 1));
    });
    return mask;
  }
  return counted_segments(v, segment_lengths(segment_vectors(gf)), e);
}

py::object edge_direction_loss(py::object pred, py::object gt, py::object valid, py::object eps,
                               py::object reduction) {
  const double e = nt::declared_float(eps, "eps");
  nt::require_exact_str(reduction, "reduction");
  const at::Tensor p = nt::tensor_arg(pred, "pred");
  const at::Tensor g = nt::tensor_arg(gt, "gt");
  const at::Tensor v = nt::tensor_arg(valid, "valid");
  if (g.size(1) < 2) {
    at::Tensor zeros;
    {
      py::gil_scoped_release nogil;
      zeros = at::zeros({p.size(0)}, at::TensorOptions().dtype(at::kFloat).device(p.device()));
    }
    return reduce(py::cast(zeros), reduction);
  }
  return term_result(kEdgeDirection, p, g, v, e, reduction);
}

at::Tensor last_valid_vertex(py::object gt, py::object valid) {
  const at::Tensor g = nt::tensor_arg(gt, "gt");
  const at::Tensor v = nt::tensor_arg(valid, "valid");
  return last_valid_vertex_of(g, v);
}

py::object pad_slot_loss(py::object pred, py::object gt, py::object valid, py::object reduction) {
  nt::require_exact_str(reduction, "reduction");
  const at::Tensor p = nt::tensor_arg(pred, "pred");
  const at::Tensor g = nt::tensor_arg(gt, "gt");
  const at::Tensor v = nt::tensor_arg(valid, "valid");
  return term_result(kPadSlot, p, g, v, 0.0, reduction);
}

// The formula's path on any device, for tests and benchmarks of the fused one:
// the per-instance vector of a term, or the segment mask.
at::Tensor formula_path(const std::string& name, py::object pred, py::object gt, py::object valid, double eps) {
  const at::Tensor p = nt::tensor_arg(pred, "pred");
  const at::Tensor g = nt::tensor_arg(gt, "gt");
  const at::Tensor v = nt::tensor_arg(valid, "valid");
  if (name == "segment_mask") return counted_segments(v, segment_lengths(segment_vectors(g)), eps);
  const int64_t term = name == "masked_point_l1" ? kPointL1 : name == "edge_direction_loss" ? kEdgeDirection
                       : name == "pad_slot_loss"  ? static_cast<int64_t>(kPadSlot) : -1;
  if (term < 0) throw py::value_error("unknown term " + name);
  return term_ops(term, p, g, v, eps);
}

const char* const module_doc =
    "Per-instance vertex loss terms of matched polyline pairs.\n"
    "\n"
    "Every term takes a polyline triple: pred and gt, (m, P, 2) tensors of\n"
    "vertex slots (x then y, in path order, gt already in the vertex order\n"
    "chosen for the pair; any floating dtype, cast to fp32 by each term), and\n"
    "valid, an (m, P) bool tensor whose true slots form a prefix of each row.\n"
    "m >= 0 pairs, P >= 1 slots, one device. Arithmetic is fp32.\n"
    "\n"
    "reduction \"sum\" (the default) returns the 0-dim total over the pairs,\n"
    "\"none\" the (m,) per-instance vector. No term normalises: callers divide\n"
    "by their own counts of valid slots, segments or padded slots.";

}  // namespace

PYBIND11_MODULE(vertexterms, m) {
  m.doc() = module_doc;
  py::module_::import("torch");

  const auto tensor = [](const char* name) { return nt::arg(name, "Tensor"); };
  const nt::Param reduction = nt::arg("reduction", "str") = "sum";
  const nt::Param eps = nt::arg("eps", "float") = kDefaultEps;
  nt::bind_function(
      m, "_formula_path",
      [](py::handle name, py::object pred, py::object gt, py::object valid, py::handle eps_value) {
        return formula_path(name.cast<std::string>(), pred, gt, valid, nt::declared_float(eps_value, "eps"));
      },
      nt::arg("name", "str"), tensor("pred"), tensor("gt"), tensor("valid"), eps, nt::returns("Tensor"));
  nt::bind_function(m, "_point_terms", &point_terms, tensor("pred"), tensor("gt"), tensor("valid"),
                    nt::returns("tuple[Tensor, Tensor, Tensor, Tensor] | None"));
  nt::bind_function(m, "_reduce", &reduce, tensor("per_instance"), nt::arg("reduction", "str"), nt::returns("Tensor"),
                    "The 0-dim sum of per_instance for \"sum\", per_instance itself for\n"
                    "\"none\"; any other text raises ValueError.");
  nt::bind_function(m, "masked_point_l1", &masked_point_l1, tensor("pred"), tensor("gt"), tensor("valid"), reduction,
                    nt::returns("Tensor"),
                    "L1 distance over the valid slots, |dx| + |dy| per slot.\n"
                    "pred, gt (m, P, 2), valid (m, P) bool -> 0-dim fp32 (\"sum\") or (m,) fp32 (\"none\").");
  nt::bind_function(m, "segment_mask", &segment_mask, tensor("gt"), tensor("valid"), eps, nt::returns("Tensor"),
                    "Which GT segments count: column j is true when slots j and j + 1 are\n"
                    "both valid and the GT segment between them is longer than eps.\n"
                    "gt (m, P, 2), valid (m, P) bool -> (m, P - 1) bool; (m, 0) bool when P < 2.");
  nt::bind_function(m, "edge_direction_loss", &edge_direction_loss, tensor("pred"), tensor("gt"), tensor("valid"), eps,
                    reduction, nt::returns("Tensor"),
                    "1 - cosine between predicted and GT segment vectors over the segments\n"
                    "of segment_mask(gt, valid, eps); the product of the two lengths is\n"
                    "clamped below at eps ** 2; with P < 2 zeros without autograd history.\n"
                    "pred, gt (m, P, 2), valid (m, P) bool -> 0-dim fp32 (\"sum\") or (m,) fp32 (\"none\").");
  nt::bind_function(m, "last_valid_vertex", &last_valid_vertex, tensor("gt"), tensor("valid"), nt::returns("Tensor"),
                    "GT slot n - 1 of every row, n its count of valid slots (slot 0 when n\n"
                    "is 0). gt (m, P, 2), valid (m, P) bool -> (m, 1, 2) fp32. P = 0 with\n"
                    "m > 0 raises ValueError.");
  nt::bind_function(m, "pad_slot_loss", &pad_slot_loss, tensor("pred"), tensor("gt"), tensor("valid"), reduction,
                    nt::returns("Tensor"),
                    "L1 distance of every padded predicted slot to the last valid GT vertex.\n"
                    "pred, gt (m, P, 2), valid (m, P) bool -> 0-dim fp32 (\"sum\") or (m,) fp32 (\"none\").");
}

// norvex_trakel.losses.vertexterms: per-instance vertex loss terms of matched
// (prediction, ground truth) polyline pairs. Every step is a whole-tensor ATen
// operation, so results keep the autograd history of pred and gt and nothing
// is read back to the host; masks multiply rather than select, so a
// non-finite value in a masked slot still reaches the result.
#include <torch/extension.h>

#include "support/py/pyconv.h"
#include "support/py/tensor_arg.h"

namespace py = pybind11;

namespace {

bool text_equals(py::handle s, const char* text) {
  // Compares without encoding, so even text with lone surrogates is safe.
  return PyUnicode_CompareWithASCIIString(s.ptr(), text) == 0;
}

// Consecutive-vertex vectors of a (m, P, 2) tensor, in fp32: (m, P - 1, 2).
at::Tensor segment_vectors(const at::Tensor& points) {
  const at::Tensor p = points.to(at::kFloat);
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
  return gt.to(at::kFloat).gather(1, index);
}

// ---- public functions ----------------------------------------------------

py::object reduce(py::object per_instance, py::object reduction) {
  nt::require_exact_str(reduction, "reduction");
  if (text_equals(reduction, "sum")) return py::cast(nt::tensor_arg(per_instance, "per_instance").sum());
  if (text_equals(reduction, "none")) return per_instance;
  throw py::value_error("unknown reduction " + nt::repr(reduction));
}

py::object masked_point_l1(py::object pred, py::object gt, py::object valid, py::object reduction) {
  nt::require_exact_str(reduction, "reduction");
  const at::Tensor p = nt::tensor_arg(pred, "pred");
  const at::Tensor g = nt::tensor_arg(gt, "gt");
  const at::Tensor v = nt::tensor_arg(valid, "valid");
  at::Tensor per_instance;
  {
    py::gil_scoped_release nogil;
    const at::Tensor slot_l1 = (p.to(at::kFloat) - g.to(at::kFloat)).abs().sum(-1);
    per_instance = (slot_l1 * v.to(at::kFloat)).sum(-1);
  }
  return reduce(py::cast(per_instance), reduction);
}

at::Tensor segment_mask(py::object gt, py::object valid, py::object eps) {
  const double e = nt::declared_float(eps, "eps");
  const at::Tensor g = nt::tensor_arg(gt, "gt");
  const at::Tensor v = nt::tensor_arg(valid, "valid");
  py::gil_scoped_release nogil;
  if (g.size(1) < 2) return zero_width_mask(g);
  return counted_segments(v, segment_lengths(segment_vectors(g)), e);
}

py::object edge_direction_loss(py::object pred, py::object gt, py::object valid, py::object eps,
                               py::object reduction) {
  const double e = nt::declared_float(eps, "eps");
  nt::require_exact_str(reduction, "reduction");
  const at::Tensor p = nt::tensor_arg(pred, "pred");
  const at::Tensor g = nt::tensor_arg(gt, "gt");
  const at::Tensor v = nt::tensor_arg(valid, "valid");
  at::Tensor per_instance;
  {
    py::gil_scoped_release nogil;
    if (g.size(1) < 2) {
      per_instance = at::zeros({p.size(0)}, at::TensorOptions().dtype(at::kFloat).device(p.device()));
    } else {
      const at::Tensor gv = segment_vectors(g);
      const at::Tensor pv = segment_vectors(p);
      const at::Tensor gt_lengths = segment_lengths(gv);
      const at::Tensor weight = counted_segments(v, gt_lengths, e).to(at::kFloat);
      // Clamped, not offset: a perfect prediction scores zero, not a bias.
      const at::Tensor denom = (segment_lengths(pv) * gt_lengths).clamp_min(e * e);
      const at::Tensor cosine = (pv * gv).sum(-1) / denom;
      per_instance = ((1.0 - cosine) * weight).sum(-1);
    }
  }
  return reduce(py::cast(per_instance), reduction);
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
  const at::Tensor last = last_valid_vertex_of(g, v);
  at::Tensor per_instance;
  {
    py::gil_scoped_release nogil;
    const at::Tensor slot_l1 = (p.to(at::kFloat) - last).abs().sum(-1);
    per_instance = (slot_l1 * (~v).to(at::kFloat)).sum(-1);
  }
  return reduce(py::cast(per_instance), reduction);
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
  // The docstrings below carry their own signature lines, so that
  // inspect.signature reads the parameters.
  py::options options;
  options.disable_function_signatures();

  m.doc() = module_doc;
  py::module_::import("torch");

  m.def("_reduce", &reduce, py::arg("per_instance"), py::arg("reduction"),
        "_reduce(per_instance, reduction)\n--\n\n"
        "_reduce(per_instance: Tensor, reduction: str) -> Tensor\n\n"
        "The 0-dim sum of per_instance for \"sum\", per_instance itself for\n"
        "\"none\"; any other text raises ValueError.");
  m.def("masked_point_l1", &masked_point_l1, py::arg("pred"), py::arg("gt"), py::arg("valid"),
        py::arg("reduction") = "sum",
        "masked_point_l1(pred, gt, valid, reduction='sum')\n--\n\n"
        "masked_point_l1(pred: Tensor, gt: Tensor, valid: Tensor, reduction: str = 'sum') -> Tensor\n\n"
        "L1 distance over the valid slots, |dx| + |dy| per slot.\n"
        "pred, gt (m, P, 2), valid (m, P) bool -> 0-dim fp32 (\"sum\") or (m,) fp32 (\"none\").");
  m.def("segment_mask", &segment_mask, py::arg("gt"), py::arg("valid"), py::arg("eps") = 1e-6,
        "segment_mask(gt, valid, eps=1e-06)\n--\n\n"
        "segment_mask(gt: Tensor, valid: Tensor, eps: float = 1e-06) -> Tensor\n\n"
        "Which GT segments count: column j is true when slots j and j + 1 are\n"
        "both valid and the GT segment between them is longer than eps.\n"
        "gt (m, P, 2), valid (m, P) bool -> (m, P - 1) bool; (m, 0) bool when P < 2.");
  m.def("edge_direction_loss", &edge_direction_loss, py::arg("pred"), py::arg("gt"), py::arg("valid"),
        py::arg("eps") = 1e-6, py::arg("reduction") = "sum",
        "edge_direction_loss(pred, gt, valid, eps=1e-06, reduction='sum')\n--\n\n"
        "edge_direction_loss(pred: Tensor, gt: Tensor, valid: Tensor, eps: float = 1e-06, "
        "reduction: str = 'sum') -> Tensor\n\n"
        "1 - cosine between predicted and GT segment vectors over the segments\n"
        "of segment_mask(gt, valid, eps); the product of the two lengths is\n"
        "clamped below at eps ** 2; with P < 2 zeros without autograd history.\n"
        "pred, gt (m, P, 2), valid (m, P) bool -> 0-dim fp32 (\"sum\") or (m,) fp32 (\"none\").");
  m.def("last_valid_vertex", &last_valid_vertex, py::arg("gt"), py::arg("valid"),
        "last_valid_vertex(gt, valid)\n--\n\n"
        "last_valid_vertex(gt: Tensor, valid: Tensor) -> Tensor\n\n"
        "GT slot n - 1 of every row, n its count of valid slots (slot 0 when n\n"
        "is 0). gt (m, P, 2), valid (m, P) bool -> (m, 1, 2) fp32. P = 0 with\n"
        "m > 0 raises ValueError.");
  m.def("pad_slot_loss", &pad_slot_loss, py::arg("pred"), py::arg("gt"), py::arg("valid"),
        py::arg("reduction") = "sum",
        "pad_slot_loss(pred, gt, valid, reduction='sum')\n--\n\n"
        "pad_slot_loss(pred: Tensor, gt: Tensor, valid: Tensor, reduction: str = 'sum') -> Tensor\n\n"
        "L1 distance of every padded predicted slot to the last valid GT vertex.\n"
        "pred, gt (m, P, 2), valid (m, P) bool -> 0-dim fp32 (\"sum\") or (m,) fp32 (\"none\").");
}

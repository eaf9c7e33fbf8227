// norvex_trakel.losses.centerfit: the training loss of the dense
// center-heatmap baseline detector. Per real instance the centre is the
// arc-length midpoint of its valid vertices (lengths in heatmap cells, so a
// non-square grid does not distort it); its class heatmap gets a Gaussian
// splat (CornerNet / CenterNet radius rule, sigma = (2r + 1) / 6), max-merged
// with the others; vertex offsets and the subpixel position are supervised at
// the centre cell only, the offsets in the better of the two vertex orders,
// since a polyline has no direction. All loss arithmetic is fp32.
#include <torch/extension.h>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/gaussian_splat.h"
#include "support/py/pyconv.h"
#include "support/shape_text.h"

namespace py = pybind11;
using namespace pybind11::literals;
using torch::indexing::Slice;

namespace {

const std::array<const char*, 3> kComponents = {"loss_center", "loss_offsets", "loss_subpixel"};

// The tensor behind h; anything else fails the way the host fails when it
// calls a tensor method on a value that has none.
at::Tensor tensor_of(py::handle h, const char* method) {
  if (!THPVariable_Check(h.ptr())) {
    PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%s'", Py_TYPE(h.ptr())->tp_name,
                 method);
    throw py::error_already_set();
  }
  return THPVariable_Unpack(h.ptr());
}

// `m, p, _ = points.shape`, with the host's unpacking errors.
at::Tensor three_dim_points(py::handle points) {
  at::Tensor t = tensor_of(points, "shape");
  if (t.dim() != 3) nt::unpack_exact(py::handle(points).attr("shape"), 3);
  return t;
}

at::TensorOptions float_on(const at::Device& device) {
  return at::TensorOptions().dtype(at::kFloat).device(device);
}

at::Tensor first_slot(const at::Tensor& pts) { return pts.select(1, 0).clone(); }

// valid and scale_xy are handles: like the host, they are only touched once
// the degenerate shapes are out of the way.
at::Tensor midpoints(const at::Tensor& points, py::handle valid_h, py::handle scale_h, double eps) {
  const int64_t m = points.size(0), p = points.size(1);
  const at::Tensor pts = points.to(at::kFloat);
  if (m == 0) return at::empty({0, 2}, float_on(pts.device()));
  if (p < 2) return first_slot(pts);
  at::Tensor sc = pts;
  if (!scale_h.is_none())
    sc = pts * tensor_of(scale_h, "to").to(pts.device()).to(at::kFloat).view({1, 1, 2});
  const at::Tensor valid = tensor_of(valid_h, "bool");
  const at::Tensor both = (valid.slice(1, 0, p - 1) & valid.slice(1, 1)).to(at::kFloat);
  const at::Tensor d = sc.slice(1, 1) - sc.slice(1, 0, p - 1);
  const at::Tensor seg = (d * d).sum(-1).sqrt() * both;
  const at::Tensor cum = at::cat({at::zeros({m, 1}, float_on(pts.device())), seg.cumsum(1)}, 1);
  const at::Tensor total = cum.select(1, p - 1);
  const at::Tensor half = total * 0.5;
  // The last segment that starts at or before the half length; a NaN half
  // counts nothing and lands on segment 0.
  const at::Tensor k = ((cum.slice(1, 0, p - 1) <= half.unsqueeze(1)).sum(1) - 1).clamp(0, p - 2);
  const at::Tensor seg_k = seg.gather(1, k.unsqueeze(1)).squeeze(1);
  const at::Tensor cum_k = cum.gather(1, k.unsqueeze(1)).squeeze(1);
  const at::Tensor t = ((half - cum_k) / seg_k.clamp_min(eps)).clamp(0, 1);
  const at::Tensor a = pts.gather(1, k.view({m, 1, 1}).expand({m, 1, 2})).squeeze(1);
  const at::Tensor b = pts.gather(1, (k + 1).view({m, 1, 1}).expand({m, 1, 2})).squeeze(1);
  const at::Tensor mid = a + t.unsqueeze(1) * (b - a);
  return at::where((total > eps).unsqueeze(1), mid, pts.select(1, 0));
}

at::Tensor radius_rule(const at::Tensor& height, const at::Tensor& width, double m) {
  const at::Tensor h = height.to(at::kFloat), w = width.to(at::kFloat);
  // The scalar factors are formed in double and applied to fp32 tensors.
  const at::Tensor b1 = h + w;
  const at::Tensor c1 = w * h * (1.0 - m) / (1.0 + m);
  const at::Tensor r1 = (b1 + (b1.pow(2) - c1 * 4.0).clamp_min(0).sqrt()) / 2.0;
  const at::Tensor b2 = (h + w) * 2.0;
  const at::Tensor c2 = w * (1.0 - m) * h;
  const at::Tensor r2 = (b2 + (b2.pow(2) - c2 * 16.0).clamp_min(0).sqrt()) / 2.0;
  const at::Tensor b3 = (h + w) * (-2.0 * m);
  const at::Tensor c3 = w * (m - 1.0) * h;
  const at::Tensor r3 = (b3 + (b3.pow(2) - c3 * (16.0 * m)).clamp_min(0).sqrt()) / 2.0;
  return at::minimum(at::minimum(r1, r2), r3);
}

// The whole-tensor splat: every instance evaluated over the whole grid, masked
// to its window and merged with one scatter-max.
void splat_whole_tensor(at::Tensor& heat, const at::Tensor& rows, const at::Tensor& ci, const at::Tensor& cj,
                        const at::Tensor& radius, int64_t hc, int64_t wc) {
  const int64_t m = rows.size(0);
  const auto index_options = at::TensorOptions().dtype(at::kLong).device(heat.device());
  const std::vector<at::Tensor> grid =
      at::meshgrid({at::arange(hc, index_options), at::arange(wc, index_options)}, "ij");
  const at::Tensor dx = (grid[1].unsqueeze(0) - ci.view({m, 1, 1})).to(at::kFloat);
  const at::Tensor dy = (grid[0].unsqueeze(0) - cj.view({m, 1, 1})).to(at::kFloat);
  const at::Tensor sigma = (radius.to(at::kFloat) * 2.0 + 1.0) / 6.0;
  const at::Tensor denom = (sigma * sigma * 2.0).view({m, 1, 1});
  const at::Tensor r = radius.view({m, 1, 1});
  const at::Tensor window = ((dx.abs() <= r) & (dy.abs() <= r)).to(at::kFloat);
  const at::Tensor g = (-(dx * dx + dy * dy) / denom).exp() * window;
  heat.scatter_reduce_(0, rows.view({m, 1}).expand({m, hc * wc}), g.reshape({m, hc * wc}), "amax", true);
}

// The same values, computed only inside each (2r + 1) x (2r + 1) window.
void splat_windowed(at::Tensor& heat, const at::Tensor& rows, const at::Tensor& ci, const at::Tensor& cj,
                    const at::Tensor& radius, int64_t hc, int64_t wc) {
  const int64_t planes = heat.size(0);
  TORCH_CHECK(rows.device() == heat.device(), "Expected all tensors to be on the same device, but found ",
              rows.device(), " and ", heat.device());
  const at::Tensor r = rows.contiguous(), x = ci.contiguous(), y = cj.contiguous(), s = radius.contiguous();
  const int64_t* plane_index = r.data_ptr<int64_t>();
  for (int64_t k = 0; k < r.numel(); ++k)
    TORCH_CHECK(plane_index[k] >= 0 && plane_index[k] < planes, "index ", plane_index[k],
                      " is out of bounds for dimension 0 with size ", planes);
  float* out = heat.data_ptr<float>();
  py::gil_scoped_release no_gil;
  nt::splat_gaussians_max(out, hc, wc, plane_index, x.data_ptr<int64_t>(), y.data_ptr<int64_t>(),
                          s.data_ptr<int64_t>(), r.numel());
}

struct DenseTargets {
  at::Tensor heatmap, center, ci, cj, subpixel, offsets, radius;

  py::dict to_dict() const {
    py::dict d;
    d["heatmap"] = heatmap;
    d["center"] = center;
    d["ci"] = ci;
    d["cj"] = cj;
    d["subpixel"] = subpixel;
    d["offsets"] = offsets;
    d["radius"] = radius;
    return d;
  }
};

struct GridArgs {
  int64_t batch_size, num_classes, hc, wc;
  double min_overlap;
  int64_t min_radius;
};

DenseTargets dense_targets(const at::Tensor& points, py::handle valid_h, py::handle labels_h,
                           py::handle batch_index_h, const GridArgs& g, double eps, bool windowed) {
  const at::Device device = points.device();
  const int64_t m = points.size(0);
  const at::Tensor pts = points.to(at::kFloat);
  const at::Tensor cells =
      at::tensor({static_cast<float>(static_cast<double>(g.wc)), static_cast<float>(static_cast<double>(g.hc))})
          .to(device);
  DenseTargets out;
  out.center = midpoints(pts, valid_h, py::cast(cells), eps);
  const at::Tensor u = out.center * cells;
  out.ci = u.select(1, 0).floor().to(at::kLong).clamp(0, g.wc - 1);
  out.cj = u.select(1, 1).floor().to(at::kLong).clamp(0, g.hc - 1);
  out.subpixel = (u - at::stack({out.ci, out.cj}, 1).to(at::kFloat)).clamp(0, 1);
  out.offsets = pts - out.center.unsqueeze(1);
  at::Tensor heat = at::zeros({g.batch_size * g.num_classes, g.hc * g.wc}, float_on(device));
  out.radius = at::zeros({m}, at::TensorOptions().dtype(at::kLong).device(device));
  if (m > 0) {
    const at::Tensor valid = tensor_of(valid_h, "bool").unsqueeze(-1);
    const double inf = std::numeric_limits<double>::infinity();
    const at::Tensor low = pts.masked_fill(~valid, inf).amin(1) * cells;
    const at::Tensor high = pts.masked_fill(~valid, -inf).amax(1) * cells;
    const at::Tensor size = (high - low).clamp_min(0);
    const at::Tensor r = radius_rule(size.select(1, 1), size.select(1, 0), g.min_overlap);
    out.radius = at::nan_to_num(r, 0.0).floor().to(at::kLong).clamp_min(g.min_radius);
    const at::Tensor labels = tensor_of(labels_h, "long").to(at::kLong);
    const at::Tensor rows =
        (tensor_of(batch_index_h, "long").to(at::kLong) * g.num_classes + (labels - 1)).reshape({m});
    if (windowed && heat.is_cpu())
      splat_windowed(heat, rows, out.ci, out.cj, out.radius, g.hc, g.wc);
    else
      splat_whole_tensor(heat, rows, out.ci, out.cj, out.radius, g.hc, g.wc);
  }
  out.heatmap = heat.view({g.batch_size, g.num_classes, g.hc, g.wc});
  return out;
}

at::Tensor focal_loss(const at::Tensor& logits, const at::Tensor& gt, double alpha, double beta,
                      std::optional<double> num_pos) {
  const at::Tensor pred = logits.to(at::kFloat).sigmoid().clamp(1e-4, 1.0 - 1e-4);
  const at::Tensor g = gt.to(at::kFloat);
  const at::Tensor pos = (g >= 1.0 - 1e-6).to(at::kFloat);
  const at::Tensor neg = 1.0 - pos;
  const at::Tensor pos_loss = pred.log() * (1.0 - pred).pow(alpha) * pos;
  const at::Tensor neg_loss = (1.0 - pred).log() * pred.pow(alpha) * (1.0 - g).clamp_min(0).pow(beta) * neg;
  const at::Tensor n =
      num_pos ? at::scalar_tensor(*num_pos, at::TensorOptions()
                                                .dtype(c10::typeMetaToScalarType(c10::get_default_dtype()))
                                                .device(pred.device()))
              : pos.sum();
  return -(pos_loss.sum() + neg_loss.sum()) / n.clamp_min(1.0);
}

// num_pos: a number or anything with a number conversion (a one-element
// tensor), but never text.
std::optional<double> num_pos_arg(py::handle h) {
  if (h.is_none()) return std::nullopt;
  if (PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || PyByteArray_Check(h.ptr()))
    nt::throw_kind_error("num_pos", "a number", h);
  return nt::host_float_value(h);
}

double eps_of(const py::dict& globals) { return nt::host_float_value(nt::module_global(globals, "EPS")); }

GridArgs grid_args(py::handle batch_size, py::handle num_classes, py::handle hc, py::handle wc,
                   py::handle min_overlap, py::handle min_radius) {
  GridArgs g;
  g.batch_size = nt::declared_int64(batch_size, "batch_size");
  g.num_classes = nt::declared_int64(num_classes, "num_classes");
  g.hc = nt::declared_int64(hc, "hc");
  g.wc = nt::declared_int64(wc, "wc");
  g.min_overlap = nt::declared_float(min_overlap, "min_overlap");
  g.min_radius = nt::declared_int64(min_radius, "min_radius");
  // The heatmap is allocated flat and the splat kernel indexes it by these
  // sizes, so a negative size or a cell count beyond int64 must stop here.
  int64_t cells = 1;
  for (int64_t size : {g.batch_size, g.num_classes, g.hc, g.wc}) {
    if (size < 0 || __builtin_mul_overflow(cells, size, &cells))
      throw py::value_error("build_dense_targets: no (B, K, hc, wc) heatmap of sizes (" +
                            std::to_string(g.batch_size) + ", " + std::to_string(g.num_classes) + ", " +
                            std::to_string(g.hc) + ", " + std::to_string(g.wc) + ")");
  }
  return g;
}

// ---- the loss object ------------------------------------------------------

void construct(py::object self, py::handle labelspace, py::handle cfg_loss, py::handle focal_alpha,
               py::handle focal_beta, py::handle min_overlap, py::handle min_radius, const py::dict& globals,
               const py::object& module_base) {
  if (!cfg_loss.is_none() && !nt::is_exact_dict(cfg_loss)) nt::throw_kind_error("cfg_loss", "a dict or None", cfg_loss);
  const double alpha = nt::declared_float(focal_alpha, "focal_alpha");
  const double beta = nt::declared_float(focal_beta, "focal_beta");
  const double overlap = nt::declared_float(min_overlap, "min_overlap");
  const py::int_ radius = nt::declared_int(min_radius, "min_radius");
  module_base.attr("__init__")(self);
  const py::dict cfg = cfg_loss.is_none() ? py::dict() : py::reinterpret_steal<py::dict>(PyDict_Copy(cfg_loss.ptr()));
  self.attr("num_classes") = nt::host_int(labelspace.attr("num_classes"));
  self.attr("p_max") = nt::host_int(labelspace.attr("p_max"));
  self.attr("focal_alpha") = alpha;
  self.attr("focal_beta") = beta;
  self.attr("min_overlap") = overlap;
  self.attr("min_radius") = radius;
  const py::object defaults = nt::module_global(globals, "DEFAULT_WEIGHTS");
  const py::object cfg_key = nt::module_global(globals, "_CFG_KEY");
  py::dict weights;
  for (py::handle item : defaults.attr("items")()) {
    std::vector<py::object> kv = nt::unpack_exact(item, 2);
    const py::object override_key = cfg_key[kv[0]];
    // A present override is used whatever it holds, None included.
    const py::object value = cfg.contains(override_key) ? py::object(cfg[override_key]) : kv[1];
    weights[kv[0]] = nt::host_float(value);
  }
  self.attr("weights") = weights;
}

// A target tensor must describe the outputs' images; checked before any
// indexing with it.
void require_batch(const at::Tensor& t, const char* key, int64_t batch) {
  if (t.dim() >= 1 && t.size(0) != batch)
    throw py::value_error("targets['" + std::string(key) + "'] has batch size " + std::to_string(t.size(0)) +
                          ", but the outputs have batch size " + std::to_string(batch));
}

at::Tensor output_tensor(const py::dict& outputs, const char* key) {
  return tensor_of(outputs[key], "float").to(at::kFloat);
}

py::dict forward(py::object self, py::handle outputs_h, py::handle targets_h, const py::dict& globals,
                 const py::object& reverse_padded_points, const py::object& masked_point_l1) {
  nt::require_exact_dict(outputs_h, "outputs");
  nt::require_exact_dict(targets_h, "targets");
  const py::dict outputs = py::reinterpret_borrow<py::dict>(outputs_h);
  const py::dict targets = py::reinterpret_borrow<py::dict>(targets_h);
  const at::Tensor logits = output_tensor(outputs, "center_logits");
  const at::Tensor off = output_tensor(outputs, "offsets");
  const at::Tensor sub = output_tensor(outputs, "subpixel");

  const py::object num_classes = self.attr("num_classes");
  if (logits.dim() != 4 || !py::int_(logits.size(1)).equal(num_classes))
    throw py::value_error("center_logits must be (B, " + py::str(num_classes).cast<std::string>() +
                          ", Hc, Wc), got " + nt::shape_text(logits.sizes().vec()));
  const int64_t batch = logits.size(0), k = logits.size(1), hc = logits.size(2), wc = logits.size(3);
  const int64_t p = off.size(1) / 2;
  const py::object p_max = self.attr("p_max");
  if (off.sizes() != at::IntArrayRef{batch, 2 * p, hc, wc} || py::int_(p) < p_max)
    throw py::value_error("offsets must be (B, 2 * P >= " + py::str(py::int_(2) * p_max).cast<std::string>() +
                          ", " + std::to_string(hc) + ", " + std::to_string(wc) + "), got " +
                          nt::shape_text(off.sizes().vec()));
  if (sub.sizes() != at::IntArrayRef{batch, 2, hc, wc})
    throw py::value_error("subpixel must be (B, 2, " + std::to_string(hc) + ", " + std::to_string(wc) +
                          "), got " + nt::shape_text(sub.sizes().vec()));
  const at::Device device = logits.device();

  at::Tensor mask;
  const char* mask_key = targets.contains("inst_mask") ? "inst_mask" : "labels";
  if (targets.contains("inst_mask"))
    mask = tensor_of(targets["inst_mask"], "to").to(device).to(at::kBool);
  else
    mask = tensor_of(targets["labels"], "to").to(device) > 0;
  require_batch(mask, mask_key, batch);
  const std::vector<at::Tensor> where = at::nonzero_numpy(mask);
  if (where.size() != 2) nt::unpack_exact(py::cast(where), 2);
  const at::Tensor& bidx = where[0];
  const at::Tensor& gidx = where[1];
  const int64_t m = bidx.size(0);

  const at::Tensor points_t = tensor_of(targets["points"], "to");
  const at::Tensor valid_t = tensor_of(targets["valid"], "to");
  const at::Tensor labels_t = tensor_of(targets["labels"], "to");
  require_batch(points_t, "points", batch);
  require_batch(valid_t, "valid", batch);
  require_batch(labels_t, "labels", batch);
  if (points_t.dim() >= 3 && points_t.size(2) > p)
    throw py::value_error("targets['points'] has " + std::to_string(points_t.size(2)) +
                          " vertex slots, more than the " + std::to_string(p) + " slots of the predicted offsets");
  at::Tensor pts = points_t.to(device).index({bidx, gidx}).to(at::kFloat);
  at::Tensor valid = valid_t.to(device).index({bidx, gidx}).to(at::kBool);
  const at::Tensor labels = labels_t.to(device).index({bidx, gidx}).to(at::kLong);
  if (m > 0 && ((labels < 1).any().item<bool>() || (labels > k).any().item<bool>()))
    throw py::value_error("targets['labels'] must be category ids in 1..K for real instances");

  const int64_t t = pts.size(1);
  if (t < p) {
    const int64_t pad = p - t;
    // The padded slots repeat the last stored slot and are never valid.
    if (m > 0)
      pts = at::cat({pts, pts.slice(1, t - 1, t).expand({m, pad, 2})}, 1);
    else
      pts = at::empty({0, p, 2}, float_on(device));
    valid = at::cat({valid, at::zeros({m, pad}, valid.options())}, 1);
  }

  GridArgs g{batch, k, hc, wc, nt::declared_float(self.attr("min_overlap"), "min_overlap"),
             nt::declared_int64(self.attr("min_radius"), "min_radius")};
  const DenseTargets dense =
      dense_targets(pts, py::cast(valid), py::cast(labels), py::cast(bidx), g, eps_of(globals), true);

  py::dict out;
  out["loss_center"] = focal_loss(logits, dense.heatmap, nt::declared_float(self.attr("focal_alpha"), "alpha"),
                                  nt::declared_float(self.attr("focal_beta"), "beta"), static_cast<double>(m));
  if (m > 0) {
    const at::Tensor pred_off = off.index({bidx, Slice(), dense.cj, dense.ci}).reshape({m, p, 2});
    const at::Tensor reversed = reverse_padded_points(pts, valid).cast<at::Tensor>();
    const at::Tensor gt_rev = reversed - dense.center.unsqueeze(1);
    const at::Tensor l1_fwd = masked_point_l1(pred_off, dense.offsets, valid, "reduction"_a = "none").cast<at::Tensor>();
    const at::Tensor l1_rev = masked_point_l1(pred_off, gt_rev, valid, "reduction"_a = "none").cast<at::Tensor>();
    out["loss_offsets"] = at::minimum(l1_fwd, l1_rev).sum() / valid.to(at::kFloat).sum().clamp_min(1.0);
    const at::Tensor pred_sub = sub.index({bidx, Slice(), dense.cj, dense.ci});
    out["loss_subpixel"] = (pred_sub - dense.subpixel).abs().sum() / static_cast<double>(m);
  } else {
    // Zeros that stay attached to the outputs' graph.
    out["loss_offsets"] = off.sum() * 0.0;
    out["loss_subpixel"] = sub.sum() * 0.0;
  }

  std::vector<at::Tensor> detached;
  for (const char* key : kComponents) detached.push_back(out[key].cast<at::Tensor>().detach());
  const at::Tensor finite = at::isfinite(at::stack(detached)).cpu();
  std::string bad;
  for (size_t i = 0; i < kComponents.size(); ++i)
    if (!finite[static_cast<int64_t>(i)].item<bool>()) bad += (bad.empty() ? "" : ", ") + std::string(kComponents[i]);
  if (!bad.empty()) throw py::value_error("non-finite loss component(s): " + bad);

  const py::object weights = self.attr("weights");
  py::object total = py::cast(at::zeros({}, float_on(device)));
  for (const char* key : kComponents) total = total + weights[py::str(key)] * out[key];
  out["loss_total"] = total;
  return out;
}

}  // namespace

PYBIND11_MODULE(centerfit, m) {
  m.doc() =
      "Training loss of the dense center-heatmap baseline detector: per real instance the center is the "
      "arc-length midpoint of its valid vertex prefix (lengths in heatmap cells); its class heatmap gets a "
      "Gaussian splat (CornerNet / CenterNet radius, min_overlap 0.7, at least min_radius cells, "
      "sigma = (2r + 1) / 6), max-merged with the others, scored by the penalty-reduced focal loss "
      "(alpha 2, beta 4) normalised by the number of instances. Vertex offsets (vertex minus center) are "
      "an L1 at the center cell over the valid slots, the better of both vertex orders per instance, "
      "normalised by the valid slot count; the subpixel term is an L1 on the center's position in its "
      "cell, normalised by the number of instances. forward returns loss_center, loss_offsets, "
      "loss_subpixel and the weighted loss_total; cfg_loss may override the weights through its keys "
      "center, offsets and subpixel only. All loss arithmetic is fp32; a non-finite component raises "
      "ValueError.";
  py::module_::import("torch");
  const py::object module_base = py::module_::import("torch.nn").attr("Module");
  nt::import_from("norvex_trakel.labelspace", "LabelSpace");
  const py::object reverse_padded_points = nt::import_from("norvex_trakel.losses.matcher", "reverse_padded_points");
  const py::object masked_point_l1 = nt::import_from("norvex_trakel.losses.vertexterms", "masked_point_l1");

  py::dict defaults, cfg_key;
  defaults["loss_center"] = 1.0;
  defaults["loss_offsets"] = 1.0;
  defaults["loss_subpixel"] = 0.1;
  cfg_key["loss_center"] = "center";
  cfg_key["loss_offsets"] = "offsets";
  cfg_key["loss_subpixel"] = "subpixel";
  m.attr("DEFAULT_WEIGHTS") = defaults;
  m.attr("_CFG_KEY") = cfg_key;
  m.attr("EPS") = 1e-6;
  const py::dict globals = m.attr("__dict__");

  m.def(
      "arclength_midpoints",
      [globals](py::handle points, py::handle valid, py::handle scale_xy) {
        return midpoints(three_dim_points(points), valid, scale_xy, eps_of(globals));
      },
      py::arg("points"), py::arg("valid"), py::arg("scale_xy") = py::none(),
      "(M, 2) fp32 arc-length midpoints of the valid vertices; lengths are measured with x and y "
      "scaled by scale_xy, the point is returned unscaled.");
  m.def(
      "gaussian_radius",
      [](py::handle height, py::handle width, py::handle min_overlap) {
        const double overlap = nt::declared_float(min_overlap, "min_overlap");
        return radius_rule(tensor_of(height, "float"), tensor_of(width, "float"), overlap);
      },
      py::arg("height"), py::arg("width"), py::arg("min_overlap") = 0.7,
      "CornerNet / CenterNet splat radius of boxes of the given height and width (fp32, unrounded).");
  auto build = [globals](bool windowed) {
    return [globals, windowed](py::handle points, py::handle valid, py::handle labels, py::handle batch_index,
                               py::handle batch_size, py::handle num_classes, py::handle hc, py::handle wc,
                               py::handle min_overlap, py::handle min_radius) {
      const GridArgs g = grid_args(batch_size, num_classes, hc, wc, min_overlap, min_radius);
      return dense_targets(three_dim_points(points), valid, labels, batch_index, g, eps_of(globals), windowed)
          .to_dict();
    };
  };
  const auto dense_args = std::make_tuple(py::arg("points"), py::arg("valid"), py::arg("labels"),
                                          py::arg("batch_index"), py::arg("batch_size"), py::arg("num_classes"),
                                          py::arg("hc"), py::arg("wc"));
  m.def("build_dense_targets", build(true), std::get<0>(dense_args), std::get<1>(dense_args),
        std::get<2>(dense_args), std::get<3>(dense_args), std::get<4>(dense_args), std::get<5>(dense_args),
        std::get<6>(dense_args), std::get<7>(dense_args), py::arg("min_overlap") = 0.7, py::arg("min_radius") = 1,
        "Dense center targets of the real instances: heatmap (B, K, hc, wc) with max-merged Gaussian "
        "splats, center, ci, cj, subpixel, offsets and radius.");
  // The whole-tensor formulation on every device, for comparison with the
  // windowed CPU splat.
  m.def("_build_dense_targets_whole", build(false), std::get<0>(dense_args), std::get<1>(dense_args),
        std::get<2>(dense_args), std::get<3>(dense_args), std::get<4>(dense_args), std::get<5>(dense_args),
        std::get<6>(dense_args), std::get<7>(dense_args), py::arg("min_overlap") = 0.7, py::arg("min_radius") = 1);
  m.def(
      "centernet_focal_loss",
      [](py::handle logits, py::handle gt, py::handle alpha, py::handle beta, py::handle num_pos) {
        const double a = nt::declared_float(alpha, "alpha"), b = nt::declared_float(beta, "beta");
        const std::optional<double> n = num_pos_arg(num_pos);
        return focal_loss(tensor_of(logits, "float"), tensor_of(gt, "float"), a, b, n);
      },
      py::arg("logits"), py::arg("gt"), py::arg("alpha") = 2.0, py::arg("beta") = 4.0, py::arg("num_pos") = py::none(),
      "Penalty-reduced pixel-wise focal loss of CenterNet on raw logits, divided by max(num_pos or the "
      "number of positive cells, 1).");

  py::dict ns;
  ns["__doc__"] = "``forward(outputs, targets) -> {'loss_center', 'loss_offsets', 'loss_subpixel', 'loss_total'}``.";
  py::object cls = nt::make_class(m, "CenterNetPolylineLoss", py::make_tuple(module_base), ns);
  nt::def_init(
      cls,
      [globals, module_base](py::object self, py::handle labelspace, py::handle cfg_loss, py::handle focal_alpha,
                             py::handle focal_beta, py::handle min_overlap, py::handle min_radius) {
        construct(self, labelspace, cfg_loss, focal_alpha, focal_beta, min_overlap, min_radius, globals,
                  module_base);
      },
      py::arg("labelspace"), py::arg("cfg_loss") = py::none(), py::arg("focal_alpha") = 2.0,
      py::arg("focal_beta") = 4.0, py::arg("min_overlap") = 0.7, py::arg("min_radius") = 1);
  nt::def_method(
      cls, "forward",
      [globals, reverse_padded_points, masked_point_l1](py::object self, py::handle outputs, py::handle targets) {
        return forward(self, outputs, targets, globals, reverse_padded_points, masked_point_l1);
      },
      py::arg("outputs"), py::arg("targets"));
  m.attr("CenterNetPolylineLoss") = cls;

  py::list all;
  for (const char* name : {"DEFAULT_WEIGHTS", "CenterNetPolylineLoss", "arclength_midpoints", "build_dense_targets",
                           "centernet_focal_loss", "gaussian_radius"})
    all.append(name);
  m.attr("__all__") = all;
}

// norvex_trakel.losses.centerfit: the training loss of the dense
// center-heatmap baseline detector. Per real instance the centre is the
// arc-length midpoint of its valid vertices (lengths in heatmap cells, so a
// non-square grid does not distort it); its class heatmap gets a Gaussian
// splat (CornerNet / CenterNet radius rule, sigma = (2r + 1) / 6), max-merged
// with the others; vertex offsets and the subpixel position are supervised at
// the centre cell only, the offsets in the better of the two vertex orders,
// since a polyline has no direction. All loss arithmetic is fp32.
#include <torch/extension.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/centre_focal.h"
#include "support/centre_geometry.h"
#include "support/gaussian_splat.h"
#include "support/huge_pages.h"
#include "support/py/fused_path.h"
#include "support/py/interrupt.h"
#include "support/py/loss_total.h"
#include "support/py/pyconv.h"
#include "support/py/settings_text.h"
#include "support/py/vector_level.h"
#include "support/py/signature.h"
#include "support/shape_text.h"

namespace py = pybind11;
using namespace pybind11::literals;
using torch::indexing::Slice;

namespace {

const std::array<const char*, 3> kComponents = {"loss_center", "loss_offsets", "loss_subpixel"};

// What the module binds at initialisation.
struct Names {
  py::object module_base;  // torch.nn.Module
  py::object reverse_padded_points;
  py::object masked_point_l1;
};
nt::ModuleState<Names> state;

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

// The same values, bit for bit, computed only inside each (2r + 1) x (2r + 1)
// window.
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
  // Windows are unbounded: Ctrl-C stops a huge grid or radius.
  nt::InterruptCheck interrupt;
  py::gil_scoped_release no_gil;
  nt::splat_gaussians_max(nt::tensor_vector_level(), out, hc, wc, plane_index, x.data_ptr<int64_t>(), y.data_ptr<int64_t>(),
                          s.data_ptr<int64_t>(), r.numel(), [&](int64_t cells) { interrupt.poll(cells); });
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

// The per-instance geometry by the CPU kernel, which takes plain fp32 slots
// and a matching bool mask of at least two slots per instance; the values are
// those of the tensor operations below.
bool geometry_kernel_applies(const at::Tensor& pts, py::handle valid_h) {
  if (!THPVariable_Check(valid_h.ptr())) return false;
  const at::Tensor valid = THPVariable_Unpack(valid_h.ptr());
  return pts.size(0) > 0 && pts.size(1) >= 2 && pts.size(2) == 2 && pts.scalar_type() == at::kFloat &&
         nt::plain_cpu(pts) && valid.scalar_type() == at::kBool && nt::plain_cpu(valid) &&
         valid.sizes() == at::IntArrayRef{pts.size(0), pts.size(1)};
}

void geometry_kernel(DenseTargets& out, const at::Tensor& pts, const at::Tensor& valid, const GridArgs& g,
                     double eps) {
  const int64_t m = pts.size(0), p = pts.size(1);
  const auto fp32 = at::TensorOptions().dtype(at::kFloat), int64 = at::TensorOptions().dtype(at::kLong);
  out.center = at::empty({m, 2}, fp32);
  out.ci = at::empty({m}, int64);
  out.cj = at::empty({m}, int64);
  out.subpixel = at::empty({m, 2}, fp32);
  out.offsets = at::empty({m, p, 2}, fp32);
  out.radius = at::empty({m}, int64);
  nt::centre_geometry(pts.data_ptr<float>(), valid.data_ptr<bool>(), m, p, g.hc, g.wc, eps, g.min_overlap,
                      g.min_radius,
                      {out.center.data_ptr<float>(), out.ci.data_ptr<int64_t>(), out.cj.data_ptr<int64_t>(),
                       out.subpixel.data_ptr<float>(), out.offsets.data_ptr<float>(), out.radius.data_ptr<int64_t>()});
}

// kernels: the CPU kernels where they apply (else, and on every other
// device, the tensor operations).
DenseTargets dense_targets(const at::Tensor& points, py::handle valid_h, py::handle labels_h,
                           py::handle batch_index_h, const GridArgs& g, double eps, bool kernels) {
  const at::Device device = points.device();
  const int64_t m = points.size(0);
  const at::Tensor pts = points.to(at::kFloat);
  DenseTargets out;
  const bool fused = kernels && geometry_kernel_applies(pts, valid_h);
  at::Tensor cells;
  if (fused) {
    geometry_kernel(out, pts, THPVariable_Unpack(valid_h.ptr()), g, eps);
  } else {
    cells = at::tensor({static_cast<float>(static_cast<double>(g.wc)), static_cast<float>(static_cast<double>(g.hc))})
                .to(device);
    out.center = midpoints(pts, valid_h, py::cast(cells), eps);
    const at::Tensor u = out.center * cells;
    out.ci = u.select(1, 0).floor().to(at::kLong).clamp(0, g.wc - 1);
    out.cj = u.select(1, 1).floor().to(at::kLong).clamp(0, g.hc - 1);
    out.subpixel = (u - at::stack({out.ci, out.cj}, 1).to(at::kFloat)).clamp(0, 1);
    out.offsets = pts - out.center.unsqueeze(1);
  }
  at::Tensor heat = at::zeros({g.batch_size * g.num_classes, g.hc * g.wc}, float_on(device));
  if (!fused) out.radius = at::zeros({m}, at::TensorOptions().dtype(at::kLong).device(device));
  if (m > 0) {
    if (!fused) {
      const at::Tensor valid = tensor_of(valid_h, "bool").unsqueeze(-1);
      const double inf = std::numeric_limits<double>::infinity();
      const at::Tensor low = pts.masked_fill(~valid, inf).amin(1) * cells;
      const at::Tensor high = pts.masked_fill(~valid, -inf).amax(1) * cells;
      const at::Tensor size = (high - low).clamp_min(0);
      const at::Tensor r = radius_rule(size.select(1, 1), size.select(1, 0), g.min_overlap);
      out.radius = at::nan_to_num(r, 0.0).floor().to(at::kLong).clamp_min(g.min_radius);
    }
    const at::Tensor labels = tensor_of(labels_h, "long").to(at::kLong);
    const at::Tensor rows =
        (tensor_of(batch_index_h, "long").to(at::kLong) * g.num_classes + (labels - 1)).reshape({m});
    if (kernels && heat.is_cpu())
      splat_windowed(heat, rows, out.ci, out.cj, out.radius, g.hc, g.wc);
    else
      splat_whole_tensor(heat, rows, out.ci, out.cj, out.radius, g.hc, g.wc);
  }
  out.heatmap = heat.view({g.batch_size, g.num_classes, g.hc, g.wc});
  return out;
}

// ---- the focal loss ------------------------------------------------------------

// Sums of the positive and the negative terms and the positive mask, as tensor
// operations on any device; x and g are fp32.
struct FocalTerms {
  at::Tensor pos_sum, neg_sum, positives;
};

FocalTerms focal_terms_tensor_ops(const at::Tensor& x, const at::Tensor& g, double alpha, double beta) {
  const at::Tensor pred = x.sigmoid().clamp(1e-4, 1.0 - 1e-4);
  const at::Tensor pos = (g >= 1.0 - 1e-6).to(at::kFloat);
  const at::Tensor neg = 1.0 - pos;
  const at::Tensor pos_loss = pred.log() * (1.0 - pred).pow(alpha) * pos;
  const at::Tensor neg_loss = (1.0 - pred).log() * pred.pow(alpha) * (1.0 - g).clamp_min(0).pow(beta) * neg;
  return {pos_loss.sum(), neg_loss.sum(), pos};
}

// Cells per block of the CPU kernel: a multiple of every vector step of the
// tensor library's elementwise loops (two vectors of 8 or 16 floats).
constexpr int64_t kFocalBlock = 16384;

// The tensor library runs an elementwise operation over n cells in one chunk
// per thread (its parallel_for split) and computes the last (chunk length mod
// vector step) cells of each chunk on its scalar path, whose transcendental
// functions round differently from the vector ones. Blocks are cut inside
// those chunks, and each knows where that scalar tail begins.
struct CellBlock {
  int64_t begin, end, vector_end;

  nt::FocalCells cells(const float* x, const float* g) const {
    return {x + begin, g + begin, end - begin, vector_end - begin};
  }
};

std::vector<CellBlock> elementwise_blocks(nt::VectorLevel level, int64_t n) {
  const int64_t grain = at::internal::GRAIN_SIZE;
  const int64_t threads = at::in_parallel_region() ? 1 : at::get_num_threads();
  int64_t chunk = n;
  if (n > grain && threads > 1) {
    const int64_t tasks = std::min(threads, (n + grain - 1) / grain);
    chunk = (n + tasks - 1) / tasks;
  }
  std::vector<CellBlock> blocks;
  for (int64_t c0 = 0; c0 < n; c0 += chunk) {
    const int64_t c1 = std::min(n, c0 + chunk);
    const int64_t vector_end = c0 + nt::scalar_loop_tail(level, sizeof(float), c1 - c0);
    for (int64_t b0 = c0; b0 < c1; b0 += kFocalBlock) {
      const int64_t b1 = std::min(c1, b0 + kFocalBlock);
      blocks.push_back({b0, b1, std::clamp(vector_end, b0, b1)});
    }
  }
  return blocks;
}

// The focal loss's two sums and its positive count on the CPU, without
// tensors of the heatmap's size: the backward recomputes the factors block
// by block and writes the gradient of every cell once. Under create_graph
// the backward goes through the tensor formula, so higher derivatives exist.
class FocalLossSums : public torch::autograd::Function<FocalLossSums> {
 public:
  static torch::autograd::variable_list forward(torch::autograd::AutogradContext* ctx, const at::Tensor& x,
                                                const at::Tensor& g, double alpha, double beta) {
    const nt::VectorLevel level = nt::tensor_vector_level();
    const float* xp = x.data_ptr<float>();
    const float* gp = g.data_ptr<float>();
    const std::vector<CellBlock> blocks = elementwise_blocks(level, x.numel());
    std::vector<double> pos(blocks.size(), 0.0), neg(blocks.size(), 0.0);
    std::vector<int64_t> count(blocks.size(), 0);
    {
      py::gil_scoped_release no_gil;
      at::parallel_for(0, static_cast<int64_t>(blocks.size()), 1, [&](int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i)
          nt::focal_sums(level, blocks[i].cells(xp, gp), alpha, beta, &pos[i], &neg[i], &count[i]);
      });
    }
    double pos_sum = 0.0, neg_sum = 0.0;
    int64_t positives = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      pos_sum += pos[i];
      neg_sum += neg[i];
      positives += count[i];
    }
    ctx->save_for_backward({x, g});
    ctx->saved_data["alpha"] = alpha;
    ctx->saved_data["beta"] = beta;
    const auto fp32 = at::TensorOptions().dtype(at::kFloat);
    at::Tensor positive_count = at::scalar_tensor(static_cast<double>(positives), fp32);
    ctx->mark_non_differentiable({positive_count});
    return {at::scalar_tensor(static_cast<float>(pos_sum), fp32), at::scalar_tensor(static_cast<float>(neg_sum), fp32),
            positive_count};
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    const torch::autograd::variable_list saved = ctx->get_saved_variables();
    const at::Tensor &x = saved[0], &g = saved[1];
    const double alpha = ctx->saved_data["alpha"].toDouble(), beta = ctx->saved_data["beta"].toDouble();
    if (at::GradMode::is_enabled()) {
      const FocalTerms terms = focal_terms_tensor_ops(x, g, alpha, beta);
      return {torch::autograd::grad({terms.pos_sum, terms.neg_sum}, {x}, {grads[0], grads[1]}, true, true)[0],
              at::Tensor(), at::Tensor(), at::Tensor()};
    }
    const float grad_pos = grads[0].item<float>(), grad_neg = grads[1].item<float>();
    const nt::VectorLevel level = nt::tensor_vector_level();
    const float* xp = x.data_ptr<float>();
    const float* gp = g.data_ptr<float>();
    at::Tensor grad = at::empty_like(x, at::MemoryFormat::Contiguous);
    float* out = grad.data_ptr<float>();
    const std::vector<CellBlock> blocks = elementwise_blocks(level, x.numel());
    at::parallel_for(0, static_cast<int64_t>(blocks.size()), 1, [&](int64_t first, int64_t last) {
      for (int64_t i = first; i < last; ++i)
        nt::focal_gradient(level, blocks[i].cells(xp, gp), alpha, beta, grad_pos, grad_neg, out + blocks[i].begin);
    });
    return {grad, at::Tensor(), at::Tensor(), at::Tensor()};
  }
};

// The CPU kernel takes plain fp32 tensors of one shape and a target without
// a gradient; everything else goes through the tensor formula.
bool focal_kernel_applies(const at::Tensor& x, const at::Tensor& g) {
  return nt::plain_cpu(x) && nt::plain_cpu(g) && x.numel() > 0 && x.sizes() == g.sizes() && !g.requires_grad();
}

at::Tensor focal_loss(const at::Tensor& logits, const at::Tensor& gt, double alpha, double beta,
                      std::optional<double> num_pos, bool tensor_ops) {
  const at::Tensor x = logits.to(at::kFloat), g = gt.to(at::kFloat);
  at::Tensor pos_sum, neg_sum, positives;
  if (!tensor_ops && focal_kernel_applies(x, g)) {
    const torch::autograd::variable_list sums = FocalLossSums::apply(x, g, alpha, beta);
    pos_sum = sums[0];
    neg_sum = sums[1];
    positives = sums[2];
  } else {
    FocalTerms terms = focal_terms_tensor_ops(x, g, alpha, beta);
    pos_sum = terms.pos_sum;
    neg_sum = terms.neg_sum;
    if (!num_pos) positives = terms.positives.sum();
  }
  const at::Tensor n =
      num_pos ? at::scalar_tensor(*num_pos, at::TensorOptions()
                                                .dtype(c10::typeMetaToScalarType(c10::get_default_dtype()))
                                                .device(x.device()))
              : positives;
  return -(pos_sum + neg_sum) / n.clamp_min(1.0);
}

// num_pos: a number or anything with a number conversion (a one-element
// tensor), but never text.
std::optional<double> num_pos_arg(py::handle h) {
  if (h.is_none()) return std::nullopt;
  if (PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || PyByteArray_Check(h.ptr()))
    nt::throw_kind_error("num_pos", "a number", h);
  return nt::host_float_value(h);
}

double eps() { return nt::host_float_value(state.global("EPS")); }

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

// CenterNetPolylineLoss.__init__.
void init_loss(py::object self, py::handle labelspace, py::handle cfg_loss, py::handle focal_alpha,
               py::handle focal_beta, py::handle min_overlap, py::handle min_radius) {
  if (!cfg_loss.is_none() && !nt::is_exact_dict(cfg_loss)) nt::throw_kind_error("cfg_loss", "a dict or None", cfg_loss);
  const double alpha = nt::declared_float(focal_alpha, "focal_alpha");
  const double beta = nt::declared_float(focal_beta, "focal_beta");
  const double overlap = nt::declared_float(min_overlap, "min_overlap");
  const py::int_ radius = nt::declared_int(min_radius, "min_radius");
  state->module_base.attr("__init__")(self);
  const py::dict cfg = cfg_loss.is_none() ? py::dict() : py::reinterpret_steal<py::dict>(PyDict_Copy(cfg_loss.ptr()));
  self.attr("num_classes") = nt::host_int(labelspace.attr("num_classes"));
  self.attr("p_max") = nt::host_int(labelspace.attr("p_max"));
  self.attr("focal_alpha") = alpha;
  self.attr("focal_beta") = beta;
  self.attr("min_overlap") = overlap;
  self.attr("min_radius") = radius;
  const py::object defaults = state.global("DEFAULT_WEIGHTS");
  const py::object cfg_key = state.global("_CFG_KEY");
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

// ---- values at the centre cells --------------------------------------------------

// Zeros for a gradient the size of a whole prediction. A fresh buffer of tens
// of MiB costs one page fault per 4 KiB when it is first written, more than
// the zeroing itself; huge pages, where the kernel offers them, take one per
// 2 MiB.
at::Tensor zeroed_gradient(at::IntArrayRef sizes, const at::TensorOptions& options) {
  if (!options.device().is_cpu()) return at::zeros(sizes, options);
  at::Tensor buffer = at::empty(sizes, options);
  nt::advise_huge_pages(buffer.data_ptr(), buffer.nbytes());
  return buffer.zero_();
}

c10::List<c10::optional<at::Tensor>> centre_cell_index(const at::Tensor& bidx, const at::Tensor& cj,
                                                       const at::Tensor& ci) {
  return c10::List<c10::optional<at::Tensor>>({bidx, c10::nullopt, cj, ci});
}

// pred[bidx, :, cj, ci] of a (B, C, H, W) prediction, as fp32 (M, C). Its
// gradient is that of the cast and the indexing (zeros with the M rows added
// in fp32, in row order, then cast to pred's type), but without the second
// full-size zero fill and copy that the channel slice of the index
// expression costs, and, for a CPU prediction of another floating type,
// without a full-size fp32 copy: the rows that share a cell are added in a
// compact buffer first.
class CentreCellValues : public torch::autograd::Function<CentreCellValues> {
 public:
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& pred, const at::Tensor& bidx,
                            const at::Tensor& cj, const at::Tensor& ci) {
    ctx->save_for_backward({bidx, cj, ci});
    ctx->saved_data["sizes"] = pred.sizes().vec();
    ctx->saved_data["dtype"] = pred.scalar_type();
    ctx->saved_data["device"] = pred.device();
    return at::index(pred, centre_cell_index(bidx, cj, ci)).to(at::kFloat);
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    const torch::autograd::variable_list saved = ctx->get_saved_variables();
    const at::ScalarType dtype = ctx->saved_data["dtype"].toScalarType();
    const std::vector<int64_t> sizes = ctx->saved_data["sizes"].toIntVector();
    const auto options = at::TensorOptions().dtype(dtype).device(ctx->saved_data["device"].toDevice());
    at::Tensor grad = zeroed_gradient(sizes, options);
    if (dtype == at::kFloat) {
      grad.index_put_(centre_cell_index(saved[0], saved[1], saved[2]), grads[0], true);
    } else {
      const int64_t h = sizes[2], w = sizes[3];
      const at::Tensor cells = (saved[0] * h + saved[1]) * w + saved[2];
      const auto unique = at::_unique2(cells, /*sorted=*/true, /*return_inverse=*/true);
      const at::Tensor& cell = std::get<0>(unique);
      at::Tensor sums = at::zeros({cell.size(0), grads[0].size(1)}, grads[0].options());
      sums.index_put_({std::get<1>(unique)}, grads[0], true);
      grad.index_put_(centre_cell_index(at::floor_divide(cell, h * w), at::remainder(at::floor_divide(cell, w), h),
                                        at::remainder(cell, w)),
                      sums.to(dtype));
    }
    return {grad, at::Tensor(), at::Tensor(), at::Tensor()};
  }
};

// Outputs of a floating type other than fp32 are cast where they are used
// (see read_outputs).
at::Tensor centre_cells(const at::Tensor& pred, const at::Tensor& bidx, const at::Tensor& cj, const at::Tensor& ci,
                        bool tensor_ops) {
  if (tensor_ops) return pred.to(at::kFloat).index({bidx, Slice(), cj, ci});
  return CentreCellValues::apply(pred.is_cpu() ? pred : pred.to(at::kFloat), bidx, cj, ci);
}

// sum(pred) * 0.0: a zero that stays attached to the graph of pred, NaN when
// pred holds a non-finite value (or its sum overflows). Its gradient is the
// product's own, grad * 0.0 in every cell, but written straight into a fresh
// buffer rather than broadcast from one value and then copied cell by cell
// into the gradient that autograd keeps.
class ZeroTimesSum : public torch::autograd::Function<ZeroTimesSum> {
 public:
  static at::Tensor forward(torch::autograd::AutogradContext* ctx, const at::Tensor& pred) {
    ctx->saved_data["sizes"] = pred.sizes().vec();
    ctx->saved_data["dtype"] = pred.scalar_type();
    return pred.sum() * 0.0;
  }

  static torch::autograd::variable_list backward(torch::autograd::AutogradContext* ctx,
                                                 torch::autograd::variable_list grads) {
    const std::vector<int64_t> sizes = ctx->saved_data["sizes"].toIntVector();
    const at::Tensor cell = grads[0] * 0.0;
    if (at::GradMode::is_enabled()) return {cell.expand(sizes)};
    const auto options = at::TensorOptions().dtype(ctx->saved_data["dtype"].toScalarType());
    const double value = cell.item<double>();
    if (value == 0.0 && !std::signbit(value)) return {zeroed_gradient(sizes, options)};
    return {at::empty(sizes, options).fill_(cell)};
  }
};

at::Tensor zero_times_sum(const at::Tensor& pred, bool tensor_ops) {
  if (tensor_ops || !nt::plain_cpu(pred)) return pred.sum() * 0.0;
  return ZeroTimesSum::apply(pred);
}

// ---- the loss forward -----------------------------------------------------------

struct CentreOutputs {
  at::Tensor logits, offsets, subpixel;
  int64_t batch, classes, hc, wc, slots;
};

at::Tensor output_tensor(const py::dict& outputs, const char* key) {
  return tensor_of(outputs[key], "float").to(at::kFloat);
}

// The loss reads offsets and subpixel at M cells only: of another floating
// type they stay as they are until then, so that no fp32 copy of the whole
// prediction is made (their cast is exact and silent). Any other type is
// cast on reading, where its cast may warn.
at::Tensor cell_output_tensor(const py::dict& outputs, const char* key) {
  at::Tensor t = tensor_of(outputs[key], "float");
  const at::ScalarType type = t.scalar_type();
  return type == at::kHalf || type == at::kBFloat16 || type == at::kDouble ? t : t.to(at::kFloat);
}

// The three outputs, checked against each other and the object: the logits
// as fp32, offsets and subpixel of a floating type (see cell_output_tensor).
CentreOutputs read_outputs(py::handle self, const py::dict& outputs) {
  CentreOutputs o;
  o.logits = output_tensor(outputs, "center_logits");
  o.offsets = cell_output_tensor(outputs, "offsets");
  o.subpixel = cell_output_tensor(outputs, "subpixel");
  const py::object num_classes = self.attr("num_classes");
  if (o.logits.dim() != 4 || !py::int_(o.logits.size(1)).equal(num_classes))
    throw py::value_error("center_logits must be (B, " + py::str(num_classes).cast<std::string>() +
                          ", Hc, Wc), got " + nt::shape_text(o.logits.sizes().vec()));
  o.batch = o.logits.size(0);
  o.classes = o.logits.size(1);
  o.hc = o.logits.size(2);
  o.wc = o.logits.size(3);
  o.slots = o.offsets.size(1) / 2;
  const py::object p_max = self.attr("p_max");
  if (o.offsets.sizes() != at::IntArrayRef{o.batch, 2 * o.slots, o.hc, o.wc} || py::int_(o.slots) < p_max)
    throw py::value_error("offsets must be (B, 2 * P >= " + py::str(py::int_(2) * p_max).cast<std::string>() + ", " +
                          std::to_string(o.hc) + ", " + std::to_string(o.wc) + "), got " +
                          nt::shape_text(o.offsets.sizes().vec()));
  if (o.subpixel.sizes() != at::IntArrayRef{o.batch, 2, o.hc, o.wc})
    throw py::value_error("subpixel must be (B, 2, " + std::to_string(o.hc) + ", " + std::to_string(o.wc) +
                          "), got " + nt::shape_text(o.subpixel.sizes().vec()));
  return o;
}

// A target tensor must describe the outputs' images; checked before any
// indexing with it.
void require_batch(const at::Tensor& t, const char* key, int64_t batch) {
  if (t.dim() >= 1 && t.size(0) != batch)
    throw py::value_error("targets['" + std::string(key) + "'] has batch size " + std::to_string(t.size(0)) +
                          ", but the outputs have batch size " + std::to_string(batch));
}

struct RealInstances {
  at::Tensor bidx, gidx, pts, valid, labels;
  int64_t m;
};

// The real instances of the batch, gathered in row-major order of the mask,
// their labels tested, their vertex slots padded to `slots`.
RealInstances gather_instances(const py::dict& targets, const CentreOutputs& o) {
  const at::Device device = o.logits.device();
  at::Tensor mask;
  const char* mask_key = targets.contains("inst_mask") ? "inst_mask" : "labels";
  if (targets.contains("inst_mask"))
    mask = tensor_of(targets["inst_mask"], "to").to(device).to(at::kBool);
  else
    mask = tensor_of(targets["labels"], "to").to(device) > 0;
  require_batch(mask, mask_key, o.batch);
  const std::vector<at::Tensor> where = at::nonzero_numpy(mask);
  if (where.size() != 2) nt::unpack_exact(py::cast(where), 2);
  RealInstances inst{where[0], where[1], {}, {}, {}, where[0].size(0)};

  const at::Tensor points_t = tensor_of(targets["points"], "to");
  const at::Tensor valid_t = tensor_of(targets["valid"], "to");
  const at::Tensor labels_t = tensor_of(targets["labels"], "to");
  require_batch(points_t, "points", o.batch);
  require_batch(valid_t, "valid", o.batch);
  require_batch(labels_t, "labels", o.batch);
  if (points_t.dim() >= 3 && points_t.size(2) > o.slots)
    throw py::value_error("targets['points'] has " + std::to_string(points_t.size(2)) +
                          " vertex slots, more than the " + std::to_string(o.slots) +
                          " slots of the predicted offsets");
  inst.pts = points_t.to(device).index({inst.bidx, inst.gidx}).to(at::kFloat);
  inst.valid = valid_t.to(device).index({inst.bidx, inst.gidx}).to(at::kBool);
  inst.labels = labels_t.to(device).index({inst.bidx, inst.gidx}).to(at::kLong);
  if (inst.m > 0 && ((inst.labels < 1).any().item<bool>() || (inst.labels > o.classes).any().item<bool>()))
    throw py::value_error("targets['labels'] must be category ids in 1..K for real instances");

  const int64_t t = inst.pts.size(1);
  if (t < o.slots) {
    const int64_t pad = o.slots - t;
    // The padded slots repeat the last stored slot and are never valid.
    if (inst.m > 0)
      inst.pts = at::cat({inst.pts, inst.pts.slice(1, t - 1, t).expand({inst.m, pad, 2})}, 1);
    else
      inst.pts = at::empty({0, o.slots, 2}, float_on(device));
    inst.valid = at::cat({inst.valid, at::zeros({inst.m, pad}, inst.valid.options())}, 1);
  }
  return inst;
}

// loss_offsets and loss_subpixel, read at the instances' centre cells.
void centre_cell_terms(py::dict& out, const CentreOutputs& o, const RealInstances& inst, const DenseTargets& dense,
                       bool tensor_ops) {
  const py::object& masked_point_l1 = state->masked_point_l1;
  const int64_t m = inst.m;
  if (m == 0) {
    out["loss_offsets"] = zero_times_sum(o.offsets.to(at::kFloat), tensor_ops);
    out["loss_subpixel"] = zero_times_sum(o.subpixel.to(at::kFloat), tensor_ops);
    return;
  }
  const at::Tensor pred_off = centre_cells(o.offsets, inst.bidx, dense.cj, dense.ci, tensor_ops).reshape({m, o.slots, 2});
  const at::Tensor reversed = state->reverse_padded_points(inst.pts, inst.valid).cast<at::Tensor>();
  const at::Tensor gt_rev = reversed - dense.center.unsqueeze(1);
  const at::Tensor l1_fwd =
      masked_point_l1(pred_off, dense.offsets, inst.valid, "reduction"_a = "none").cast<at::Tensor>();
  const at::Tensor l1_rev = masked_point_l1(pred_off, gt_rev, inst.valid, "reduction"_a = "none").cast<at::Tensor>();
  out["loss_offsets"] = at::minimum(l1_fwd, l1_rev).sum() / inst.valid.to(at::kFloat).sum().clamp_min(1.0);
  const at::Tensor pred_sub = centre_cells(o.subpixel, inst.bidx, dense.cj, dense.ci, tensor_ops);
  out["loss_subpixel"] = (pred_sub - dense.subpixel).abs().sum() / static_cast<double>(m);
}

// The components are tested for finiteness, then weighted and summed. The
// weights are read from the object's dictionary as they stand: should the host
// have put there something other than a float, the sum is formed by the
// host's own arithmetic, weight by weight, with its errors.
py::object weighted_total(py::handle self, const py::dict& out, const at::Device& device) {
  std::vector<at::Tensor> components;
  for (const char* key : kComponents) components.push_back(out[key].cast<at::Tensor>());
  nt::require_finite(components, [](size_t i) { return std::string(kComponents[i]); });
  const py::object weights = self.attr("weights");
  std::vector<double> numbers;
  py::object weight;
  for (const char* key : kComponents) {
    weight = weights[py::str(key)];
    if (!PyFloat_CheckExact(weight.ptr())) break;
    numbers.push_back(PyFloat_AS_DOUBLE(weight.ptr()));
  }
  if (numbers.size() == components.size()) return py::cast(nt::weighted_total(components, numbers, device));
  py::object total = py::cast(at::zeros({}, float_on(device)));
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > numbers.size()) weight = weights[py::str(kComponents[i])];
    const py::object w = i < numbers.size() ? py::object(py::float_(numbers[i])) : weight;
    total = total + w * out[kComponents[i]];
  }
  return total;
}

// CenterNetPolylineLoss.forward, with the CPU kernels or (tensor_ops) the
// tensor operations that every other device runs.
py::dict loss_forward(py::handle self, py::handle outputs_h, py::handle targets_h, bool tensor_ops) {
  nt::require_exact_dict(outputs_h, "outputs");
  nt::require_exact_dict(targets_h, "targets");
  const CentreOutputs o = read_outputs(self, py::reinterpret_borrow<py::dict>(outputs_h));
  const RealInstances inst = gather_instances(py::reinterpret_borrow<py::dict>(targets_h), o);
  const GridArgs g{o.batch, o.classes, o.hc, o.wc, nt::declared_float(self.attr("min_overlap"), "min_overlap"),
                   nt::declared_int64(self.attr("min_radius"), "min_radius")};
  const DenseTargets dense =
      dense_targets(inst.pts, py::cast(inst.valid), py::cast(inst.labels), py::cast(inst.bidx), g, eps(), true);

  py::dict out;
  out["loss_center"] = focal_loss(o.logits, dense.heatmap, nt::declared_float(self.attr("focal_alpha"), "alpha"),
                                  nt::declared_float(self.attr("focal_beta"), "beta"), static_cast<double>(inst.m),
                                  tensor_ops);
  centre_cell_terms(out, o, inst, dense, tensor_ops);
  out["loss_total"] = weighted_total(self, out, o.logits.device());
  return out;
}

// ---- the module's callables -------------------------------------------------------

at::Tensor arclength_midpoints(py::handle points, py::handle valid, py::handle scale_xy) {
  return midpoints(three_dim_points(points), valid, scale_xy, eps());
}

at::Tensor gaussian_radius(py::handle height, py::handle width, py::handle min_overlap) {
  const double overlap = nt::declared_float(min_overlap, "min_overlap");
  return radius_rule(tensor_of(height, "float"), tensor_of(width, "float"), overlap);
}

py::dict dense_targets_dict(py::handle points, py::handle valid, py::handle labels, py::handle batch_index,
                            py::handle batch_size, py::handle num_classes, py::handle hc, py::handle wc,
                            py::handle min_overlap, py::handle min_radius, bool kernels) {
  const GridArgs g = grid_args(batch_size, num_classes, hc, wc, min_overlap, min_radius);
  return dense_targets(three_dim_points(points), valid, labels, batch_index, g, eps(), kernels).to_dict();
}

py::dict build_dense_targets(py::handle points, py::handle valid, py::handle labels, py::handle batch_index,
                             py::handle batch_size, py::handle num_classes, py::handle hc, py::handle wc,
                             py::handle min_overlap, py::handle min_radius) {
  return dense_targets_dict(points, valid, labels, batch_index, batch_size, num_classes, hc, wc, min_overlap,
                            min_radius, true);
}

// The whole-tensor formulation on every device, for comparison with the CPU
// kernels (the instances' geometry and the windowed splat).
py::dict build_dense_targets_whole(py::handle points, py::handle valid, py::handle labels, py::handle batch_index,
                                   py::handle batch_size, py::handle num_classes, py::handle hc, py::handle wc,
                                   py::handle min_overlap, py::handle min_radius) {
  return dense_targets_dict(points, valid, labels, batch_index, batch_size, num_classes, hc, wc, min_overlap,
                            min_radius, false);
}

// centernet_focal_loss with the CPU kernel or (tensor_ops) the tensor formula.
at::Tensor focal_loss_paths(py::handle logits, py::handle gt, py::handle alpha, py::handle beta, py::handle num_pos,
                            bool tensor_ops) {
  const double a = nt::declared_float(alpha, "alpha"), b = nt::declared_float(beta, "beta");
  const std::optional<double> n = num_pos_arg(num_pos);
  return focal_loss(tensor_of(logits, "float"), tensor_of(gt, "float"), a, b, n, tensor_ops);
}

at::Tensor centernet_focal_loss(py::handle logits, py::handle gt, py::handle alpha, py::handle beta,
                                py::handle num_pos) {
  return focal_loss_paths(logits, gt, alpha, beta, num_pos, false);
}

py::dict forward(py::object self, py::handle outputs, py::handle targets) {
  return loss_forward(self, outputs, targets, false);
}

// ---- initialisation ----------------------------------------------------------------

void bind_constants(py::module_& m) {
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
}

template <typename Func>
void def_dense_targets(py::module_& m, const char* name, Func&& f, const char* doc) {
  nt::bind_function(m, name, std::forward<Func>(f), nt::arg("points", "Tensor"), nt::arg("valid", "Tensor"),
                    nt::arg("labels", "Tensor"), nt::arg("batch_index", "Tensor"), nt::arg("batch_size", "int"),
                    nt::arg("num_classes", "int"), nt::arg("hc", "int"), nt::arg("wc", "int"),
                    nt::arg("min_overlap", "float") = 0.7, nt::arg("min_radius", "int") = 1,
                    nt::returns("dict[str, Tensor]"), doc);
}

void bind_functions(py::module_& m) {
  nt::bind_function(m, "arclength_midpoints", &arclength_midpoints, nt::arg("points", "Tensor"),
                    nt::arg("valid", "Tensor"), nt::arg("scale_xy", "Tensor | None") = py::none(),
                    nt::returns("Tensor"),
                    "(M, 2) fp32 arc-length midpoints of the valid vertices; lengths are measured with x and y "
                    "scaled by scale_xy, the point is returned unscaled.");
  nt::bind_function(m, "gaussian_radius", &gaussian_radius, nt::arg("height", "Tensor"), nt::arg("width", "Tensor"),
                    nt::arg("min_overlap", "float") = 0.7, nt::returns("Tensor"),
                    "CornerNet / CenterNet splat radius of boxes of the given height and width (fp32, unrounded).");
  def_dense_targets(m, "build_dense_targets", &build_dense_targets,
                    "Dense center targets of the real instances: heatmap (B, K, hc, wc) with max-merged Gaussian "
                    "splats, center, ci, cj, subpixel, offsets and radius.");
  def_dense_targets(m, "_build_dense_targets_whole", &build_dense_targets_whole, "");
  nt::bind_function(m, "centernet_focal_loss", &centernet_focal_loss, nt::arg("logits", "Tensor"),
                    nt::arg("gt", "Tensor"), nt::arg("alpha", "float") = 2.0, nt::arg("beta", "float") = 4.0,
                    nt::arg("num_pos", "float | None") = py::none(), nt::returns("Tensor"),
                    "Penalty-reduced pixel-wise focal loss of CenterNet on raw logits, divided by max(num_pos or the "
                    "number of positive cells, 1).");
  // The CPU kernels' tensor-operation counterparts, which every other device
  // runs, for comparison.
  nt::bind_function(
      m, "_centernet_focal_loss",
      [](py::handle logits, py::handle gt, py::handle alpha, py::handle beta, py::handle num_pos,
         py::handle tensor_ops) { return focal_loss_paths(logits, gt, alpha, beta, num_pos, nt::truth(tensor_ops)); },
      nt::arg("logits", "Tensor"), nt::arg("gt", "Tensor"), nt::arg("alpha", "float") = 2.0,
      nt::arg("beta", "float") = 4.0, nt::arg("num_pos", "float | None") = py::none(), nt::kw_only,
      nt::arg("tensor_ops", "bool") = false, nt::returns("Tensor"));
  nt::bind_function(
      m, "_forward",
      [](py::handle loss, py::handle outputs, py::handle targets, py::handle tensor_ops) {
        return loss_forward(loss, outputs, targets, nt::truth(tensor_ops));
      },
      nt::arg("loss", "CenterNetPolylineLoss"), nt::arg("outputs", "dict[str, Tensor]"),
      nt::arg("targets", "dict[str, Tensor]"), nt::kw_only, nt::arg("tensor_ops", "bool") = false,
      nt::returns("dict[str, Tensor]"));
}

std::string extra_repr(py::handle self) {
  return nt::settings_text(
      self, {"num_classes", "p_max", "focal_alpha", "focal_beta", "min_overlap", "min_radius", "weights"});
}

void bind_loss_class(py::module_& m) {
  py::dict ns;
  ns["__doc__"] = "``forward(outputs, targets) -> {'loss_center', 'loss_offsets', 'loss_subpixel', 'loss_total'}``.";
  py::object cls = nt::make_class(m, "CenterNetPolylineLoss", py::make_tuple(state->module_base), ns);
  nt::bind_init(cls, &init_loss, nt::arg("labelspace", "LabelSpace"),
                nt::arg("cfg_loss", "dict[str, Any] | None") = py::none(), nt::arg("focal_alpha", "float") = 2.0,
                nt::arg("focal_beta", "float") = 4.0, nt::arg("min_overlap", "float") = 0.7,
                nt::arg("min_radius", "int") = 1, nt::returns("None"));
  nt::bind_method(cls, "forward", &forward, nt::arg("outputs", "dict[str, Tensor]"),
                  nt::arg("targets", "dict[str, Tensor]"), nt::returns("dict[str, Tensor]"));
  nt::bind_method(cls, "extra_repr", &extra_repr, nt::returns("str"), "The loss's settings, shown in its repr.");
  m.attr("CenterNetPolylineLoss") = cls;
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
  Names& names = state.init(m);
  py::module_::import("torch");
  names.module_base = py::module_::import("torch.nn").attr("Module");
  // Bound only as the declared kind of the constructor's labelspace.
  nt::import_from("norvex_trakel.labelspace", "LabelSpace");
  names.reverse_padded_points = nt::import_from("norvex_trakel.losses.matcher", "reverse_padded_points");
  names.masked_point_l1 = nt::import_from("norvex_trakel.losses.vertexterms", "masked_point_l1");
  bind_constants(m);
  bind_functions(m);
  bind_loss_class(m);
  py::list all;
  for (const char* name : {"DEFAULT_WEIGHTS", "CenterNetPolylineLoss", "arclength_midpoints", "build_dense_targets",
                           "centernet_focal_loss", "gaussian_radius"})
    all.append(name);
  m.attr("__all__") = all;
}

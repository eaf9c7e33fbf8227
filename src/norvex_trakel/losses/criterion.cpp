// norvex_trakel.losses.criterion: TrakelCriterion, the set-prediction training
// loss of the transformer line detector. Every decoder layer is matched on its
// own (auxiliary layers one-to-many), scored with sigmoid focal classification
// and the vertex terms in the matched orientation; the line heatmap and the
// denoising branch add their terms; the components are tested for finiteness
// and summed with the criterion's weight table.
//
// The names this module takes from other modules are bound into its namespace
// at initialisation and looked up there at each use, as a Python module's
// globals are. The per-image and per-layer loops run here; the gathers of one
// layer are done once over the whole batch, so the number of tensor operations
// does not grow with the batch size. When the tensors are on the CPU, the
// indices, counts and class targets of a layer are built on the CPU straight
// from the matcher's and the targets' data, so that a layer costs a few tensor
// operations; elsewhere (and for inputs outside the usual contract, whose
// errors the tensor operations report) they are built by tensor operations on
// the device.
#include <torch/extension.h>

#include <ATen/record_function.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/py/fused_path.h"
#include "support/py/interrupt.h"
#include "support/py/loss_total.h"
#include "support/py/pyconv.h"
#include "support/py/settings_text.h"
#include "support/py/signature.h"
#include "support/py/tensor_arg.h"
#include "support/shape_text.h"

namespace py = pybind11;

namespace {

using torch::autograd::variable_list;

// What the module makes at initialisation; the names it binds from other
// modules are read from its namespace at each use (global), as a Python
// module's globals are.
struct Names {
  py::object criterion_class;
  // The package's matcher class and its __call__, the criterion's own
  // _matched_losses and _tile_targets as the module made them, and the
  // matcher's loop over several calls at once.
  py::object matcher_class, matcher_call, matched_losses, tile_targets, match_calls;
  // The criterion class's attribute access, as the module made it.
  py::object getattribute, getattr;
  // The vertex-term functions bound below, and their one-pass form.
  std::vector<py::object> vertex_terms;
  py::object point_terms;
};
nt::ModuleState<Names> state;

py::object global(const char* name) { return state.global(name); }

// A key of an exact dict, None when absent (absent and None mean the same).
py::object optional_item(py::handle dict, const char* key) {
  PyObject* v = PyDict_GetItemString(dict.ptr(), key);
  return v ? py::reinterpret_borrow<py::object>(v) : py::none();
}

bool has_item(py::handle dict, const char* key) {
  return PyDict_GetItemString(dict.ptr(), key) != nullptr;
}

// Item access with the container's own failure (KeyError carrying the key).
at::Tensor tensor_item(py::handle mapping, const char* key) {
  return nt::tensor_arg(py::object(mapping[key]), key);
}

py::object wrap(const at::Tensor& t) { return py::cast(t); }

// Even a conversion that changes nothing costs an operator call, and a layer
// makes dozens of them: only real conversions are made.
at::Tensor converted(const at::Tensor& t, at::ScalarType dtype) {
  return t.scalar_type() == dtype ? t : t.to(dtype);
}

at::Tensor converted(const at::Tensor& t, const at::Device& device, at::ScalarType dtype) {
  return t.device() == device && t.scalar_type() == dtype ? t : t.to(device, dtype);
}

// A target tensor on the device of the scores. Targets are ground truth: no
// gradient may flow into them.
at::Tensor target_on(py::handle targets, const char* key, const at::Device& device) {
  at::Tensor t = tensor_item(targets, key);
  if (t.requires_grad()) t = t.detach();
  return t.device() == device ? t : t.to(device);
}

// Rows (images bi, slots gi) of a target tensor, as dtype.
at::Tensor target_rows(py::handle targets, const char* key, const at::Device& device, const at::Tensor& bi,
                       const at::Tensor& gi, at::ScalarType dtype) {
  return converted(target_on(targets, key, device).index({bi, gi}), dtype);
}

std::vector<int64_t> sizes_of(py::handle t) {
  if (THPVariable_Check(t.ptr())) {
    auto s = THPVariable_Unpack(t.ptr()).sizes();
    return {s.begin(), s.end()};
  }
  std::vector<int64_t> sizes;
  for (py::handle s : t.attr("shape")) sizes.push_back(s.cast<int64_t>());
  return sizes;
}

// The result of a method as an exact dict (another mapping is copied by dict()).
py::dict as_dict(py::object r) {
  if (nt::is_exact_dict(r)) return py::reinterpret_borrow<py::dict>(r);
  return py::dict(r);
}

py::object add_objects(py::handle a, py::handle b) { return nt::owned(PyNumber_Add(a.ptr(), b.ptr())); }

py::object multiply_objects(py::handle a, py::handle b) { return nt::owned(PyNumber_Multiply(a.ptr(), b.ptr())); }

void require_dict_or_none(py::handle h, const char* what) {
  if (!h.is_none() && !nt::is_exact_dict(h)) nt::throw_kind_error(what, "a dict or None", h);
}

// A layer's logits and vertex slots as fp32 tensors, logits read first.
std::pair<at::Tensor, at::Tensor> layer_tensors(py::handle layer) {
  at::Tensor logits = converted(tensor_item(layer, "pred_logits"), at::kFloat);
  at::Tensor points = converted(tensor_item(layer, "pred_points"), at::kFloat);
  return {logits, points};
}

// The empty loss term: a zero attached to the graph of t.
py::object zero_of(const at::Tensor& t) { return wrap(t.sum() * 0.0); }

at::Tensor cat_rows(const std::vector<at::Tensor>& parts) {
  return parts.size() == 1 ? parts.front() : at::cat(parts);
}

// The three vertex terms of the pairs under keys, or, without pairs, one
// attached zero under all three.
void store_point_terms(py::dict& result, std::initializer_list<const char*> keys, py::object self,
                       int64_t pairs, const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid,
                       const at::Tensor& points) {
  std::vector<py::object> terms =
      pairs > 0 ? nt::unpack_exact(self.attr("_point_terms")(pred, gt, valid), 3)
                : std::vector<py::object>(3, zero_of(points));
  size_t i = 0;
  for (const char* key : keys) result[key] = terms[i++];
}

py::str layer_suffix(int64_t i) { return py::str("_l" + std::to_string(i)); }

// ---- CPU-side index work ---------------------------------------------------

// The module's private switch _cpu_indexing (true): false makes every layer
// take the tensor-operation path, for tests of that path on the CPU.
bool cpu_indexing() { return nt::truth(global("_cpu_indexing")); }

// The plain CPU tensor under key of an exact dict (read by the C++ kernels
// alone), of the given type if one is given; undefined otherwise.
at::Tensor plain_item(py::handle dict, const char* key, c10::optional<at::ScalarType> dtype = c10::nullopt) {
  PyObject* v = nt::is_exact_dict(dict) ? PyDict_GetItemString(dict.ptr(), key) : nullptr;
  if (!v || !THPVariable_Check(v)) return {};
  at::Tensor t = THPVariable_Unpack(v);
  return nt::plain_cpu(t) && (!dtype || t.scalar_type() == *dtype) ? t : at::Tensor();
}

// The tensor under key of an exact dict, looked at without raising: undefined
// when the key is absent or holds no tensor, or the tensor is not a plain CPU
// tensor with lead sizes (B, R) (any R when negative) and dims dimensions.
at::Tensor peek_lead(py::handle dict, const char* key, int64_t B, int64_t R, int64_t dims) {
  at::Tensor t = plain_item(dict, key);
  if (!t.defined() || t.dim() != dims || t.size(0) != B || (R >= 0 && t.size(1) != R)) return {};
  return t;
}

// Rows of a contiguous CPU tensor t (B, R, ...) at flat indices into its
// first two axes, copied into a new tensor without autograd history.
at::Tensor copy_rows(const at::Tensor& t, const std::vector<int64_t>& rows) {
  std::vector<int64_t> sizes{static_cast<int64_t>(rows.size())};
  sizes.insert(sizes.end(), t.sizes().begin() + 2, t.sizes().end());
  at::Tensor out = at::empty(sizes, t.options());
  const int64_t lead = t.size(0) * t.size(1);
  const size_t row_bytes = lead > 0 ? static_cast<size_t>(t.numel() / lead * t.element_size()) : 0;
  if (row_bytes == 0) return out;  // empty rows: nothing to copy (and maybe no buffer)
  const char* src = static_cast<const char*>(t.data_ptr());
  char* dst = static_cast<char*>(out.data_ptr());
  for (size_t r = 0; r < rows.size(); ++r) std::memcpy(dst + r * row_bytes, src + rows[r] * row_bytes, row_bytes);
  return out;
}

// The gradient of gather_rows: each picked row's gradient added into a zero
// gradient in index order, as the backward of an index_select or of an
// advanced index does. Every element is written once, row by row on the
// intra-op threads: a row no index picks is zeroed, a picked row is 0 + its
// first gradient (a -0 becomes +0, as in the sum), then each further pick of
// it is added in pick order.
struct GatherRowsBackward : public torch::autograd::Node {
  std::vector<int64_t> rows;   // the picked rows, flat
  std::vector<int64_t> sizes;  // of the gathered tensor

  std::string name() const override { return "GatherRowsBackward"; }

  variable_list apply(variable_list&& grads) override {
    if (!grads[0].defined() || !task_should_compute_output(0)) return {at::Tensor()};
    const at::Tensor g = grads[0].contiguous();
    const int64_t lead = sizes[0] * sizes[1];
    if (at::GradMode::is_enabled()) {
      std::vector<int64_t> flat{lead};
      flat.insert(flat.end(), sizes.begin() + 2, sizes.end());
      return {at::zeros(flat, g.options()).index_add(0, at::tensor(rows, at::kLong), g).view(sizes)};
    }
    at::Tensor grad = at::empty(sizes, g.options());
    const int64_t count = static_cast<int64_t>(rows.size());
    const int64_t row = lead == 0 ? 0 : grad.numel() / lead;
    // Per gradient row its first pick, per pick the next pick of the same row.
    std::vector<int64_t> first(lead, -1), next(count, -1), last(lead, -1);
    for (int64_t r = 0; r < count; ++r) {
      const int64_t d = rows[r];
      (first[d] < 0 ? first[d] : next[last[d]]) = r;
      last[d] = r;
    }
    AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, g.scalar_type(), "gather_rows_backward", [&] {
      const scalar_t* src = g.data_ptr<scalar_t>();
      scalar_t* dst = grad.data_ptr<scalar_t>();
      nt::parallel_items(lead, row, [&](int64_t begin, int64_t end) {
        for (int64_t d = begin; d < end; ++d) {
          scalar_t* out = dst + d * row;
          int64_t r = first[d];
          if (r < 0) {
            std::fill(out, out + row, scalar_t(0));
            continue;
          }
          for (int64_t e = 0; e < row; ++e) out[e] = scalar_t(0) + src[r * row + e];
          for (r = next[r]; r >= 0; r = next[r])
            for (int64_t e = 0; e < row; ++e) out[e] += src[r * row + e];
        }
      });
    });
    return {grad};
  }
};

// copy_rows on the autograd graph of t: the prediction rows of a layer.
at::Tensor gather_rows(const at::Tensor& t, const std::vector<int64_t>& rows) {
  RECORD_FUNCTION("norvex_trakel::gather_rows", std::vector<c10::IValue>());
  std::shared_ptr<GatherRowsBackward> node = nt::node_for<GatherRowsBackward>(t);
  at::Tensor out = copy_rows(t, rows);
  if (node) {
    node->rows = rows;
    node->sizes = t.sizes().vec();
    nt::set_history(out, node);
  }
  return out;
}

// Whether gather_rows takes t: a plain CPU tensor with at least two axes whose
// gradient, if it needs one, is of a floating type.
bool gathers_rows(const at::Tensor& t) {
  return t.dim() >= 2 && nt::plain_cpu(t) &&
         (!t.requires_grad() || at::isFloatingType(t.scalar_type()));
}

// The number of true entries of a bool array.
int64_t count_true(const bool* p, int64_t n) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(p);
  int64_t count = 0;
  for (int64_t i = 0; i < n; ++i) count += bytes[i] != 0;
  return count;
}

// Whether choose_rows takes a and b: plain CPU tensors of one dtype and shape
// whose rows are chosen without a gradient to carry.
bool chooses_rows(const at::Tensor& a, const at::Tensor& b, int64_t rows) {
  return a.dim() >= 1 && a.size(0) == rows && a.sizes().equals(b.sizes()) && a.scalar_type() == b.scalar_type() &&
         nt::plain_cpu(a) && nt::plain_cpu(b) && !a.requires_grad() && !b.requires_grad();
}

// Per row, a's row where the flag is set, else b's: a where over whole rows.
// When nothing else holds a (a new result of the call that made it), its
// rows are replaced where needed instead of copying both into a new tensor.
at::Tensor choose_rows(const std::vector<bool>& flags, const at::Tensor& a, const at::Tensor& b) {
  const bool reuse = a.use_count() == 1 && a.storage().use_count() == 1 && a.storage_offset() == 0;
  at::Tensor out = reuse ? a : at::empty(a.sizes(), a.options());
  const size_t row_bytes = a.size(0) > 0 ? static_cast<size_t>(a.numel() / a.size(0) * a.element_size()) : 0;
  if (row_bytes == 0) return out;
  const char* pa = static_cast<const char*>(a.data_ptr());
  const char* pb = static_cast<const char*>(b.data_ptr());
  char* dst = static_cast<char*>(out.data_ptr());
  for (size_t r = 0; r < flags.size(); ++r)
    if (!(reuse && flags[r])) std::memcpy(dst + r * row_bytes, (flags[r] ? pa : pb) + r * row_bytes, row_bytes);
  return out;
}

// (M, 1, 1) bool flags from the CPU.
at::Tensor bool_rows(const std::vector<bool>& flags) {
  at::Tensor t = at::empty({static_cast<int64_t>(flags.size()), 1, 1}, at::kBool);
  std::copy(flags.begin(), flags.end(), t.data_ptr<bool>());
  return t;
}

// A normalised index into an axis of size n, Python-style negatives allowed;
// -1 when out of range.
int64_t axis_index(int64_t i, int64_t n) {
  if (i < -n || i >= n) return -1;
  return i < 0 ? i + n : i;
}

// Per image, the largest number of true inst_mask entries.
int64_t largest_instance_count(const at::Tensor& inst_mask_in) {
  const at::Tensor inst_mask = converted(inst_mask_in, at::kBool);
  if (const bool* m = inst_mask.dim() == 2 && cpu_indexing() ? nt::cpu_data<bool>(inst_mask) : nullptr) {
    // The tensor path's sum, max and read-back, fused.
    RECORD_FUNCTION("norvex_trakel::largest_instance_count", std::vector<c10::IValue>());
    int64_t best = 0;
    for (int64_t b = 0; b < inst_mask.size(0); ++b)
      best = std::max<int64_t>(best, count_true(m + b * inst_mask.size(1), inst_mask.size(1)));
    return best;
  }
  at::Tensor per_image = inst_mask.sum(1);
  return per_image.numel() > 0 ? per_image.max().item<int64_t>() : 0;
}

// Sets rows of a (B, N, K) class target to one-hot label columns, the last
// write to a row winning, as an index_put_ of one-hot rows does.
void write_one_hot(at::Tensor& target, const std::vector<int64_t>& image, const std::vector<int64_t>& query,
                   const std::vector<int64_t>& column) {
  AT_DISPATCH_FLOATING_TYPES(target.scalar_type(), "one_hot_rows", [&] {
    scalar_t* data = target.data_ptr<scalar_t>();
    const int64_t sb = target.stride(0), sq = target.stride(1), sk = target.stride(2), K = target.size(2);
    for (size_t r = 0; r < image.size(); ++r) {
      scalar_t* row = data + image[r] * sb + query[r] * sq;
      for (int64_t c = 0; c < K; ++c) row[c * sk] = scalar_t(0);
      row[column[r] * sk] = scalar_t(1);
    }
  });
}

// x_i / d_i for 0-dim fp32 CPU tensors x_i and counts d_i: one node for what
// is otherwise one division each, with the same bits (the count rounded to
// fp32, as for a tensor divided by a number) and the same gradients.
struct QuotientsBackward : public torch::autograd::Node {
  std::vector<double> divisors;

  std::string name() const override { return "QuotientsBackward"; }

  variable_list apply(variable_list&& grads) override {
    variable_list out(divisors.size());
    for (size_t i = 0; i < divisors.size(); ++i)
      if (grads[i].defined() && task_should_compute_output(i))
        out[i] = nt::scaled_gradient(grads[i], divisors[i], true);
    return out;
  }
};

std::vector<at::Tensor> cpu_quotients(const std::vector<at::Tensor>& parts, const std::vector<double>& divisors) {
  std::shared_ptr<QuotientsBackward> node = nt::node_for<QuotientsBackward>(at::TensorList(parts));
  std::vector<at::Tensor> out;
  for (size_t i = 0; i < parts.size(); ++i)
    out.push_back(nt::scalar_like(parts[i], *parts[i].data_ptr<float>() / static_cast<float>(divisors[i])));
  if (node) {
    node->divisors = divisors;
    for (at::Tensor& q : out) nt::set_history(q, node);
  }
  return out;
}

// parts[i] / divisors[i], each divisor a count known on the CPU: one node
// when the parts are 0-dim fp32 CPU tensors, else one division each.
std::vector<at::Tensor> quotients(const std::vector<at::Tensor>& parts, const std::vector<double>& divisors) {
  if (std::vector<float> values; nt::cpu_scalars(parts, values)) {
    RECORD_FUNCTION("norvex_trakel::normalise", std::vector<c10::IValue>());
    return cpu_quotients(parts, divisors);
  }
  std::vector<at::Tensor> out;
  for (size_t i = 0; i < parts.size(); ++i) out.push_back(parts[i] / divisors[i]);
  return out;
}

// A denoising component summed over the layers, (v_0 + v_1) + v_2 + ...:
// one node when every value is a 0-dim fp32 CPU tensor of the exact tensor
// type (no subclass or mode sees arithmetic done in C++), the host's + otherwise.
// A single value is returned as it is.
class LayerSum {
 public:
  void add(py::handle value) {
    const bool plain = THPVariable_CheckExact(value.ptr()) && nt::no_function_mode() &&
                       THPVariable_Unpack(value.ptr()).dim() == 0 &&
                       nt::cpu_data<float>(THPVariable_Unpack(value.ptr())) != nullptr;
    if (plain && held_.is_none()) {
      pending_.push_back(py::reinterpret_borrow<py::object>(value));
      return;
    }
    // The host's + from here on, errors raised at the layer that causes them.
    held_ = held_.is_none() ? settle() : held_;
    held_ = held_.is_none() ? py::reinterpret_borrow<py::object>(value) : add_objects(held_, value);
  }

  py::object result() { return held_.is_none() ? settle() : held_; }

 private:
  py::object settle() {
    if (pending_.empty()) return py::none();
    if (pending_.size() == 1) return pending_.front();
    std::vector<at::Tensor> parts;
    for (const py::object& v : pending_) parts.push_back(THPVariable_Unpack(v.ptr()));
    pending_.clear();
    return wrap(nt::chain_sum(parts, {}));
  }

  std::vector<py::object> pending_;
  py::object held_ = py::none();
};

// ---- configuration --------------------------------------------------------

py::object resolve_loss_cfg(py::object cfg_loss) {
  require_dict_or_none(cfg_loss, "cfg_loss");
  py::object cfg = global("deepcopy")(py::object(global("DEFAULTS")["loss"]));
  if (!cfg_loss.is_none()) {
    py::str matcher_key("matcher");
    for (auto kv : py::reinterpret_borrow<py::dict>(cfg_loss)) {
      if (nt::compare(kv.first, matcher_key, Py_EQ)) {
        py::object current = cfg[matcher_key];
        py::dict given = nt::truth(kv.second) ? py::dict(py::reinterpret_borrow<py::object>(kv.second))
                                              : py::dict();
        py::dict merged;
        if (PyDict_Merge(merged.ptr(), current.ptr(), 1) < 0) throw py::error_already_set();
        if (PyDict_Update(merged.ptr(), given.ptr()) < 0) throw py::error_already_set();
        cfg[matcher_key] = merged;
      } else {
        cfg[kv.first] = kv.second;
      }
    }
  }
  if (!nt::is_exact_dict(cfg)) nt::throw_kind_error("the resolved loss configuration", "a dict", cfg);
  return cfg;
}

// ---- TrakelCriterion ------------------------------------------------------

void criterion_init(py::object self, py::object labelspace, py::object cfg_loss,
                    py::object num_decoder_layers) {
  require_dict_or_none(cfg_loss, "cfg_loss");
  int64_t layers = nt::declared_int64(num_decoder_layers, "num_decoder_layers");
  py::module_::import("builtins").attr("super")(state->criterion_class, self).attr("__init__")();

  py::object cfg = resolve_loss_cfg(cfg_loss);
  self.attr("cfg") = cfg;
  self.attr("num_classes") = nt::host_int(labelspace.attr("num_classes"));
  self.attr("p_max") = nt::host_int(labelspace.attr("p_max"));
  py::object focal_alpha = nt::host_float(cfg["focal_alpha"]);
  self.attr("focal_alpha") = focal_alpha;
  py::object focal_gamma = nt::host_float(cfg["focal_gamma"]);
  self.attr("focal_gamma") = focal_gamma;
  py::object aux_weight = nt::host_float(cfg["aux_weight"]);
  self.attr("aux_weight") = aux_weight;
  py::object dn_weight = nt::host_float(cfg["dn_weight"]);
  self.attr("dn_weight") = dn_weight;

  py::int_ zero(0);
  py::object one_to_many = zero;
  if (has_item(cfg, "one_to_many_k")) one_to_many = nt::host_int(cfg["one_to_many_k"]);
  if (nt::compare(one_to_many, zero, Py_LT)) one_to_many = zero;
  self.attr("one_to_many_k") = one_to_many;
  int64_t num_aux = std::max<int64_t>(0, layers - 1);
  self.attr("num_aux") = py::int_(num_aux);

  py::object cost_class = nt::host_float(py::object(cfg["matcher"])["cls"]);
  py::object cost_point = nt::host_float(py::object(cfg["matcher"])["points"]);
  self.attr("matcher") = global("PolylineHungarianMatcher")(
      py::arg("cost_class") = cost_class, py::arg("cost_point") = cost_point,
      py::arg("focal_alpha") = focal_alpha, py::arg("focal_gamma") = focal_gamma);

  py::dict base;
  for (auto kv : py::reinterpret_borrow<py::dict>(global("LAYER_TERMS")))
    base[kv.first] = nt::host_float(cfg[kv.second]);
  self.attr("base_weights") = base;
  py::dict weights;
  for (auto kv : base) weights[kv.first] = kv.second;
  self.attr("weights") = weights;
  weights["loss_hm_bce"] = nt::host_float(cfg["heatmap_bce"]);
  weights["loss_hm_dice"] = nt::host_float(cfg["heatmap_dice"]);
  for (int64_t i = 0; i < num_aux; ++i) {
    py::str suffix = layer_suffix(i);
    for (auto kv : base) weights[add_objects(kv.first, suffix)] = multiply_objects(kv.second, aux_weight);
  }
  py::object dn_key = global("_DN_KEY");
  for (auto kv : base) weights[py::object(dn_key[kv.first])] = multiply_objects(kv.second, dn_weight);
}

py::object weight_for(py::object self, py::object key) {
  nt::require_exact_str(key, "key");
  py::object weights = self.attr("weights");
  if (PySequence_Contains(weights.ptr(), key.ptr()) == 1) return weights[key];
  if (PyErr_Occurred()) throw py::error_already_set();
  py::tuple parts = key.attr("rpartition")("_l");
  py::object base_weights = self.attr("base_weights");
  if (nt::truth(parts[1]) && PySequence_Contains(base_weights.ptr(), parts[0].ptr()) == 1) {
    py::object w = multiply_objects(py::object(base_weights[parts[0]]), self.attr("aux_weight"));
    weights[key] = w;
    return w;
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  throw py::key_error("no weight for loss key " + nt::repr(key));
}

void check_layer(py::object self, py::object logits, py::object points, py::object name) {
  nt::require_exact_str(name, "name");
  std::string layer = name.cast<std::string>();
  std::vector<int64_t> ls = sizes_of(logits);
  int64_t num_classes = nt::int_attr(self, "num_classes");
  if (ls.size() != 3 || ls[2] != num_classes)
    throw py::value_error(layer + ": pred_logits must be (B, N, " + std::to_string(num_classes) +
                          "), got " + nt::shape_text(ls));
  std::vector<int64_t> ps = sizes_of(points);
  int64_t p_max = nt::int_attr(self, "p_max");
  if (ps.size() != 4 || ps[2] != p_max || ps[3] != 2)
    throw py::value_error(layer + ": pred_points must be (B, N, " + std::to_string(p_max) +
                          ", 2), got " + nt::shape_text(ps));
  if (ps[0] != ls[0] || ps[1] != ls[1])
    throw py::value_error(layer + ": pred_logits " + nt::shape_text(ls) + " and pred_points " +
                          nt::shape_text(ps) + " disagree");
}

// The three vertex terms divided by their counts over all rows, the counts
// read on the CPU from the valid mask and the segment mask: one fused
// operation for the tensor path's sums, clamps and divisions. Counts below
// 2^24 are exact in fp32, so dividing by the count as a number is the same
// fp32 division as by a 0-dim tensor holding it. False when an operand is not
// a plain CPU tensor of the usual form.
bool cpu_normalised_terms(const at::Tensor& mask, const at::Tensor& segments, const std::vector<at::Tensor>& sums,
                           std::vector<at::Tensor>& out) {
  const bool* v = nt::cpu_data<bool>(mask);
  const bool* seg = nt::cpu_data<bool>(segments);
  std::vector<float> values;
  // From 2^24 slots on the tensor path's fp32 counts are no longer exact.
  if (!v || !seg || mask.numel() >= (int64_t(1) << 24) || !nt::cpu_scalars(sums, values)) return false;
  RECORD_FUNCTION("norvex_trakel::normalise", std::vector<c10::IValue>());
  const int64_t valid_slots = count_true(v, mask.numel());
  auto at_least_one = [](int64_t n) { return static_cast<double>(std::max<int64_t>(1, n)); };
  out = cpu_quotients(sums, {at_least_one(valid_slots), at_least_one(count_true(seg, segments.numel())),
                              at_least_one(mask.numel() - valid_slots)});
  return true;
}

const char* const vertex_term_names[] = {"segment_mask", "masked_point_l1", "edge_direction_loss", "pad_slot_loss"};

// The segment mask and the three vertex sums in one pass over the rows, when
// the names bound for them are still the package's functions (which then
// give the same results call by call); else false.
bool terms_in_one_pass(py::handle pred, py::handle gt, py::handle valid, std::vector<at::Tensor>& parts) {
  for (size_t i = 0; i < state->vertex_terms.size(); ++i)
    if (global(vertex_term_names[i]).ptr() != state->vertex_terms[i].ptr()) return false;
  py::object found = state->point_terms(pred, gt, valid);
  if (found.is_none()) return false;
  for (py::handle t : found) parts.push_back(THPVariable_Unpack(t.ptr()));
  return true;
}

py::tuple point_terms(py::object self, py::object pred, py::object gt, py::object valid) {
  (void)self;
  at::Tensor mask = nt::tensor_arg(valid, "valid");
  std::vector<at::Tensor> parts;
  if (!terms_in_one_pass(pred, gt, valid, parts)) {
    parts.push_back(nt::tensor_arg(global("segment_mask")(gt, valid), "segment_mask"));
    parts.push_back(nt::tensor_arg(global("masked_point_l1")(pred, gt, valid), "masked_point_l1"));
    parts.push_back(nt::tensor_arg(global("edge_direction_loss")(pred, gt, valid), "edge_direction_loss"));
    parts.push_back(nt::tensor_arg(global("pad_slot_loss")(pred, gt, valid), "pad_slot_loss"));
  }
  const at::Tensor segments = parts[0], l1 = parts[1], dir = parts[2], pad = parts[3];
  std::vector<at::Tensor> q;
  if (cpu_normalised_terms(mask, segments, {l1, dir, pad}, q)) return py::make_tuple(q[0], q[1], q[2]);
  at::Tensor valid_slots = mask.sum(at::kFloat);
  at::Tensor n_pts = valid_slots.clamp_min(1.0);
  at::Tensor n_seg = segments.sum(at::kFloat).clamp_min(1.0);
  // The padded slots are the others: exact in fp32 for any count below 2^24.
  at::Tensor n_pad = (static_cast<double>(mask.numel()) - valid_slots).clamp_min(1.0);
  return py::make_tuple(l1 / n_pts, dir / n_seg, pad / n_pad);
}

// t.repeat({1, k, 1, ...}) with dims repeat factors: t repeated k times along
// axis 1, block after block. For a plain CPU tensor of dims axes without
// autograd history that is one copy per image and block.
at::Tensor repeat_instances(const at::Tensor& t, int64_t k, int64_t dims) {
  if (t.dim() != dims || k < 1 || t.requires_grad() || !nt::plain_cpu(t) || !cpu_indexing()) {
    std::vector<int64_t> factors(dims, 1);
    factors[1] = k;
    return t.repeat(factors);
  }
  RECORD_FUNCTION("norvex_trakel::repeat_instances", std::vector<c10::IValue>());
  std::vector<int64_t> sizes = t.sizes().vec();
  sizes[1] *= k;
  at::Tensor out = at::empty(sizes, t.options());
  const int64_t images = t.size(0);
  const size_t block = images > 0 ? static_cast<size_t>(t.numel() / images * t.element_size()) : 0;
  if (block == 0) return out;
  const char* src = static_cast<const char*>(t.data_ptr());
  char* dst = static_cast<char*>(out.data_ptr());
  for (int64_t b = 0; b < images; ++b)
    for (int64_t j = 0; j < k; ++j) std::memcpy(dst + (b * k + j) * block, src + b * block, block);
  return out;
}

py::dict tile_targets(py::object targets, py::object k_arg) {
  int64_t k = nt::declared_int64(k_arg, "k");
  nt::require_exact_dict(targets, "targets");
  py::dict tiled;
  tiled["labels"] = repeat_instances(tensor_item(targets, "labels"), k, 2);
  tiled["points"] = repeat_instances(tensor_item(targets, "points"), k, 4);
  tiled["valid"] = repeat_instances(tensor_item(targets, "valid"), k, 3);
  tiled["inst_mask"] = repeat_instances(tensor_item(targets, "inst_mask"), k, 2);
  return tiled;
}

// One-to-many matching tiles the targets k times, k lowered so that every
// copy of every instance can have a query of its own.
int64_t lowered_tiling(int64_t k, int64_t queries, py::handle targets) {
  if (k <= 1) return k;
  const int64_t G = tensor_item(targets, "labels").size(1);
  const int64_t max_gt = G > 0 ? largest_instance_count(tensor_item(targets, "inst_mask")) : 0;
  return std::max<int64_t>(1, std::min<int64_t>(k, queries / std::max<int64_t>(1, max_gt + 1)));
}

// ---- the matches of every decoder layer at once ------------------------------
//
// A layer's matches depend only on its logits and vertex slots, the targets,
// the tiling and the matcher's settings. When the criterion's
// _matched_losses, _tile_targets and matcher are the package's own (a
// subclass may override anything else), forward has the final and auxiliary
// layers matched together before scoring the first, so that the threads
// share the images of every layer instead of those of one.
// _matched_losses then takes a layer's matches from there instead of tiling
// the targets and calling the matcher, provided that nothing they depend on
// has changed since (the same tensors at the same versions, the same matcher
// with the same settings, _tile_targets and the matcher's __call__ still the
// package's); otherwise it calls them as usual.

const char* const target_keys[] = {"labels", "points", "valid", "inst_mask"};
const char* const matcher_settings[] = {"cost_class", "cost_point", "focal_alpha", "focal_gamma"};

// A tensor as it was seen: the same tensor, not written since, has the same
// version.
struct SeenTensor {
  at::Tensor tensor;
  int64_t version;

  explicit SeenTensor(const at::Tensor& t) : tensor(t), version(t._version()) {}
  bool unchanged(const at::Tensor& t) const {
    return t.unsafeGetTensorImpl() == tensor.unsafeGetTensorImpl() && t._version() == version;
  }
};

struct PrefetchedLayer {
  SeenTensor logits, points;
  int64_t k;           // the tiling, as lowered
  py::object indices;  // what the matcher returned
};

struct LayerPrefetch {
  py::object criterion, targets, matcher;
  std::vector<py::object> settings;      // the matcher's, in matcher_settings order
  std::vector<SeenTensor> target_items;  // in target_keys order
  std::vector<PrefetchedLayer> layers;
};

// The prefetch of the forward running on this thread, if any.
thread_local const LayerPrefetch* active_prefetch = nullptr;

class PrefetchScope {
 public:
  explicit PrefetchScope(const LayerPrefetch* prefetch) : outer_(active_prefetch) { active_prefetch = prefetch; }
  ~PrefetchScope() { active_prefetch = outer_; }
  PrefetchScope(const PrefetchScope&) = delete;
  PrefetchScope& operator=(const PrefetchScope&) = delete;

 private:
  const LayerPrefetch* outer_;
};

// The entry name of the class of obj, or of the first of its bases that has
// one; null when none has.
PyObject* class_entry(py::handle obj, const char* name) {
  return _PyType_Lookup(Py_TYPE(obj.ptr()), py::str(name).ptr());
}

// Whether attribute name of obj is the class entry original, unshadowed by
// the instance.
bool own_entry(py::handle obj, const char* name, const py::object& original) {
  if (class_entry(obj, name) != original.ptr()) return false;
  py::object dict = nt::owned(PyObject_GenericGetDict(obj.ptr(), nullptr));
  return PyDict_GetItemString(dict.ptr(), name) == nullptr;
}

bool package_matcher(py::handle matcher) {
  return Py_TYPE(matcher.ptr()) == reinterpret_cast<PyTypeObject*>(state->matcher_class.ptr()) &&
         class_entry(matcher, "__call__") == state->matcher_call.ptr();
}

// The layers' tensors and tilings and the matcher's inputs, read without
// raising and without running any code of the host; false when a layer or
// a target is not a plain CPU tensor, or the tiling cannot be found (the
// scoring itself then reports why).
bool read_prefetch(py::handle self, py::handle outputs, py::handle targets, LayerPrefetch& p,
                   std::vector<std::pair<at::Tensor, at::Tensor>>& layers, std::vector<int64_t>& tiling) {
  const auto add_layer = [&](py::handle layer) {
    // fp32 layers, whose conversion to fp32 is themselves.
    at::Tensor logits = plain_item(layer, "pred_logits", at::kFloat);
    at::Tensor points = plain_item(layer, "pred_points", at::kFloat);
    if (!logits.defined() || !points.defined() || logits.dim() != 3) return false;
    layers.emplace_back(logits, points);
    return true;
  };
  if (!add_layer(outputs)) return false;
  PyObject* aux = PyDict_GetItemString(outputs.ptr(), "aux_outputs");
  if (aux && aux != Py_None) {
    if (!PyList_CheckExact(aux) && !PyTuple_CheckExact(aux)) return false;
    for (py::handle layer : py::reinterpret_borrow<py::object>(aux))
      if (!add_layer(layer)) return false;
  }
  for (const char* key : target_keys) {
    at::Tensor t = plain_item(targets, key);
    if (!t.defined()) return false;
    p.target_items.emplace_back(t);
  }
  const py::object attributes = nt::owned(PyObject_GenericGetDict(self.ptr(), nullptr));
  PyObject* matcher = PyDict_GetItemString(attributes.ptr(), "matcher");
  if (!matcher || !package_matcher(matcher)) return false;
  p.matcher = py::reinterpret_borrow<py::object>(matcher);
  for (const char* name : matcher_settings) {
    PyObject* v = PyObject_GetAttrString(matcher, name);
    if (!v) {
      PyErr_Clear();
      return false;
    }
    p.settings.push_back(nt::owned(v));
  }
  int64_t k = 1;
  if (layers.size() > 1) {
    PyObject* one_to_many = PyDict_GetItemString(attributes.ptr(), "one_to_many_k");
    if (!one_to_many || !PyLong_CheckExact(one_to_many)) return false;
    const long long value = PyLong_AsLongLong(one_to_many);
    if (value == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    k = std::max<long long>(value, 1);
  }
  try {
    for (size_t i = 0; i < layers.size(); ++i)
      tiling.push_back(lowered_tiling(i == 0 ? 1 : k, layers[i].first.size(1), targets));
  } catch (const py::error_already_set&) {
    return false;
  } catch (const py::builtin_exception&) {
    return false;
  } catch (const c10::Error&) {
    return false;
  }
  return true;
}

// Whether the criterion scores a layer with the package's _matched_losses and
// _tile_targets, reached by the usual attribute lookup (a subclass may change
// anything else).
bool package_scoring(py::handle self) {
  return own_entry(self, "_matched_losses", state->matched_losses) &&
         own_entry(self, "_tile_targets", state->tile_targets) &&
         class_entry(self, "__getattribute__") == state->getattribute.ptr() &&
         class_entry(self, "__getattr__") == state->getattr.ptr();
}

// The matches of the final and auxiliary layers, when the criterion scores
// them as the package does and they are plain CPU fp32 tensors.
void prefetch_matches(py::handle self, py::handle outputs, py::handle targets, LayerPrefetch& p) {
  if (!cpu_indexing() || !package_scoring(self)) return;
  std::vector<std::pair<at::Tensor, at::Tensor>> layers;
  std::vector<int64_t> tiling;
  if (!read_prefetch(self, outputs, targets, p, layers, tiling)) return;
  std::map<int64_t, py::object> tiled;
  py::list calls;
  for (size_t i = 0; i < layers.size(); ++i) {
    const int64_t k = tiling[i];
    py::object& given = tiled[k];
    if (!given) given = k > 1 ? py::object(tile_targets(py::reinterpret_borrow<py::object>(targets), py::int_(k)))
                              : py::reinterpret_borrow<py::object>(targets);
    calls.append(py::make_tuple(wrap(layers[i].first), wrap(layers[i].second), given));
  }
  py::list found = state->match_calls(p.matcher, calls);
  for (size_t i = 0; i < layers.size(); ++i) {
    if (found[i].is_none()) continue;
    p.layers.push_back({SeenTensor(layers[i].first), SeenTensor(layers[i].second), tiling[i], found[i]});
  }
  p.criterion = py::reinterpret_borrow<py::object>(self);
  p.targets = py::reinterpret_borrow<py::object>(targets);
}

// The matches of a layer found by this forward's prefetch, if nothing they
// depend on has changed; else null.
py::object prefetched_matches(py::handle self, const at::Tensor& logits, const at::Tensor& points,
                              py::handle targets, int64_t k) {
  const LayerPrefetch* p = active_prefetch;
  if (!p || p->criterion.ptr() != self.ptr() || p->targets.ptr() != targets.ptr()) return {};
  const PrefetchedLayer* layer = nullptr;
  for (const PrefetchedLayer& candidate : p->layers)
    if (candidate.k == k && candidate.logits.unchanged(logits) && candidate.points.unchanged(points)) {
      layer = &candidate;
      break;
    }
  if (!layer) return {};
  for (size_t i = 0; i < p->target_items.size(); ++i) {
    PyObject* v = PyDict_GetItemString(targets.ptr(), target_keys[i]);
    if (!v || !THPVariable_Check(v) || !p->target_items[i].unchanged(THPVariable_Unpack(v))) return {};
  }
  py::object matcher = self.attr("matcher");
  if (matcher.ptr() != p->matcher.ptr() || !package_matcher(matcher)) return {};
  for (size_t i = 0; i < p->settings.size(); ++i)
    if (matcher.attr(matcher_settings[i]).ptr() != p->settings[i].ptr()) return {};
  if (k > 1 && !own_entry(self, "_tile_targets", state->tile_targets)) return {};
  return layer->indices;
}

// `q, g, rev = entry`; an exact tuple of three is read directly.
std::vector<py::object> unpack_three(py::handle entry) {
  if (!PyTuple_CheckExact(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 3) return nt::unpack_exact(entry, 3);
  return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 0)),
          py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 1)),
          py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 2))};
}

// One image's matches, converted to the device and dtypes the gathers use.
struct ImageMatches {
  int64_t image;
  at::Tensor q, g, rev;
};

// The matched pairs of one layer over the whole batch: the ground-truth rows
// as given and their valid masks, the orientation flags ((M, 1, 1) on the
// tensor path, on the CPU else), and the prediction rows (gathered on the
// CPU path, else indexed by image and query).
struct MatchedRows {
  at::Tensor gt_fwd, valid, rev;
  std::vector<bool> flags;
  at::Tensor pred;  // the prediction rows, gathered on the CPU path
  at::Tensor bi, qi;
  bool on_cpu = false;
};

// The class target and the rows of one layer's matches, built on the CPU: a
// fused operation standing in for the tensor path's gathers, scatter and
// index_put_. False, having made nothing, when an index or label lies out of
// range (the tensor path then reports it).
bool build_matched_rows(const std::vector<ImageMatches>& images, int64_t num_matched, const at::Tensor& logits,
                        const at::Tensor& points, const at::Tensor& labels, const at::Tensor& t_points,
                        const at::Tensor& t_valid, int64_t k, at::Tensor& cls_target, MatchedRows& rows) {
  RECORD_FUNCTION("norvex_trakel::matched_rows", std::vector<c10::IValue>());
  const int64_t N = logits.size(1), K = logits.size(2), G = labels.size(1);
  const int64_t* lab = labels.data_ptr<int64_t>();
  std::vector<int64_t> image, query, column, target_row, pred_row;
  for (auto* v : {&image, &query, &column, &target_row, &pred_row}) v->reserve(num_matched);
  rows.flags.reserve(num_matched);
  for (const ImageMatches& m : images) {
    const int64_t* q = m.q.data_ptr<int64_t>();
    const int64_t* g = m.g.data_ptr<int64_t>();
    const bool* r = m.rev.data_ptr<bool>();
    for (int64_t t = 0; t < m.q.numel(); ++t) {
      const int64_t query_index = axis_index(q[t], N);
      // A tiled slot t is a copy of slot t mod G.
      int64_t slot = g[t];
      if (k > 1 && (slot < 0 || slot >= G)) slot = (slot % G + G) % G;
      else if (k <= 1) slot = axis_index(slot, G);
      if (query_index < 0 || slot < 0) return false;
      const int64_t label = lab[m.image * G + slot];
      if (label < 1 || label > K) return false;
      image.push_back(m.image);
      query.push_back(query_index);
      column.push_back(label - 1);
      pred_row.push_back(m.image * N + query_index);
      target_row.push_back(m.image * G + slot);
      rows.flags.push_back(r[t]);
    }
  }
  cls_target = at::zeros_like(logits);
  write_one_hot(cls_target, image, query, column);
  rows.gt_fwd = converted(copy_rows(t_points, target_row), at::kFloat);
  rows.valid = converted(copy_rows(t_valid, target_row), at::kBool);
  rows.pred = gather_rows(points, pred_row);
  rows.on_cpu = true;
  return true;
}

// The CPU path of a layer's gathers, when every operand is a plain CPU
// tensor of the usual form and every index and label lies in range; false,
// having changed nothing, otherwise.
bool cpu_matched_rows(const std::vector<ImageMatches>& images, int64_t num_matched, py::handle targets,
                       const at::Tensor& logits, const at::Tensor& points, int64_t k, at::Tensor& cls_target,
                       MatchedRows& rows) {
  if (logits.dim() != 3) return false;
  const int64_t B = logits.size(0), N = logits.size(1);
  const at::ScalarType dtype = logits.scalar_type();
  if (!logits.device().is_cpu() || (dtype != at::kFloat && dtype != at::kDouble) || points.dim() != 4 ||
      points.size(0) != B || points.size(1) != N || !gathers_rows(points))
    return false;
  const at::Tensor labels = peek_lead(targets, "labels", B, -1, 2);
  if (!nt::cpu_data<int64_t>(labels) || labels.size(1) == 0) return false;
  const int64_t G = labels.size(1);
  const at::Tensor t_points = peek_lead(targets, "points", B, G, 4);
  const at::Tensor t_valid = peek_lead(targets, "valid", B, G, 3);
  if (!t_points.defined() || !t_valid.defined()) return false;
  for (const ImageMatches& m : images)
    if (m.q.dim() != 1 || m.g.dim() != 1 || m.rev.dim() != 1 || !nt::cpu_data<int64_t>(m.q) ||
        !nt::cpu_data<int64_t>(m.g) || !nt::cpu_data<bool>(m.rev) || m.g.numel() != m.q.numel() ||
        m.rev.numel() != m.q.numel() || m.image >= B)
      return false;
  return build_matched_rows(images, num_matched, logits, points, labels, t_points, t_valid, k, cls_target, rows);
}

// The tensor path of a layer's gathers, on any device.
void tensor_matched_rows(const std::vector<ImageMatches>& images, py::handle targets,
                         const at::Tensor& logits, int64_t G, int64_t k, at::Tensor& cls_target, MatchedRows& rows) {
  const at::Device device = logits.device();
  std::vector<int64_t> image_of_row;
  std::vector<at::Tensor> qs, gs, revs;
  for (const ImageMatches& m : images) {
    qs.push_back(m.q);
    gs.push_back(m.g);
    revs.push_back(m.rev);
    image_of_row.insert(image_of_row.end(), m.q.numel(), m.image);
  }
  at::Tensor bi = at::tensor(image_of_row, at::TensorOptions().dtype(at::kLong));
  if (bi.device() != device) bi = bi.to(device);
  at::Tensor qi = cat_rows(qs);
  at::Tensor gi = cat_rows(gs);
  if (k > 1) gi = gi.remainder(G);  // tiled slot t is a copy of slot t mod G
  at::Tensor labels = target_rows(targets, "labels", device, bi, gi, at::kLong);
  // One-hot rows by scatter: a label outside 1..K is an index error, never a
  // wrapped column.
  at::Tensor one_hot = at::zeros({static_cast<int64_t>(image_of_row.size()), logits.size(2)}, logits.options())
                           .scatter_(1, (labels - 1).unsqueeze(1), 1.0);
  cls_target.index_put_({bi, qi}, one_hot);
  rows.gt_fwd = target_rows(targets, "points", device, bi, gi, at::kFloat);
  rows.valid = target_rows(targets, "valid", device, bi, gi, at::kBool);
  rows.rev = cat_rows(revs).view({-1, 1, 1});
  rows.bi = bi;
  rows.qi = qi;
}

// One layer matched and scored. Match rows are gathered for the whole batch at
// once: rows stay in image order and, within an image, in the matcher's order.
py::dict matched_losses(py::object self, py::object logits_arg, py::object points_arg,
                        py::object targets, py::object k_arg) {
  int64_t k = nt::declared_int64(k_arg, "k");
  nt::require_exact_dict(targets, "targets");
  at::Tensor logits = nt::tensor_arg(logits_arg, "logits");
  at::Tensor points = nt::tensor_arg(points_arg, "points");
  const at::Device device = logits.device();
  const int64_t G = tensor_item(targets, "labels").size(1);
  k = lowered_tiling(k, logits.size(1), targets);
  py::object indices = prefetched_matches(self, logits, points, targets, k);
  if (!indices) {
    py::object match_targets = k > 1 ? self.attr("_tile_targets")(targets, k) : targets;
    indices = self.attr("matcher")(logits_arg, points_arg, match_targets);
  }

  std::vector<std::vector<py::object>> entries;
  for (py::handle entry : indices) entries.push_back(unpack_three(entry));
  std::vector<ImageMatches> images;
  int64_t num_matched = 0;
  for (size_t b = 0; b < entries.size(); ++b) {
    at::Tensor q = nt::tensor_arg(entries[b][0], "q");
    if (q.numel() == 0) continue;
    images.push_back({static_cast<int64_t>(b), converted(q, device, at::kLong),
                      converted(nt::tensor_arg(entries[b][1], "g"), device, at::kLong),
                      converted(nt::tensor_arg(entries[b][2], "rev"), device, at::kBool)});
    num_matched += q.numel();
  }

  at::Tensor cls_target;
  at::Tensor pred, gt, valid;
  if (num_matched > 0) {
    MatchedRows rows;
    if (!(cpu_indexing() && cpu_matched_rows(images, num_matched, targets, logits, points, k, cls_target, rows))) {
      cls_target = at::zeros_like(logits);
      tensor_matched_rows(images, targets, logits, G, k, cls_target, rows);
    }
    valid = rows.valid;
    at::Tensor gt_rev =
        nt::tensor_arg(global("reverse_padded_points")(rows.gt_fwd, valid), "reverse_padded_points");
    if (rows.on_cpu && chooses_rows(gt_rev, rows.gt_fwd, num_matched)) {
      RECORD_FUNCTION("norvex_trakel::orientation", std::vector<c10::IValue>());
      gt = choose_rows(rows.flags, gt_rev, rows.gt_fwd);
    } else {
      gt = at::where(rows.on_cpu ? bool_rows(rows.flags) : rows.rev, gt_rev, rows.gt_fwd);
    }
    pred = rows.on_cpu ? rows.pred : points.index({rows.bi, rows.qi});
  } else {
    cls_target = at::zeros_like(logits);
  }

  // The count is known on the CPU; dividing by it as a scalar is the same fp32
  // division as by a 0-dim tensor holding it, without making one.
  const double norm = static_cast<double>(std::max<int64_t>(1, num_matched));
  py::object focal = global("sigmoid_focal_loss")(logits_arg, cls_target, self.attr("focal_alpha"),
                                                 self.attr("focal_gamma"), "sum");
  py::dict result;
  result["loss_cls"] = quotients({nt::tensor_arg(focal, "sigmoid_focal_loss")}, {norm})[0];
  store_point_terms(result, {"loss_points", "loss_dir", "loss_pad"}, self, num_matched, pred, gt, valid, points);
  return result;
}

// The denoising queries of one layer: the supervised ones (their class
// target rows), the positive ones and their instance slots. Built on the CPU
// (flat indices into (B, N_dn) and (B, G)) or by tensor operations (image,
// query and slot indices); the gathers read whichever was built.
struct DnSelection {
  int64_t supervised = 0, positive = 0;
  at::Tensor cls_rows;  // (supervised, K)
  bool on_cpu = false;
  // On The CPU path, the supervised logits rows, the positive point rows
  // and their instances' rows, gathered with the selection.
  at::Tensor logit_rows, point_rows, gt_fwd, valid;
  at::Tensor sb, sq, pb, pq, slot;

  at::Tensor supervised_rows(const at::Tensor& logits) const {
    return on_cpu ? logit_rows : logits.index({sb, sq});
  }
  at::Tensor positive_rows(const at::Tensor& points) const {
    return on_cpu ? point_rows : points.index({pb, pq});
  }
  // The instance rows of the positive queries, read from targets on the
  // tensor path (The CPU path has them already).
  void read_instances(py::handle targets, const at::Device& device) {
    if (on_cpu) return;
    gt_fwd = target_rows(targets, "points", device, pb, slot, at::kFloat);
    valid = target_rows(targets, "valid", device, pb, slot, at::kBool);
  }
};

std::string beyond_message(int64_t G) {
  return "dn_meta.gt_index refers to an instance slot at or beyond G = " + std::to_string(G);
}
const char* const padded_message = "dn_meta.gt_index refers to a padded (inst_mask False) instance";

std::string label_message(int64_t K) {
  return "dn_meta.gt_index refers to an instance whose label is outside 1.." + std::to_string(K);
}

// The selection built on the CPU from plain CPU tensors: a fused operation
// standing in for the tensor path's nonzero, gathers, tests and index_put_.
// Raises the metadata errors the tensor path raises, in its order.
void build_dn_selection(const at::Tensor& logits, const at::Tensor& points, const at::Tensor& gt_index,
                        const at::Tensor& is_negative, const at::Tensor& inst_mask, const at::Tensor& labels,
                        const at::Tensor& t_points, const at::Tensor& t_valid, DnSelection& sel) {
  RECORD_FUNCTION("norvex_trakel::denoising_selection", std::vector<c10::IValue>());
  const int64_t B = gt_index.size(0), Q = gt_index.size(1), K = logits.size(2);
  const int64_t* gi = gt_index.data_ptr<int64_t>();
  const bool* neg = is_negative.data_ptr<bool>();
  std::vector<int64_t> supervised;  // flat over (B, N_dn)
  std::vector<int64_t> image_of;    // per supervised query, its image
  supervised.reserve(B * Q);
  image_of.reserve(B * Q);
  int64_t positives = 0;
  for (int64_t b = 0; b < B; ++b)
    for (int64_t i = b * Q; i < (b + 1) * Q; ++i)
      if (gi[i] >= 0) {
        supervised.push_back(i);
        image_of.push_back(b);
        positives += !neg[i];
      }
  const int64_t S = static_cast<int64_t>(supervised.size());
  sel.supervised = S;
  sel.positive = positives;
  sel.on_cpu = true;
  sel.cls_rows = at::zeros({S, K}, logits.options());
  if (S == 0) return;
  const int64_t G = inst_mask.size(1);
  if (G == 0) throw py::value_error(beyond_message(G));
  const bool* real = inst_mask.data_ptr<bool>();
  bool beyond = false, all_real = true;
  for (int64_t r = 0; r < S; ++r) {
    const int64_t g = gi[supervised[r]];
    beyond = beyond || g >= G;
    all_real = all_real && real[image_of[r] * G + std::min<int64_t>(g, G - 1)];
  }
  if (beyond) throw py::value_error(beyond_message(G));
  if (!all_real) throw py::value_error(padded_message);
  if (positives == 0) {
    sel.logit_rows = gather_rows(logits, supervised);
    return;
  }
  const int64_t* lab = labels.data_ptr<int64_t>();
  std::vector<int64_t> slots, rows, columns, positive_flat;
  for (auto* v : {&slots, &rows, &columns, &positive_flat}) v->reserve(positives);
  bool bad_label = false;
  for (int64_t r = 0; r < S; ++r) {
    const int64_t i = supervised[r];
    if (neg[i]) continue;
    const int64_t slot = image_of[r] * G + gi[i];
    bad_label = bad_label || lab[slot] < 1 || lab[slot] > K;
    positive_flat.push_back(i);
    slots.push_back(slot);
    rows.push_back(r);
    columns.push_back(lab[slot] - 1);
  }
  if (bad_label) throw py::value_error(label_message(K));
  AT_DISPATCH_FLOATING_TYPES(logits.scalar_type(), "dn_class_rows", [&] {
    scalar_t* data = sel.cls_rows.data_ptr<scalar_t>();
    for (size_t n = 0; n < rows.size(); ++n) data[rows[n] * K + columns[n]] = scalar_t(1);
  });
  sel.logit_rows = gather_rows(logits, supervised);
  sel.point_rows = gather_rows(points, positive_flat);
  sel.gt_fwd = converted(copy_rows(t_points, slots), at::kFloat);
  sel.valid = converted(copy_rows(t_valid, slots), at::kBool);
}

// The CPU path of the selection, when the operands are plain CPU tensors of
// the usual form; false, having read nothing that raises, otherwise.
bool cpu_dn_selection(py::handle targets, const at::Tensor& logits, const at::Tensor& points,
                       const at::Tensor& gt_index, const at::Tensor& is_negative, DnSelection& sel) {
  const int64_t B = gt_index.size(0), Q = gt_index.size(1);
  const int64_t* gi = nt::cpu_data<int64_t>(gt_index);
  const bool* neg = nt::cpu_data<bool>(is_negative);
  const at::ScalarType dtype = logits.scalar_type();
  if (!gi || !neg || (dtype != at::kFloat && dtype != at::kDouble) || !gathers_rows(logits) ||
      !gathers_rows(points) || points.dim() != 4 || points.size(0) != B || points.size(1) != Q)
    return false;
  bool any_supervised = false, any_positive = false;
  for (int64_t i = 0; i < B * Q; ++i) {
    any_supervised = any_supervised || gi[i] >= 0;
    any_positive = any_positive || (gi[i] >= 0 && !neg[i]);
  }
  at::Tensor inst_mask, labels, t_points, t_valid;
  if (any_supervised) {
    inst_mask = peek_lead(targets, "inst_mask", B, -1, 2);
    if (!nt::cpu_data<bool>(inst_mask)) return false;
    const int64_t G = inst_mask.size(1);
    // The labels are tested whenever present, and needed for positive queries.
    if (!optional_item(targets, "labels").is_none() || any_positive) {
      labels = peek_lead(targets, "labels", B, G, 2);
      if (!nt::cpu_data<int64_t>(labels)) return false;
    }
    if (any_positive) {
      t_points = peek_lead(targets, "points", B, G, 4);
      t_valid = peek_lead(targets, "valid", B, G, 3);
      if (!t_points.defined() || !t_valid.defined()) return false;
    }
  }
  build_dn_selection(logits, points, gt_index, is_negative, inst_mask, labels, t_points, t_valid, sel);
  return true;
}

// The tensor path of the selection, on any device.
void tensor_dn_selection(py::handle targets, const at::Tensor& logits, const at::Tensor& gt_index,
                         const at::Tensor& is_negative, DnSelection& sel) {
  const at::Device device = logits.device();
  at::Tensor supervised = at::nonzero(gt_index.ge(0));
  sel.supervised = supervised.size(0);
  // The class target of the supervised rows only: the other rows are not scored.
  sel.cls_rows = at::zeros({sel.supervised, logits.size(-1)}, logits.options());
  if (sel.supervised == 0) return;
  sel.sb = supervised.select(1, 0);
  sel.sq = supervised.select(1, 1);
  at::Tensor inst_mask = converted(target_on(targets, "inst_mask", device), at::kBool);
  const int64_t G = inst_mask.size(1);
  if (G == 0) throw py::value_error(beyond_message(G));
  at::Tensor g = gt_index.index({sel.sb, sel.sq});
  at::Tensor in_range = g.clamp_max(G - 1);
  at::Tensor positive = is_negative.index({sel.sb, sel.sq}).logical_not();
  const int64_t K = logits.size(2);
  // Every test of the supervised queries comes back in one read.
  std::vector<at::Tensor> flags{g.ge(G).any(), inst_mask.index({sel.sb, in_range}).all()};
  py::object labels_arg = optional_item(targets, "labels");
  if (!labels_arg.is_none()) {
    at::Tensor lab = target_on(targets, "labels", device).index({sel.sb, in_range});
    flags.push_back(positive.logical_and(lab.lt(1).logical_or(lab.gt(K))).any());
  }
  at::Tensor cpu_flags = at::stack(flags).cpu();
  const bool* flag = cpu_flags.data_ptr<bool>();
  if (flag[0]) throw py::value_error(beyond_message(G));
  if (!flag[1]) throw py::value_error(padded_message);

  at::Tensor rows = at::nonzero(positive).squeeze(1);
  sel.positive = rows.size(0);
  if (sel.positive == 0) return;
  sel.pb = sel.sb.index({rows});
  sel.pq = sel.sq.index({rows});
  sel.slot = g.index({rows});
  at::Tensor labels = target_rows(targets, "labels", device, sel.pb, sel.slot, at::kLong);
  if (flag[2]) throw py::value_error(label_message(K));
  sel.cls_rows.index_put_({rows, labels - 1}, 1.0);
}

// Per instance, gt_rev where its L1 is strictly smaller, else gt_fwd.
at::Tensor choose_nearer(const at::Tensor& l1_fwd, const at::Tensor& l1_rev, const at::Tensor& gt_fwd,
                         const at::Tensor& gt_rev) {
  const int64_t M = gt_fwd.dim() >= 1 ? gt_fwd.size(0) : -1;
  const float* f = l1_fwd.dim() == 1 && l1_fwd.size(0) == M ? nt::cpu_data<float>(l1_fwd) : nullptr;
  const float* r = l1_rev.dim() == 1 && l1_rev.size(0) == M ? nt::cpu_data<float>(l1_rev) : nullptr;
  if (f && r && chooses_rows(gt_rev, gt_fwd, M)) {
    RECORD_FUNCTION("norvex_trakel::orientation", std::vector<c10::IValue>());
    std::vector<bool> flags(M);
    for (int64_t i = 0; i < M; ++i) flags[i] = r[i] < f[i];
    return choose_rows(flags, gt_rev, gt_fwd);
  }
  return at::where(l1_rev.lt(l1_fwd).view({-1, 1, 1}), gt_rev, gt_fwd);
}

py::dict dn_losses(py::object self, py::object logits_arg, py::object points_arg, py::object targets,
                   py::object gt_index_arg, py::object is_negative_arg) {
  nt::require_exact_dict(targets, "targets");
  at::Tensor logits = nt::tensor_arg(logits_arg, "logits");
  at::Tensor points = nt::tensor_arg(points_arg, "points");
  const at::Device device = logits.device();
  at::Tensor gt_index = converted(nt::tensor_arg(gt_index_arg, "gt_index"), device, at::kLong);
  at::Tensor is_negative = converted(nt::tensor_arg(is_negative_arg, "is_negative"), device, at::kBool);
  auto lead = logits.sizes().slice(0, std::min<size_t>(2, logits.dim()));
  if (gt_index.sizes() != lead || is_negative.sizes() != lead)
    throw py::value_error("dn_meta gt_index / is_negative must be (B, N_dn)");

  DnSelection sel;
  const bool on_cpu = cpu_indexing() && logits.dim() == 3 && device.is_cpu() &&
                       cpu_dn_selection(targets, logits, points, gt_index, is_negative, sel);
  if (!on_cpu) {
    sel = DnSelection();
    tensor_dn_selection(targets, logits, gt_index, is_negative, sel);
  }

  const double norm = static_cast<double>(std::max<int64_t>(1, sel.positive));
  py::dict result;
  if (sel.supervised > 0) {
    py::object focal = global("sigmoid_focal_loss")(sel.supervised_rows(logits), sel.cls_rows,
                                                   self.attr("focal_alpha"), self.attr("focal_gamma"), "sum");
    result["loss_dn_cls"] = quotients({nt::tensor_arg(focal, "sigmoid_focal_loss")}, {norm})[0];
  } else {
    result["loss_dn_cls"] = zero_of(logits);
  }
  at::Tensor pred, gt, valid;
  if (sel.positive > 0) {
    pred = sel.positive_rows(points);
    sel.read_instances(targets, device);
    const at::Tensor gt_fwd = sel.gt_fwd;
    valid = sel.valid;
    at::Tensor gt_rev = nt::tensor_arg(global("reverse_padded_points")(gt_fwd, valid), "reverse_padded_points");
    py::object l1 = global("masked_point_l1");
    at::Tensor l1_fwd = nt::tensor_arg(l1(pred, gt_fwd, valid, py::arg("reduction") = "none"), "masked_point_l1");
    at::Tensor l1_rev = nt::tensor_arg(l1(pred, gt_rev, valid, py::arg("reduction") = "none"), "masked_point_l1");
    gt = choose_nearer(l1_fwd, l1_rev, gt_fwd, gt_rev);
  }
  store_point_terms(result, {"loss_dn_points", "loss_dn_dir", "loss_dn_pad"}, self, sel.positive, pred, gt,
                    valid, points);
  return result;
}

py::dict forward(py::object self, py::object outputs, py::object targets) {
  nt::require_exact_dict(outputs, "outputs");
  nt::require_exact_dict(targets, "targets");
  py::dict losses;
  // Ctrl-C is noticed between layers (and inside the matcher between images);
  // the call then ends with the host's KeyboardInterrupt and changes nothing.
  nt::InterruptCheck interrupt(1);
  LayerPrefetch prefetch;
  prefetch_matches(self, outputs, targets, prefetch);
  const PrefetchScope scope(prefetch.layers.empty() ? nullptr : &prefetch);

  auto [logits, points] = layer_tensors(outputs);
  py::object final_logits = wrap(logits), final_points = wrap(points);
  self.attr("_check_layer")(final_logits, final_points, "pred");
  for (auto kv : as_dict(self.attr("_matched_losses")(final_logits, final_points, targets)))
    losses[kv.first] = kv.second;

  py::object aux = optional_item(outputs, "aux_outputs");
  if (nt::truth(aux)) {
    int64_t i = 0;
    py::int_ one(1);
    for (py::handle layer : aux) {
      interrupt.poll();
      auto [a_logits, a_points] = layer_tensors(layer);
      py::object al = wrap(a_logits), ap = wrap(a_points);
      self.attr("_check_layer")(al, ap, "aux_outputs[" + std::to_string(i) + "]");
      py::object k = self.attr("one_to_many_k");
      if (!nt::compare(k, one, Py_GT)) k = one;
      py::str suffix = layer_suffix(i);
      for (auto kv : as_dict(self.attr("_matched_losses")(al, ap, targets, py::arg("k") = k)))
        losses[add_objects(kv.first, suffix)] = kv.second;
      ++i;
    }
  }

  interrupt.poll();
  py::object heatmap_logits = optional_item(outputs, "heatmap_logits");
  if (!heatmap_logits.is_none() && !optional_item(targets, "heatmap").is_none()) {
    at::Tensor target = target_on(targets, "heatmap", nt::tensor_arg(heatmap_logits, "heatmap_logits").device());
    auto terms = nt::unpack_exact(global("heatmap_loss")(heatmap_logits, target), 2);
    losses["loss_hm_bce"] = terms[0];
    losses["loss_hm_dice"] = terms[1];
  }

  py::object dn = optional_item(outputs, "dn_outputs");
  if (!dn.is_none()) {
    py::object meta = dn["dn_meta"];
    std::vector<py::object> layers{dn};
    py::object dn_aux = dn.attr("get")("aux_outputs");
    if (nt::truth(dn_aux))
      for (py::handle layer : dn_aux) layers.push_back(py::reinterpret_borrow<py::object>(layer));
    // Per key, in the order of first appearance, the sum over the layers; a
    // dict finds a key's sum, so keys match as they would in one.
    std::vector<py::object> keys;
    std::vector<LayerSum> sums;
    py::dict position;
    for (size_t j = 0; j < layers.size(); ++j) {
      interrupt.poll();
      auto [d_logits, d_points] = layer_tensors(layers[j]);
      py::object dl = wrap(d_logits), dp = wrap(d_points);
      self.attr("_check_layer")(dl, dp, "dn_outputs[" + std::to_string(j) + "]");
      py::object gt_index = meta["gt_index"];
      py::object is_negative = meta["is_negative"];
      for (auto kv : as_dict(self.attr("_dn_losses")(dl, dp, targets, gt_index, is_negative))) {
        size_t n = keys.size();
        if (PyObject* at = PyDict_GetItemWithError(position.ptr(), kv.first.ptr())) {
          n = PyLong_AsSize_t(at);
        } else {
          if (PyErr_Occurred()) throw py::error_already_set();
          position[kv.first] = py::int_(n);
          keys.push_back(py::reinterpret_borrow<py::object>(kv.first));
          sums.emplace_back();
        }
        sums[n].add(kv.second);
      }
    }
    for (size_t n = 0; n < keys.size(); ++n) losses[keys[n]] = sums[n].result();
  }

  interrupt.poll();
  std::vector<py::object> names;
  std::vector<at::Tensor> components;
  for (auto kv : losses) {
    names.push_back(py::reinterpret_borrow<py::object>(kv.first));
    components.push_back(nt::tensor_arg(kv.second, "loss component"));
  }
  nt::require_finite(components, [&](size_t n) { return py::str(names[n]).cast<std::string>(); });

  std::vector<double> weights;
  for (size_t n = 0; n < names.size(); ++n)
    weights.push_back(nt::declared_float(self.attr("weight_for")(names[n]), "weight"));
  at::Tensor total = nt::weighted_total(components, weights, logits.device());
  losses["loss_total"] = total;
  return losses;
}

std::string extra_repr(py::handle self) {
  return nt::settings_text(self, {"num_classes", "p_max", "num_aux", "one_to_many_k", "focal_alpha", "focal_gamma",
                                  "aux_weight", "dn_weight"});
}

}  // namespace

PYBIND11_MODULE(criterion, m) {
  m.doc() =
      "TrakelCriterion: the set-prediction training loss of the transformer line detector "
      "(per-layer matching, one-to-many auxiliary layers, denoising, heatmap, weighted total).";
  Names& names = state.init(m);

  auto bind = [&m](const char* module, std::initializer_list<const char*> names) {
    for (const char* name : names) m.attr(name) = nt::import_from(module, name);
  };
  bind("copy", {"deepcopy"});
  bind("typing", {"Any"});
  m.attr("torch") = py::module_::import("torch");
  bind("torch", {"Tensor", "nn"});
  bind("norvex_trakel.config", {"DEFAULTS"});
  bind("norvex_trakel.labelspace", {"LabelSpace"});
  bind("norvex_trakel.losses.focal", {"sigmoid_focal_loss"});
  bind("norvex_trakel.losses.heatmap", {"heatmap_loss"});
  bind("norvex_trakel.losses.matcher", {"PolylineHungarianMatcher", "reverse_padded_points"});
  names.matcher_class = m.attr("PolylineHungarianMatcher");
  names.matcher_call = names.matcher_class.attr("__dict__")["__call__"];
  names.match_calls = nt::import_from("norvex_trakel.losses.matcher", "_match_calls");
  bind("norvex_trakel.losses.vertexterms",
       {"edge_direction_loss", "masked_point_l1", "pad_slot_loss", "segment_mask"});
  for (const char* name : vertex_term_names) names.vertex_terms.push_back(m.attr(name));
  names.point_terms = nt::import_from("norvex_trakel.losses.vertexterms", "_point_terms");

  py::dict layer_terms;
  layer_terms["loss_cls"] = "cls";
  layer_terms["loss_points"] = "points";
  layer_terms["loss_dir"] = "direction";
  layer_terms["loss_pad"] = "pad";
  m.attr("LAYER_TERMS") = layer_terms;
  py::dict dn_key;
  for (auto kv : layer_terms) {
    std::string key = kv.first.cast<std::string>();
    dn_key[kv.first] = "loss_dn_" + key.substr(5);  // "loss_cls" -> "loss_dn_cls"
  }
  m.attr("_DN_KEY") = dn_key;
  // Private: false sends every layer down the tensor-operation path.
  m.attr("_cpu_indexing") = py::bool_(true);

  nt::bind_function(m, "resolve_loss_cfg", &resolve_loss_cfg, nt::arg("cfg_loss", "dict[str, Any] | None"),
                    nt::returns("dict[str, Any]"),
                    "The package defaults' loss section (deep-copied) overlaid with cfg_loss; a 'matcher' "
                    "entry is merged key by key, every other entry replaces the default whole.");

  py::object cls = nt::make_class(m, "TrakelCriterion", py::make_tuple(m.attr("nn").attr("Module")));
  cls.attr("__doc__") =
      "TrakelCriterion(labelspace, cfg_loss, num_decoder_layers): matched focal, vertex, "
      "direction and pad terms per decoder layer, heatmap and denoising terms, weighted total.";
  names.criterion_class = cls;
  nt::bind_init(cls, &criterion_init, nt::arg("labelspace", "LabelSpace"), nt::arg("cfg_loss", "dict[str, Any] | None"),
                nt::arg("num_decoder_layers", "int"), nt::returns("None"));
  nt::bind_method(cls, "weight_for", &weight_for, nt::arg("key", "str"), nt::returns("float"),
                  "The weight of a loss key; an auxiliary-layer key the table lacks is derived "
                  "(base weight x aux_weight) and kept.");
  nt::bind_method(cls, "forward", &forward, nt::arg("outputs", "dict[str, Any]"),
                  nt::arg("targets", "dict[str, Tensor]"), nt::returns("dict[str, Tensor]"),
                  "The unweighted loss components in key order, then loss_total.");
  nt::bind_method(cls, "_check_layer", &check_layer, nt::arg("logits", "Tensor"), nt::arg("points", "Tensor"),
                  nt::arg("name", "str"), nt::returns("None"));
  nt::bind_method(cls, "_point_terms", &point_terms, nt::arg("pred", "Tensor"), nt::arg("gt", "Tensor"),
                  nt::arg("valid", "Tensor"), nt::returns("tuple[Tensor, Tensor, Tensor]"));
  nt::bind_staticmethod(cls, "_tile_targets", &tile_targets, nt::arg("targets", "dict[str, Tensor]"),
                        nt::arg("k", "int"), nt::returns("dict[str, Tensor]"));
  nt::bind_method(cls, "_matched_losses", &matched_losses, nt::arg("logits", "Tensor"), nt::arg("points", "Tensor"),
                  nt::arg("targets", "dict[str, Tensor]"), nt::arg("k", "int") = 1, nt::returns("dict[str, Tensor]"));
  nt::bind_method(cls, "_dn_losses", &dn_losses, nt::arg("logits", "Tensor"), nt::arg("points", "Tensor"),
                  nt::arg("targets", "dict[str, Tensor]"), nt::arg("gt_index", "Tensor"),
                  nt::arg("is_negative", "Tensor"), nt::returns("dict[str, Tensor]"));
  nt::bind_method(cls, "extra_repr", &extra_repr, nt::returns("str"), "The criterion's settings, shown in its repr.");
  names.matched_losses = cls.attr("__dict__")["_matched_losses"];
  names.tile_targets = cls.attr("__dict__")["_tile_targets"];
  const auto entry = [&cls](const char* name) {
    return py::reinterpret_borrow<py::object>(_PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                                                             py::str(name).ptr()));
  };
  names.getattribute = entry("__getattribute__");
  names.getattr = entry("__getattr__");
  m.attr("TrakelCriterion") = cls;
}

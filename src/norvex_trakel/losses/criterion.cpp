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
// does not grow with the batch size.
#include <torch/extension.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/py/pyconv.h"
#include "support/py/tensor_arg.h"
#include "support/shape_text.h"

namespace py = pybind11;

namespace {

// Set once at initialisation and kept for the life of the process.
PyObject* module_dict = nullptr;
PyObject* criterion_class = nullptr;

py::object global(const char* name) { return nt::module_global(module_dict, name); }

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

int64_t int_attr(py::handle obj, const char* name) {
  return nt::declared_int64(nt::host_int(obj.attr(name)), name);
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

py::object add_objects(py::handle a, py::handle b) {
  PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object multiply_objects(py::handle a, py::handle b) {
  PyObject* r = PyNumber_Multiply(a.ptr(), b.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

bool compare(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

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

// ---- configuration --------------------------------------------------------

py::object resolve_loss_cfg(py::object cfg_loss) {
  require_dict_or_none(cfg_loss, "cfg_loss");
  py::object cfg = global("deepcopy")(py::object(global("DEFAULTS")["loss"]));
  if (!cfg_loss.is_none()) {
    py::str matcher_key("matcher");
    for (auto kv : py::reinterpret_borrow<py::dict>(cfg_loss)) {
      if (compare(kv.first, matcher_key, Py_EQ)) {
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
  py::module_::import("builtins").attr("super")(py::handle(criterion_class), self).attr("__init__")();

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
  if (compare(one_to_many, zero, Py_LT)) one_to_many = zero;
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
  int64_t num_classes = int_attr(self, "num_classes");
  if (ls.size() != 3 || ls[2] != num_classes)
    throw py::value_error(layer + ": pred_logits must be (B, N, " + std::to_string(num_classes) +
                          "), got " + nt::shape_text(ls));
  std::vector<int64_t> ps = sizes_of(points);
  int64_t p_max = int_attr(self, "p_max");
  if (ps.size() != 4 || ps[2] != p_max || ps[3] != 2)
    throw py::value_error(layer + ": pred_points must be (B, N, " + std::to_string(p_max) +
                          ", 2), got " + nt::shape_text(ps));
  if (ps[0] != ls[0] || ps[1] != ls[1])
    throw py::value_error(layer + ": pred_logits " + nt::shape_text(ls) + " and pred_points " +
                          nt::shape_text(ps) + " disagree");
}

py::tuple point_terms(py::object self, py::object pred, py::object gt, py::object valid) {
  (void)self;
  at::Tensor mask = nt::tensor_arg(valid, "valid");
  at::Tensor valid_slots = mask.sum(at::kFloat);
  at::Tensor n_pts = valid_slots.clamp_min(1.0);
  at::Tensor n_seg = nt::tensor_arg(global("segment_mask")(gt, valid), "segment_mask").sum(at::kFloat).clamp_min(1.0);
  // The padded slots are the others: exact in fp32 for any count below 2^24.
  at::Tensor n_pad = (static_cast<double>(mask.numel()) - valid_slots).clamp_min(1.0);
  at::Tensor l1 = nt::tensor_arg(global("masked_point_l1")(pred, gt, valid), "masked_point_l1") / n_pts;
  at::Tensor dir = nt::tensor_arg(global("edge_direction_loss")(pred, gt, valid), "edge_direction_loss") / n_seg;
  at::Tensor pad = nt::tensor_arg(global("pad_slot_loss")(pred, gt, valid), "pad_slot_loss") / n_pad;
  return py::make_tuple(l1, dir, pad);
}

py::dict tile_targets(py::object targets, py::object k_arg) {
  int64_t k = nt::declared_int64(k_arg, "k");
  nt::require_exact_dict(targets, "targets");
  py::dict tiled;
  tiled["labels"] = tensor_item(targets, "labels").repeat({1, k});
  tiled["points"] = tensor_item(targets, "points").repeat({1, k, 1, 1});
  tiled["valid"] = tensor_item(targets, "valid").repeat({1, k, 1});
  tiled["inst_mask"] = tensor_item(targets, "inst_mask").repeat({1, k});
  return tiled;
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

  if (k > 1) {
    int64_t max_gt = 0;
    if (G > 0) {
      at::Tensor per_image = converted(tensor_item(targets, "inst_mask"), at::kBool).sum(1);
      if (per_image.numel() > 0) max_gt = per_image.max().item<int64_t>();
    }
    k = std::max<int64_t>(1, std::min<int64_t>(k, logits.size(1) / std::max<int64_t>(1, max_gt + 1)));
  }
  py::object match_targets = k > 1 ? self.attr("_tile_targets")(targets, k) : targets;
  py::object indices = self.attr("matcher")(logits_arg, points_arg, match_targets);

  std::vector<std::vector<py::object>> entries;
  for (py::handle entry : indices) entries.push_back(nt::unpack_exact(entry, 3));
  std::vector<at::Tensor> qs, gs, revs;
  std::vector<int64_t> image_of_row;
  for (size_t b = 0; b < entries.size(); ++b) {
    at::Tensor q = nt::tensor_arg(entries[b][0], "q");
    if (q.numel() == 0) continue;
    qs.push_back(converted(q, device, at::kLong));
    gs.push_back(converted(nt::tensor_arg(entries[b][1], "g"), device, at::kLong));
    revs.push_back(converted(nt::tensor_arg(entries[b][2], "rev"), device, at::kBool));
    image_of_row.insert(image_of_row.end(), q.numel(), static_cast<int64_t>(b));
  }
  const int64_t num_matched = static_cast<int64_t>(image_of_row.size());

  at::Tensor cls_target = at::zeros_like(logits);
  at::Tensor pred, gt, valid;
  if (num_matched > 0) {
    at::Tensor bi = at::tensor(image_of_row, at::TensorOptions().dtype(at::kLong));
    if (bi.device() != device) bi = bi.to(device);
    at::Tensor qi = cat_rows(qs);
    at::Tensor gi = cat_rows(gs);
    if (k > 1) gi = gi.remainder(G);  // tiled slot t is a copy of slot t mod G
    at::Tensor labels = target_rows(targets, "labels", device, bi, gi, at::kLong);
    // One-hot rows by scatter: a label outside 1..K is an index error, never a
    // wrapped column.
    at::Tensor rows = at::zeros({num_matched, logits.size(2)}, logits.options())
                          .scatter_(1, (labels - 1).unsqueeze(1), 1.0);
    cls_target.index_put_({bi, qi}, rows);
    at::Tensor gt_fwd = target_rows(targets, "points", device, bi, gi, at::kFloat);
    valid = target_rows(targets, "valid", device, bi, gi, at::kBool);
    at::Tensor gt_rev = nt::tensor_arg(global("reverse_padded_points")(gt_fwd, valid), "reverse_padded_points");
    gt = at::where(cat_rows(revs).view({-1, 1, 1}), gt_rev, gt_fwd);
    pred = points.index({bi, qi});
  }

  // The count is known on the host; dividing by it as a scalar is the same fp32
  // division as by a 0-dim tensor holding it, without making one.
  const double norm = static_cast<double>(std::max<int64_t>(1, num_matched));
  py::object focal = global("sigmoid_focal_loss")(logits_arg, cls_target, self.attr("focal_alpha"),
                                                 self.attr("focal_gamma"), "sum");
  py::dict result;
  result["loss_cls"] = nt::tensor_arg(focal, "sigmoid_focal_loss") / norm;
  store_point_terms(result, {"loss_points", "loss_dir", "loss_pad"}, self, num_matched, pred, gt, valid, points);
  return result;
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

  at::Tensor supervised = at::nonzero(gt_index.ge(0));
  const int64_t num_supervised = supervised.size(0);
  // The class target of the supervised rows only: the other rows are not scored.
  at::Tensor cls_rows = at::zeros({num_supervised, logits.size(-1)}, logits.options());
  at::Tensor sb, sq, pb, pq, slot;
  int64_t num_positive = 0;
  if (num_supervised > 0) {
    sb = supervised.select(1, 0);
    sq = supervised.select(1, 1);
    at::Tensor inst_mask = converted(target_on(targets, "inst_mask", device), at::kBool);
    const int64_t G = inst_mask.size(1);
    const std::string beyond = "dn_meta.gt_index refers to an instance slot at or beyond G = " + std::to_string(G);
    if (G == 0) throw py::value_error(beyond);
    at::Tensor g = gt_index.index({sb, sq});
    at::Tensor in_range = g.clamp_max(G - 1);
    at::Tensor positive = is_negative.index({sb, sq}).logical_not();
    const int64_t K = logits.size(2);
    // Every test of the supervised queries comes back in one read.
    std::vector<at::Tensor> flags{g.ge(G).any(), inst_mask.index({sb, in_range}).all()};
    py::object labels_arg = optional_item(targets, "labels");
    if (!labels_arg.is_none()) {
      at::Tensor lab = target_on(targets, "labels", device).index({sb, in_range});
      flags.push_back(positive.logical_and(lab.lt(1).logical_or(lab.gt(K))).any());
    }
    at::Tensor host_flags = at::stack(flags).cpu();
    const bool* flag = host_flags.data_ptr<bool>();
    if (flag[0]) throw py::value_error(beyond);
    if (!flag[1]) throw py::value_error("dn_meta.gt_index refers to a padded (inst_mask False) instance");

    at::Tensor rows = at::nonzero(positive).squeeze(1);
    num_positive = rows.size(0);
    if (num_positive > 0) {
      pb = sb.index({rows});
      pq = sq.index({rows});
      slot = g.index({rows});
      at::Tensor labels = target_rows(targets, "labels", device, pb, slot, at::kLong);
      if (flag[2])
        throw py::value_error("dn_meta.gt_index refers to an instance whose label is outside 1.." +
                              std::to_string(K));
      cls_rows.index_put_({rows, labels - 1}, 1.0);
    }
  }

  const double norm = static_cast<double>(std::max<int64_t>(1, num_positive));
  py::dict result;
  if (num_supervised > 0) {
    py::object focal = global("sigmoid_focal_loss")(logits.index({sb, sq}), cls_rows,
                                                   self.attr("focal_alpha"), self.attr("focal_gamma"), "sum");
    result["loss_dn_cls"] = nt::tensor_arg(focal, "sigmoid_focal_loss") / norm;
  } else {
    result["loss_dn_cls"] = zero_of(logits);
  }
  at::Tensor pred, gt, valid;
  if (num_positive > 0) {
    pred = points.index({pb, pq});
    at::Tensor gt_fwd = target_rows(targets, "points", device, pb, slot, at::kFloat);
    valid = target_rows(targets, "valid", device, pb, slot, at::kBool);
    at::Tensor gt_rev = nt::tensor_arg(global("reverse_padded_points")(gt_fwd, valid), "reverse_padded_points");
    py::object l1 = global("masked_point_l1");
    at::Tensor l1_fwd = nt::tensor_arg(l1(pred, gt_fwd, valid, py::arg("reduction") = "none"), "masked_point_l1");
    at::Tensor l1_rev = nt::tensor_arg(l1(pred, gt_rev, valid, py::arg("reduction") = "none"), "masked_point_l1");
    gt = at::where(l1_rev.lt(l1_fwd).view({-1, 1, 1}), gt_rev, gt_fwd);
  }
  store_point_terms(result, {"loss_dn_points", "loss_dn_dir", "loss_dn_pad"}, self, num_positive, pred, gt,
                    valid, points);
  return result;
}

py::dict forward(py::object self, py::object outputs, py::object targets) {
  nt::require_exact_dict(outputs, "outputs");
  nt::require_exact_dict(targets, "targets");
  py::dict losses;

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
      auto [a_logits, a_points] = layer_tensors(layer);
      py::object al = wrap(a_logits), ap = wrap(a_points);
      self.attr("_check_layer")(al, ap, "aux_outputs[" + std::to_string(i) + "]");
      py::object k = self.attr("one_to_many_k");
      if (!compare(k, one, Py_GT)) k = one;
      py::str suffix = layer_suffix(i);
      for (auto kv : as_dict(self.attr("_matched_losses")(al, ap, targets, py::arg("k") = k)))
        losses[add_objects(kv.first, suffix)] = kv.second;
      ++i;
    }
  }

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
    py::dict acc;
    for (size_t j = 0; j < layers.size(); ++j) {
      auto [d_logits, d_points] = layer_tensors(layers[j]);
      py::object dl = wrap(d_logits), dp = wrap(d_points);
      self.attr("_check_layer")(dl, dp, "dn_outputs[" + std::to_string(j) + "]");
      py::object gt_index = meta["gt_index"];
      py::object is_negative = meta["is_negative"];
      for (auto kv : as_dict(self.attr("_dn_losses")(dl, dp, targets, gt_index, is_negative))) {
        if (acc.contains(kv.first))
          acc[kv.first] = add_objects(py::object(acc[kv.first]), kv.second);
        else
          acc[kv.first] = kv.second;
      }
    }
    for (auto kv : acc) losses[kv.first] = kv.second;
  }

  std::vector<py::object> names;
  std::vector<at::Tensor> components;
  for (auto kv : losses) {
    names.push_back(py::reinterpret_borrow<py::object>(kv.first));
    components.push_back(nt::tensor_arg(kv.second, "loss component"));
  }
  at::Tensor finite;
  {
    // Stacked without history: the test adds nothing to the autograd graph.
    torch::NoGradGuard no_grad;
    finite = at::isfinite(at::stack(components));
  }
  if (!finite.all().item<bool>()) {
    at::Tensor flags = finite.cpu();
    const bool* ok = flags.data_ptr<bool>();
    std::string bad;
    for (size_t n = 0; n < names.size(); ++n) {
      if (ok[n]) continue;
      if (!bad.empty()) bad += ", ";
      bad += py::str(names[n]).cast<std::string>();
    }
    throw py::value_error("non-finite loss component(s): " + bad);
  }

  at::Tensor total = at::zeros({}, logits.options().dtype(at::kFloat));
  for (size_t n = 0; n < names.size(); ++n)
    total = total + components[n] * nt::declared_float(self.attr("weight_for")(names[n]), "weight");
  losses["loss_total"] = total;
  return losses;
}

}  // namespace

PYBIND11_MODULE(criterion, m) {
  m.doc() =
      "TrakelCriterion: the set-prediction training loss of the transformer line detector "
      "(per-layer matching, one-to-many auxiliary layers, denoising, heatmap, weighted total).";
  module_dict = py::object(m.attr("__dict__")).release().ptr();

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
  bind("norvex_trakel.losses.vertexterms",
       {"edge_direction_loss", "masked_point_l1", "pad_slot_loss", "segment_mask"});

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

  m.def("resolve_loss_cfg", &resolve_loss_cfg, py::arg("cfg_loss"),
        "The package defaults' loss section (deep-copied) overlaid with cfg_loss; a 'matcher' "
        "entry is merged key by key, every other entry replaces the default whole.");

  py::object cls = nt::make_class(m, "TrakelCriterion", py::make_tuple(m.attr("nn").attr("Module")));
  cls.attr("__doc__") =
      "TrakelCriterion(labelspace, cfg_loss, num_decoder_layers): matched focal, vertex, "
      "direction and pad terms per decoder layer, heatmap and denoising terms, weighted total.";
  criterion_class = py::object(cls).release().ptr();
  nt::def_init(cls, &criterion_init, py::arg("labelspace"), py::arg("cfg_loss"),
                 py::arg("num_decoder_layers"));
  nt::def_method(cls, "weight_for", &weight_for, py::arg("key"),
                 "The weight of a loss key; an auxiliary-layer key the table lacks is derived "
                 "(base weight x aux_weight) and kept.");
  nt::def_method(cls, "forward", &forward, py::arg("outputs"), py::arg("targets"),
                 "The unweighted loss components in key order, then loss_total.");
  nt::def_method(cls, "_check_layer", &check_layer, py::arg("logits"), py::arg("points"), py::arg("name"));
  nt::def_method(cls, "_point_terms", &point_terms, py::arg("pred"), py::arg("gt"), py::arg("valid"));
  nt::def_staticmethod(cls, "_tile_targets", &tile_targets, py::arg("targets"), py::arg("k"));
  nt::def_method(cls, "_matched_losses", &matched_losses, py::arg("logits"), py::arg("points"),
                 py::arg("targets"), py::arg("k") = 1);
  nt::def_method(cls, "_dn_losses", &dn_losses, py::arg("logits"), py::arg("points"), py::arg("targets"),
                 py::arg("gt_index"), py::arg("is_negative"));
  m.attr("TrakelCriterion") = cls;
}

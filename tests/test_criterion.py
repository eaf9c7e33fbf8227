import copy
import math
import re
import types
from types import SimpleNamespace

import numpy as np
import pytest
import torch

from norvex_trakel.config import DEFAULTS
from norvex_trakel.labelspace import LabelSpace
from norvex_trakel.losses import criterion as C

from helpers import DictSub, StrSub, ref_focal, ref_heatmap, ref_reverse, threads  # noqa: F401 (a fixture)

K, P = 3, 4
BASE = ["loss_cls", "loss_points", "loss_dir", "loss_pad"]
DN = ["loss_dn_cls", "loss_dn_points", "loss_dn_dir", "loss_dn_pad"]


def labelspace(k=K, p=P):
    return LabelSpace([f"c{i}" for i in range(k)], p_max=p)


# ---- builders ----------------------------------------------------------------

def make_targets(counts, G, seed=0):
    """Instances 0..n-1 of each image are real, with 2..P valid vertices and the
    last valid vertex repeated into the padded slots."""
    gen = torch.Generator().manual_seed(seed)
    B = len(counts)
    labels = torch.zeros(B, G, dtype=torch.long)
    points = torch.rand(B, G, P, 2, generator=gen)
    valid = torch.zeros(B, G, P, dtype=torch.bool)
    inst = torch.zeros(B, G, dtype=torch.bool)
    for b, n in enumerate(counts):
        for j in range(n):
            length = 2 + (b + j) % (P - 1)
            labels[b, j] = 1 + (b + 2 * j) % K
            valid[b, j, :length] = True
            inst[b, j] = True
            points[b, j, length:] = points[b, j, length - 1]
    return {"labels": labels, "points": points, "valid": valid, "inst_mask": inst}


def make_layer(B, N, seed=1):
    gen = torch.Generator().manual_seed(seed)
    return {"pred_logits": torch.randn(B, N, K, generator=gen),
            "pred_points": torch.rand(B, N, P, 2, generator=gen)}


def index_triples(spec):
    return [(torch.tensor(q, dtype=torch.long), torch.tensor(g, dtype=torch.long),
             torch.tensor(r, dtype=torch.bool)) for q, g, r in spec]


class FixedMatcher(torch.nn.Module):
    """Returns the same (q, g, rev) lists for every call, or what a function of
    the call number and the targets gives; records the targets it received."""

    def __init__(self, spec):
        super().__init__()
        self.spec = spec
        self.calls = []

    def forward(self, logits, points, targets):
        self.calls.append(targets)
        spec = self.spec(len(self.calls) - 1, targets) if callable(self.spec) else self.spec
        return index_triples(spec)


class RecordingMatcher(torch.nn.Module):
    def __init__(self, inner):
        super().__init__()
        self.inner = inner
        self.log = []

    def forward(self, logits, points, targets):
        out = self.inner(logits, points, targets)
        self.log.append((targets, [tuple(e) for e in out]))
        return out


def criterion(layers=1, cfg=None, matcher=None, cls=None):
    c = (cls or C.TrakelCriterion)(labelspace(), cfg, layers)
    if matcher is not None:
        c.matcher = matcher
    return c


def dn_meta(gt_index, is_negative):
    return {"gt_index": torch.tensor(gt_index), "is_negative": torch.tensor(is_negative)}


# ---- pure-PyTorch reference --------------------------------------------------

def ref_l1_rows(pred, gt, valid):
    return ((pred - gt).abs().sum(-1) * valid.float()).sum(-1)


def ref_terms(pred, gt, valid):
    l1 = ref_l1_rows(pred, gt, valid).sum()
    gseg, pseg = gt[:, 1:] - gt[:, :-1], pred[:, 1:] - pred[:, :-1]
    seg = valid[:, :-1] & valid[:, 1:] & (gseg.norm(dim=-1) > 1e-6)
    cos = (pseg * gseg).sum(-1) / (pseg.norm(dim=-1) * gseg.norm(dim=-1)).clamp_min(1e-12)
    direction = ((1 - cos) * seg.float()).sum()
    last = gt[torch.arange(len(gt)), (valid.sum(1) - 1).clamp_min(0)]
    pad = ((pred - last[:, None]).abs().sum(-1) * (~valid).float()).sum()
    return (l1 / max(1, int(valid.sum())), direction / max(1, int(seg.sum())),
            pad / max(1, int((~valid).sum())))


def ref_layer(logits, points, targets, indices, alpha, gamma):
    target = torch.zeros_like(logits)
    preds, gts, valids = [], [], []
    for b, (q, g, rev) in enumerate(indices):
        if len(q) == 0:
            continue
        target[b, q, targets["labels"][b, g].long() - 1] = 1.0
        fwd, v = targets["points"][b, g].float(), targets["valid"][b, g]
        gts.append(torch.where(rev[:, None, None], ref_reverse(fwd, v), fwd))
        preds.append(points[b, q])
        valids.append(v)
    m = sum(len(q) for q, _, _ in indices)
    out = {"loss_cls": ref_focal(logits, target, alpha, gamma).sum() / max(1, m)}
    terms = ref_terms(torch.cat(preds), torch.cat(gts), torch.cat(valids)) if m else (torch.tensor(0.0),) * 3
    out.update(zip(BASE[1:], terms))
    return out


def ref_dn(logits, points, targets, gt_index, is_negative, alpha, gamma):
    sup = gt_index >= 0
    pos = sup & ~is_negative
    pb, pq = pos.nonzero(as_tuple=True)
    g = gt_index[pb, pq]
    target = torch.zeros_like(logits)
    target[pb, pq, targets["labels"][pb, g] - 1] = 1.0
    out = {"loss_dn_cls": ref_focal(logits[sup], target[sup], alpha, gamma).sum() / max(1, len(pb))}
    if len(pb):
        pred, fwd, v = points[pb, pq], targets["points"][pb, g].float(), targets["valid"][pb, g]
        rev = ref_reverse(fwd, v)
        use_rev = ref_l1_rows(pred, rev, v) < ref_l1_rows(pred, fwd, v)
        terms = ref_terms(pred, torch.where(use_rev[:, None, None], rev, fwd), v)
    else:
        terms = (torch.tensor(0.0),) * 3
    out.update(zip(DN[1:], terms))
    return out


# ---- module, configuration, construction -------------------------------------

def test_module_binds_names_and_constants():
    from norvex_trakel.losses import focal, heatmap, matcher, vertexterms
    import norvex_trakel.config as config
    import norvex_trakel.labelspace as ls
    assert C.DEFAULTS is config.DEFAULTS and C.LabelSpace is ls.LabelSpace
    assert C.sigmoid_focal_loss is focal.sigmoid_focal_loss and C.heatmap_loss is heatmap.heatmap_loss
    assert C.PolylineHungarianMatcher is matcher.PolylineHungarianMatcher
    assert C.reverse_padded_points is matcher.reverse_padded_points
    for name in ["edge_direction_loss", "masked_point_l1", "pad_slot_loss", "segment_mask"]:
        assert getattr(C, name) is getattr(vertexterms, name)
    assert C.torch is torch and C.nn is torch.nn and C.Tensor is torch.Tensor and C.deepcopy is copy.deepcopy
    assert type(C.LAYER_TERMS) is dict and list(C.LAYER_TERMS.items()) == [
        ("loss_cls", "cls"), ("loss_points", "points"), ("loss_dir", "direction"), ("loss_pad", "pad")]
    assert type(C._DN_KEY) is dict and list(C._DN_KEY.items()) == list(zip(BASE, DN))
    assert not hasattr(C, "__all__")
    assert issubclass(C.TrakelCriterion, torch.nn.Module)
    assert C.TrakelCriterion.__module__ == "norvex_trakel.losses.criterion"


def test_resolve_gives_fresh_deep_copies_of_the_defaults():
    a, b = C.resolve_loss_cfg(None), C.resolve_loss_cfg(cfg_loss={})
    assert type(a) is dict and a == b == DEFAULTS["loss"] and a is not b
    a["matcher"]["cls"] = 99.0
    a["cls"] = 0.0
    assert DEFAULTS["loss"]["matcher"]["cls"] == 2.0 and DEFAULTS["loss"]["cls"] == 2.0
    assert C.resolve_loss_cfg(None) == b


def test_resolve_overlays_entries_and_merges_matcher():
    sub, given = {"x": 1}, {"cls": 7.0}
    cfg_loss = {"matcher": given, "pad": sub, "extra": sub}
    before = copy.deepcopy(cfg_loss)
    r = C.resolve_loss_cfg(cfg_loss)
    assert r["matcher"] == {"cls": 7.0, "points": 5.0} and r["matcher"] is not given
    assert r["pad"] is sub and r["extra"] is sub and list(r)[-1] == "extra"
    assert cfg_loss == before
    assert C.resolve_loss_cfg({"matcher": None})["matcher"] == {"cls": 2.0, "points": 5.0}
    assert C.resolve_loss_cfg({"matcher": [("points", 1)]})["matcher"] == {"cls": 2.0, "points": 1}


def test_resolve_reads_defaults_at_call_time_and_replaces_dicts_whole(monkeypatch):
    monkeypatch.setattr(C, "DEFAULTS", {"loss": {"matcher": {"cls": 1}, "sub": {"a": 1, "b": 2}}})
    assert C.resolve_loss_cfg({"sub": {"a": 3}}) == {"matcher": {"cls": 1}, "sub": {"a": 3}}


@pytest.mark.parametrize("defaults, cfg_loss, error", [
    ({}, None, KeyError("loss")),
    ({"loss": {"cls": 1.0}}, {"matcher": {"cls": 1}}, KeyError("matcher")),
    ({"loss": {"matcher": {}}}, {"matcher": 5}, TypeError),
    ({"loss": {"matcher": {}}}, {"matcher": "ab"}, ValueError),
    ({"loss": ["not", "a", "dict"]}, None, TypeError),
])
def test_resolve_failures_leave_inputs_unchanged(monkeypatch, defaults, cfg_loss, error):
    monkeypatch.setattr(C, "DEFAULTS", defaults)
    snapshot = copy.deepcopy((defaults, cfg_loss))
    kind = error if isinstance(error, type) else type(error)
    with pytest.raises(kind) as e:
        C.resolve_loss_cfg(cfg_loss)
    if isinstance(error, KeyError):
        assert e.value.args == error.args
    assert (defaults, cfg_loss) == snapshot


@pytest.mark.parametrize("bad", [[], "cls", 0, DictSub()])
def test_cfg_loss_must_be_exactly_a_dict_or_none(bad):
    with pytest.raises(TypeError):
        C.resolve_loss_cfg(bad)
    with pytest.raises(TypeError):
        C.TrakelCriterion(labelspace(), bad, 3)


def test_constructor_sets_settings_matcher_and_weight_table():
    cfg = {"one_to_many_k": 3, "aux_weight": 0.5, "dn_weight": 2, "matcher": {"cls": 4}}
    c = C.TrakelCriterion(labelspace=labelspace(), cfg_loss=cfg, num_decoder_layers=3)
    assert c.cfg == C.resolve_loss_cfg(cfg)
    assert (c.num_classes, c.p_max, c.one_to_many_k, c.num_aux) == (K, P, 3, 2)
    assert (c.focal_alpha, c.focal_gamma, c.aux_weight, c.dn_weight) == (0.25, 2.0, 0.5, 2.0)
    assert all(type(getattr(c, a)) is float for a in ["focal_alpha", "focal_gamma", "aux_weight", "dn_weight"])
    assert (c.matcher.cost_class, c.matcher.cost_point, c.matcher.focal_alpha, c.matcher.focal_gamma) == (
        4.0, 5.0, 0.25, 2.0)
    base = {"loss_cls": 2.0, "loss_points": 5.0, "loss_dir": 0.005, "loss_pad": 1.0}
    assert c.base_weights == base and c.weights is not c.base_weights
    expected = list(base.items()) + [("loss_hm_bce", 1.0), ("loss_hm_dice", 1.0)]
    for i in range(2):
        expected += [(f"{k}_l{i}", w * 0.5) for k, w in base.items()]
    expected += [(C._DN_KEY[k], w * 2.0) for k, w in base.items()]
    assert list(c.weights.items()) == expected
    assert all(type(w) is float for w in c.weights.values())


def test_constructor_builds_the_matcher_by_keyword(monkeypatch):
    seen = []
    monkeypatch.setattr(C, "PolylineHungarianMatcher", lambda *a, **kw: seen.append((a, kw)) or "m")
    c = C.TrakelCriterion(labelspace(), {"matcher": {"points": "3"}, "focal_gamma": 1}, 1)
    assert c.matcher == "m"
    assert seen == [((), {"cost_class": 2.0, "cost_point": 3.0, "focal_alpha": 0.25, "focal_gamma": 1.0})]
    assert list(seen[0][1]) == ["cost_class", "cost_point", "focal_alpha", "focal_gamma"]


@pytest.mark.parametrize("layers, num_aux", [(1, 0), (0, 0), (-3, 0), (True, 0), (3, 2), (6.9, 5)])
def test_num_decoder_layers_sets_the_auxiliary_weights(layers, num_aux):
    c = C.TrakelCriterion(labelspace(), None, layers)
    assert c.num_aux == num_aux and len(c.weights) == 10 + 4 * num_aux
    assert list(c.weights)[4:6] == ["loss_hm_bce", "loss_hm_dice"] and list(c.weights)[-4:] == DN
    assert [k for k in c.weights if "_l" in k] == [f"{k}_l{i}" for i in range(num_aux) for k in BASE]


@pytest.mark.parametrize("value, expected", [(None, 0), (-3, 0), (2.5, 2), ("4", 4), (0, 0)])
def test_one_to_many_k_setting(value, expected):
    cfg = {} if value is None else {"one_to_many_k": value}
    assert C.TrakelCriterion(labelspace(), cfg, 1).one_to_many_k == expected


@pytest.mark.parametrize("args", [
    (labelspace(), None, "3"), (labelspace(), None, None), (labelspace(), None), (labelspace(), [], 2)])
def test_constructor_argument_errors(args):
    with pytest.raises(TypeError):
        C.TrakelCriterion(*args)


@pytest.mark.parametrize("drop, cfg, error", [
    (["focal_alpha", "cls"], None, KeyError("focal_alpha")),
    (["matcher"], None, KeyError("matcher")),
    (["heatmap_dice"], None, KeyError("heatmap_dice")),
    ([], {"pad": None}, TypeError),
    ([], {"pad": "abc"}, ValueError),
    ([], {"matcher": {"cls": None}}, TypeError),
])
def test_constructor_configuration_errors(monkeypatch, drop, cfg, error):
    loss = copy.deepcopy(DEFAULTS["loss"])
    for key in drop:
        del loss[key]
    monkeypatch.setattr(C, "DEFAULTS", {"loss": loss})
    kind = error if isinstance(error, type) else type(error)
    with pytest.raises(kind) as e:
        C.TrakelCriterion(labelspace(), cfg, 2)
    if isinstance(error, KeyError):
        assert e.value.args == error.args


def test_constructor_reads_the_labelspace_with_int():
    c = C.TrakelCriterion(SimpleNamespace(num_classes="5", p_max=7.9), {"pad": "1.5"}, 1)
    assert (c.num_classes, c.p_max, c.weights["loss_pad"]) == (5, 7, 1.5)
    with pytest.raises(AttributeError):
        C.TrakelCriterion(SimpleNamespace(num_classes=3), None, 1)


def test_weight_for_derives_and_keeps_auxiliary_weights():
    c = C.TrakelCriterion(labelspace(), {"aux_weight": 0.5}, 3)
    assert c.weight_for("loss_points_l1") == 2.5
    assert c.weight_for(key="loss_cls_l5") == 1.0 and list(c.weights)[-1] == "loss_cls_l5"
    n = len(c.weights)
    assert c.weight_for("loss_cls_l5") == 1.0 and len(c.weights) == n
    assert c.weight_for("loss_pad_lx") == 0.5 and c.weight_for("loss_pad_l") == 0.5
    sentinel = object()
    c.weights["loss_dir"] = sentinel
    assert c.weight_for("loss_dir") is sentinel
    c.aux_weight = 10.0
    assert c.weight_for("loss_points_l7") == 50.0 and c.weights["loss_points_l0"] == 2.5


@pytest.mark.parametrize("key", ["loss_hm_bce_l0", "loss_dn_cls_l0", "loss_cls_l1_l2", "loss_total", "loss_x"])
def test_weight_for_unknown_keys(key):
    c = C.TrakelCriterion(labelspace(), None, 3)
    before = dict(c.weights)
    with pytest.raises(KeyError) as e:
        c.weight_for(key)
    assert e.value.args == ("no weight for loss key " + repr(key),)
    assert c.weights == before


@pytest.mark.parametrize("key", [None, StrSub("loss_cls"), 3])
def test_weight_for_needs_exactly_a_str(key):
    with pytest.raises(TypeError):
        C.TrakelCriterion(labelspace(), None, 3).weight_for(key)


# ---- shape tests -----------------------------------------------------------------

@pytest.mark.parametrize("lshape, pshape, message", [
    ((2, 5), (2, 5, P, 2), "pred_logits must be (B, N, 3), got (2, 5)"),
    ((2, 5, 4), (2, 5, P, 2), "pred_logits must be (B, N, 3), got (2, 5, 4)"),
    ((2, 5, 3), (2, 5, P, 3), "pred_points must be (B, N, 4, 2), got (2, 5, 4, 3)"),
    ((2, 5, 3), (5, P, 2), "pred_points must be (B, N, 4, 2), got (5, 4, 2)"),
    ((2, 5, 3), (2, 4, P, 2), "pred_logits (2, 5, 3) and pred_points (2, 4, 4, 2) disagree"),
])
def test_check_layer_messages(lshape, pshape, message):
    c = criterion()
    with pytest.raises(ValueError) as e:
        c._check_layer(torch.zeros(lshape), torch.zeros(pshape), "pred")
    assert str(e.value) == "pred: " + message
    with pytest.raises(ValueError) as e:
        c(dict(pred_logits=torch.zeros(lshape), pred_points=torch.zeros(pshape)), make_targets([1], 2))
    assert str(e.value) == "pred: " + message


def test_check_layer_accepts_good_shapes_and_needs_a_str_name():
    c = criterion()
    assert c._check_layer(np.zeros((2, 5, K)), np.zeros((2, 5, P, 2)), name="x") is None
    with pytest.raises(TypeError):
        c._check_layer(torch.zeros(2, 5, K), torch.zeros(2, 5, P, 2), StrSub("pred"))


def test_layer_names_in_shape_errors():
    c = criterion(matcher=FixedMatcher([([], [], [])]))
    t = make_targets([1], 2)
    bad = {"pred_logits": torch.zeros(1, 5, K), "pred_points": torch.zeros(1, 5, P, 3)}
    meta = dn_meta([[-1] * 5], [[False] * 5])
    with pytest.raises(ValueError, match=re.escape("aux_outputs[1]: pred_points")):
        c({**make_layer(1, 5), "aux_outputs": [make_layer(1, 5), bad]}, t)
    dn = {**make_layer(1, 5), "dn_meta": meta, "aux_outputs": [make_layer(1, 5), bad]}
    with pytest.raises(ValueError, match=re.escape("dn_outputs[2]: pred_points")):
        c({**make_layer(1, 5), "dn_outputs": dn}, t)


# ---- forward: keys, weights, total -------------------------------------------------

def full_outputs(B=2, N=6, n_aux=0, heatmap=True, dn_layers=0, N_dn=4):
    out = make_layer(B, N, seed=10)
    if n_aux:
        out["aux_outputs"] = [make_layer(B, N, seed=20 + i) for i in range(n_aux)]
    if heatmap:
        out["heatmap_logits"] = torch.randn(B, K, 4, 4)
    if dn_layers:
        gi = [[0, -1, 1, 0][:N_dn]] + [[0, 0, -1, -1][:N_dn]] * (B - 1)
        neg = [[False, False, True, False][:N_dn]] * B
        dn = {**make_layer(B, N_dn, seed=30), "dn_meta": dn_meta(gi, neg)}
        if dn_layers > 1:
            dn["aux_outputs"] = [make_layer(B, N_dn, seed=31 + i) for i in range(dn_layers - 1)]
        out["dn_outputs"] = dn
    return out


def full_targets(B=2, G=3, heatmap=True):
    t = make_targets([2] + [1] * (B - 1), G)
    if heatmap:
        t["heatmap"] = torch.rand(B, K, 4, 4) * (torch.rand(B, K, 1, 1) > 0.3)
    return t


ONE_MATCH = [([1, 3], [0, 1], [False, True]), ([0], [0], [True])]


def expected_keys(n_aux, heat, dn):
    keys = list(BASE) + [f"{k}_l{i}" for i in range(n_aux) for k in BASE]
    keys += ["loss_hm_bce", "loss_hm_dice"] if heat else []
    return keys + (DN if dn else []) + ["loss_total"]


@pytest.mark.parametrize("n_aux, heat, dn", [(0, False, False), (1, True, False), (11, True, True), (0, False, True)])
def test_key_order_weights_and_total(n_aux, heat, dn):
    c = criterion(layers=3, matcher=FixedMatcher(ONE_MATCH))
    losses = c(full_outputs(n_aux=n_aux, heatmap=heat, dn_layers=2 if dn else 0), full_targets(heatmap=heat))
    assert type(losses) is dict and list(losses) == expected_keys(n_aux, heat, dn)
    assert all(v.dtype == torch.float32 and v.dim() == 0 for v in losses.values())
    assert set(losses) - {"loss_total"} <= set(c.weights)
    if n_aux == 11:
        assert list(c.weights)[-4:] == [f"{k}_l10" for k in BASE]
    total = torch.zeros(())
    for key in list(losses)[:-1]:
        total = total + c.weights[key] * losses[key]
    torch.testing.assert_close(losses["loss_total"], total, rtol=0, atol=0)


@pytest.mark.parametrize("change", [
    {"aux_outputs": None}, {"aux_outputs": []}, {"aux_outputs": ()}, {"heatmap_logits": None},
    {"dn_outputs": None}, {"target_heatmap": None}])
def test_absent_optional_parts_add_no_keys(change):
    c = criterion(matcher=FixedMatcher(ONE_MATCH))
    out, t = full_outputs(heatmap=True), full_targets(heatmap=True)
    out.update({k: v for k, v in change.items() if k != "target_heatmap"})
    if "target_heatmap" in change:
        t["heatmap"] = None
    heat = "heatmap_logits" not in change and "target_heatmap" not in change
    assert list(c(out, t)) == expected_keys(0, heat, False)


def test_layers_as_other_mappings_and_extra_keys():
    c = criterion(matcher=FixedMatcher(ONE_MATCH))
    out, t = full_outputs(n_aux=1, dn_layers=2), full_targets()
    plain = c(out, t)
    out2 = dict(out, aux_outputs=(types.MappingProxyType(out["aux_outputs"][0]),),
                dn_outputs=types.MappingProxyType(out["dn_outputs"]), image_ids=[1, 2])
    t2 = dict(t, image_id=torch.arange(2))
    other = c(out2, t2)
    assert list(other) == list(plain)
    for key in plain:
        torch.testing.assert_close(other[key], plain[key], rtol=0, atol=0)


def test_subclass_methods_are_looked_up_on_the_instance():
    class Spy(C.TrakelCriterion):
        def _matched_losses(self, logits, points, targets, *args, **kw):
            self.seen.append((args, kw))
            return super()._matched_losses(logits, points, targets, *args, **kw)

        def weight_for(self, key):
            return 1.0

    c = criterion(cfg={"one_to_many_k": 3}, matcher=FixedMatcher([([], [], [])] * 2), cls=Spy)
    c.seen = []
    losses = c(full_outputs(n_aux=2, N=12), full_targets())
    assert c.seen == [((), {}), ((), {"k": 3}), ((), {"k": 3})]
    torch.testing.assert_close(losses["loss_total"], sum(list(losses.values())[:-1]))


@pytest.mark.parametrize("otm", [0, 1])
def test_one_to_many_k_at_most_one_matches_auxiliary_layers_one_to_one(otm):
    fm = FixedMatcher([([], [], [])] * 2)
    c = criterion(cfg={"one_to_many_k": otm}, matcher=fm)
    t = full_targets()
    c(full_outputs(n_aux=2, heatmap=False), t)
    assert len(fm.calls) == 3 and all(call is t for call in fm.calls)


def test_denoising_keys_sum_over_layers():
    c = criterion(matcher=FixedMatcher(ONE_MATCH))
    out, t = full_outputs(dn_layers=3, heatmap=False), full_targets(heatmap=False)
    losses = c(out, t)
    dn, meta = out["dn_outputs"], out["dn_outputs"]["dn_meta"]
    per_layer = [c._dn_losses(layer["pred_logits"], layer["pred_points"], t, meta["gt_index"], meta["is_negative"])
                 for layer in [dn] + dn["aux_outputs"]]
    for key in DN:
        torch.testing.assert_close(losses[key], sum(r[key] for r in per_layer))


# ---- forward: failures -------------------------------------------------------------

def test_forward_argument_kinds():
    c = criterion(matcher=FixedMatcher(ONE_MATCH))
    with pytest.raises(TypeError, match="outputs"):
        c.forward([], [])
    with pytest.raises(TypeError, match="targets"):
        c.forward(outputs=full_outputs(), targets=DictSub(full_targets()))
    with pytest.raises(TypeError, match="outputs"):
        c(DictSub(full_outputs()), full_targets())


@pytest.mark.parametrize("edit, error", [
    (lambda o, t: (o.pop("pred_logits"), o.pop("pred_points")), KeyError("pred_logits")),
    (lambda o, t: o.pop("pred_points"), KeyError("pred_points")),
    (lambda o, t: o["aux_outputs"][0].pop("pred_logits"), KeyError("pred_logits")),
    (lambda o, t: t.pop("labels"), KeyError("labels")),
    (lambda o, t: o.update(dn_outputs={}), KeyError("dn_meta")),
    (lambda o, t: (o["dn_outputs"].pop("dn_meta"), o["dn_outputs"].update(pred_points=torch.zeros(2, 4, P, 3))),
     KeyError("dn_meta")),
    (lambda o, t: (o["dn_outputs"]["dn_meta"].pop("gt_index"), o["dn_outputs"].update(
        pred_logits=torch.zeros(2, 4, 2))), ValueError("dn_outputs[0]: pred_logits must be (B, N, 3), got (2, 4, 2)")),
    (lambda o, t: o["dn_outputs"]["dn_meta"].pop("gt_index"), KeyError("gt_index")),
    (lambda o, t: o["dn_outputs"]["dn_meta"].pop("is_negative"), KeyError("is_negative")),
    (lambda o, t: t.update(heatmap=torch.zeros(2, K, 4, 5)), ValueError),
])
def test_forward_failures_in_order(edit, error):
    fm = FixedMatcher(ONE_MATCH)
    c = criterion(matcher=fm)
    out, t = full_outputs(n_aux=1, dn_layers=2), full_targets()
    edit(out, t)
    kind = error if isinstance(error, type) else type(error)
    with pytest.raises(kind) as e:
        c(out, t)
    if isinstance(error, KeyError):
        assert e.value.args == error.args
        if error.args == ("labels",):
            assert fm.calls == []
    elif isinstance(error, ValueError):
        assert str(e.value) == str(error)


def test_non_finite_component_names_only_that_key():
    class NaNPoints(C.TrakelCriterion):
        def _point_terms(self, pred, gt, valid):
            out = super()._point_terms(pred, gt, valid)
            self.count += 1
            return (out[0] * float("nan"),) + tuple(out[1:]) if self.count == 4 else out

    c = criterion(matcher=FixedMatcher(ONE_MATCH), cls=NaNPoints)
    c.count = 0
    before = dict(c.weights)
    with pytest.raises(ValueError) as e:
        c(full_outputs(n_aux=4), full_targets())
    assert str(e.value) == "non-finite loss component(s): loss_points_l2"
    assert c.weights == before


def test_several_non_finite_components_in_key_order():
    c = criterion(matcher=FixedMatcher(ONE_MATCH))
    out = full_outputs(n_aux=2, dn_layers=1)
    out["pred_logits"][0, 0, 0] = float("inf")
    out["aux_outputs"][1]["pred_logits"][1, 2, 1] = float("nan")
    with pytest.raises(ValueError) as e:
        c(out, full_targets())
    assert str(e.value) == "non-finite loss component(s): loss_cls, loss_cls_l1"


def snapshot(tree):
    if isinstance(tree, torch.Tensor):
        return tree.clone()
    if isinstance(tree, dict):
        return {k: snapshot(v) for k, v in tree.items()}
    if isinstance(tree, (list, tuple)):
        return [snapshot(v) for v in tree]
    return tree


def assert_same(a, b):
    if isinstance(a, torch.Tensor):
        assert a.dtype == b.dtype and torch.equal(a, b)
    elif isinstance(a, dict):
        assert list(a) == list(b)
        for k in a:
            assert_same(a[k], b[k])
    elif isinstance(a, (list, tuple)):
        for x, y in zip(a, b):
            assert_same(x, y)


def cast_tree(tree, dtype):
    if isinstance(tree, torch.Tensor):
        return tree.to(dtype) if tree.is_floating_point() else tree
    if isinstance(tree, dict):
        return {k: cast_tree(v, dtype) for k, v in tree.items()}
    if isinstance(tree, (list, tuple)):
        return [cast_tree(v, dtype) for v in tree]
    return tree


def test_half_precision_inputs_give_fp32_results_and_inputs_stay_unchanged():
    c = criterion(matcher=FixedMatcher(ONE_MATCH))
    out = cast_tree(full_outputs(n_aux=1, dn_layers=2), torch.half)
    t = cast_tree(full_targets(), torch.half)
    before = snapshot((out, t))
    losses = c(out, t)
    assert all(v.dtype == torch.float32 and v.dim() == 0 for v in losses.values())
    assert_same((out, t), before)
    as_float = c(cast_tree(out, torch.float32), cast_tree(t, torch.float32))  # the same values in fp32
    for key in losses:
        torch.testing.assert_close(losses[key], as_float[key], rtol=0, atol=0)


def test_gradients_reach_every_prediction_and_no_target():
    c = criterion(matcher=FixedMatcher(ONE_MATCH))
    out, t = full_outputs(n_aux=2, dn_layers=2), full_targets()
    preds = [out["pred_logits"], out["pred_points"], out["heatmap_logits"]]
    preds += [layer[k] for layer in out["aux_outputs"] for k in ("pred_logits", "pred_points")]
    dn = out["dn_outputs"]
    preds += [layer[k] for layer in [dn] + dn["aux_outputs"] for k in ("pred_logits", "pred_points")]
    for p in preds:
        p.requires_grad_(True)
    t["points"].requires_grad_(True)
    t["heatmap"].requires_grad_(True)
    c(out, t)["loss_total"].backward()
    for p in preds:
        assert p.grad is not None and torch.isfinite(p.grad).all() and p.grad.abs().sum() > 0
    assert t["points"].grad is None and t["heatmap"].grad is None


# ---- matched per-layer losses --------------------------------------------------------

@pytest.mark.parametrize("rev, points, direction, pad", [
    (True, 0.25, 1 - 1 / math.sqrt(1.25), 0.25),
    (False, 1.25, 1 + 1 / math.sqrt(1.25), 0.75),
])
def test_matched_losses_hand_checked(rev, points, direction, pad):
    # GT A=(0,0), B=(1,0) in two of three slots, class 2 of 2; query 1 matched.
    c = C.TrakelCriterion(labelspace(k=2, p=3), None, 1)
    c.matcher = FixedMatcher([([1], [0], [rev])])
    targets = {"labels": torch.tensor([[2, 0]]),
               "points": torch.tensor([[[[0., 0.], [1., 0.], [1., 0.]], [[0., 0.]] * 3]]),
               "valid": torch.tensor([[[True, True, False], [False] * 3]]),
               "inst_mask": torch.tensor([[True, False]])}
    outputs = {"pred_logits": torch.zeros(1, 2, 2),
               "pred_points": torch.tensor([[[[0., 0.]] * 3, [[1., 0.], [0., 0.5], [0.25, 0.]]]])}
    losses = c(outputs, targets)
    hand = {"loss_cls": 10 * math.log(2) / 16, "loss_points": points, "loss_dir": direction, "loss_pad": pad}
    for key, value in hand.items():
        assert losses[key].item() == pytest.approx(value, rel=1e-6)
    total = 2 * hand["loss_cls"] + 5 * points + 0.005 * direction + pad
    assert losses["loss_total"].item() == pytest.approx(total, rel=1e-6)


class TileSpy(C.TrakelCriterion):
    ks = []

    @staticmethod
    def _tile_targets(targets, k):
        TileSpy.ks.append(k)
        return C.TrakelCriterion._tile_targets(targets, k)


@pytest.mark.parametrize("N, G, max_gt, k, effective", [
    (300, 60, 49, 6, 6), (300, 60, 59, 6, 5), (10, 10, 9, 4, 1), (10, 3, 3, 1, 1), (3, 0, 0, 5, 3), (20, 5, 0, 2.9, 2)])
def test_one_to_many_clamp(N, G, max_gt, k, effective):
    TileSpy.ks = []
    fm = FixedMatcher([([], [], [])] * 2)
    c = criterion(matcher=fm, cls=TileSpy)
    t = make_targets([max_gt, max(0, max_gt - 3)], G)
    t["heatmap"] = torch.zeros(2, K, 2, 2)
    c._matched_losses(torch.zeros(2, N, K), torch.zeros(2, N, P, 2), t, k=k)
    if effective > 1:
        assert TileSpy.ks == [effective]
        assert list(fm.calls[0]) == ["labels", "points", "valid", "inst_mask"]
        assert fm.calls[0]["labels"].shape == (2, effective * G)
    else:
        assert TileSpy.ks == [] and fm.calls[0] is t


def test_without_tiling_and_without_instances_inst_mask_is_not_read():
    t = make_targets([0], 0)
    del t["inst_mask"]
    c = criterion(matcher=FixedMatcher([([], [], [])]))
    c._matched_losses(torch.zeros(1, 4, K), torch.zeros(1, 4, P, 2), t)
    with pytest.raises(KeyError):
        c._matched_losses(torch.zeros(1, 4, K), torch.zeros(1, 4, P, 2), t, 2)  # tiling reads it
    t = make_targets([1], 2)
    del t["inst_mask"]
    with pytest.raises(KeyError, match="inst_mask"):
        c._matched_losses(torch.zeros(1, 4, K), torch.zeros(1, 4, P, 2), t, 2)


def test_tiled_indices_name_the_callers_slots_and_one_to_many_counts_every_match():
    t = make_targets([3, 2], 3)
    layer = make_layer(2, 12)
    logits, points = layer["pred_logits"], layer["pred_points"]
    tiled = criterion(matcher=FixedMatcher([([0, 4, 9], [1, 4, 7], [False, True, False]), ([2], [4], [True])]))
    plain = criterion(matcher=FixedMatcher([([0, 4, 9], [1, 1, 1], [False, True, False]), ([2], [1], [True])]))
    got = tiled._matched_losses(logits, points, t, k=3)
    assert tiled.matcher.calls[0]["labels"].shape == (2, 9)
    same = plain._matched_losses(logits, points, t)
    ref = ref_layer(logits, points, t, index_triples([([0, 4, 9], [1, 1, 1], [False, True, False]),
                                                     ([2], [1], [True])]), 0.25, 2.0)
    assert list(got) == BASE
    for key in BASE:
        torch.testing.assert_close(got[key], same[key], rtol=0, atol=0)
        torch.testing.assert_close(got[key], ref[key])


def test_no_match_gives_attached_zeros_without_vertex_terms(monkeypatch):
    def fail(*args, **kw):
        raise AssertionError("must not be called")
    for name in ["reverse_padded_points", "masked_point_l1", "edge_direction_loss", "pad_slot_loss", "segment_mask"]:
        monkeypatch.setattr(C, name, fail)
    c = criterion(matcher=FixedMatcher([([], [], [])] * 2))
    layer = make_layer(2, 5)
    logits, points = layer["pred_logits"].requires_grad_(), layer["pred_points"].requires_grad_()
    t = make_targets([1, 1], 2)
    del t["points"], t["valid"]
    r = c._matched_losses(logits, points, t)
    torch.testing.assert_close(r["loss_cls"], ref_focal(logits, torch.zeros_like(logits), 0.25, 2.0).sum())
    assert r["loss_points"] is r["loss_dir"] is r["loss_pad"]
    assert r["loss_points"].item() == 0.0 and r["loss_points"].requires_grad


def test_matched_losses_argument_tests():
    c = criterion(matcher=FixedMatcher([([], [], [])]))
    lg, pt, t = torch.zeros(1, 4, K), torch.zeros(1, 4, P, 2), make_targets([1], 2)
    with pytest.raises(TypeError, match="^k must"):
        c._matched_losses(lg, pt, [], k=None)
    with pytest.raises(TypeError, match="targets"):
        c._matched_losses(lg, pt, DictSub(t))
    with pytest.raises(KeyError, match="labels"):
        c._matched_losses(lg, pt, {"points": t["points"]})


@pytest.mark.parametrize("entry, message", [
    ((torch.tensor([0]), torch.tensor([0])), "not enough values to unpack (expected 3, got 2)"),
    ((torch.tensor([0]),) * 4, "too many values to unpack (expected 3)"),
])
def test_matcher_entries_must_unpack_into_three(entry, message):
    class Bad(torch.nn.Module):
        def forward(self, *args):
            return [entry]
    c = criterion(matcher=Bad())
    with pytest.raises(ValueError) as e:
        c._matched_losses(torch.zeros(1, 4, K), torch.zeros(1, 4, P, 2), make_targets([1], 2))
    assert str(e.value) == message


@pytest.mark.parametrize("label", [0, K + 1])
def test_a_matched_label_outside_the_classes_is_an_error(label):
    t = make_targets([1], 2)
    t["labels"][0, 0] = label
    c = criterion(matcher=FixedMatcher([([1], [0], [False])]))
    with pytest.raises(RuntimeError, match="out of bounds"):
        c._matched_losses(torch.zeros(1, 4, K), torch.zeros(1, 4, P, 2), t)


def test_tile_targets_repeats_blocks_and_drops_other_keys():
    t = make_targets([2], 2)
    t["heatmap"] = torch.zeros(1, K, 2, 2)
    before = snapshot(t)
    r = C.TrakelCriterion._tile_targets(t, k=3.7)
    assert list(r) == ["labels", "points", "valid", "inst_mask"]
    order = [0, 1, 0, 1, 0, 1]
    for key in r:
        assert r[key].shape[1] == 6 and torch.equal(r[key], t[key][:, order])
        assert r[key].data_ptr() != t[key].data_ptr()
    assert_same(t, before)


@pytest.mark.parametrize("targets, k, error", [
    ([], None, TypeError), (DictSub(), 2, TypeError), ({}, 2, KeyError("labels")),
    ({"labels": torch.zeros(1, 2)}, 2, KeyError("points"))])
def test_tile_targets_argument_tests(targets, k, error):
    kind = error if isinstance(error, type) else type(error)
    with pytest.raises(kind) as e:
        C.TrakelCriterion._tile_targets(targets, k)
    if kind is TypeError:
        assert str(e.value).startswith("k ") == (k is None)
    else:
        assert e.value.args == error.args


def test_point_terms_normalise_over_all_rows():
    c = criterion()
    gen = torch.Generator().manual_seed(3)
    pred, gt = torch.rand(3, P, 2, generator=gen), torch.rand(3, P, 2, generator=gen)
    valid = torch.tensor([[True] * P, [True] + [False] * (P - 1), [True, True, False, False]])
    gt[1, 1:] = gt[1, 0]
    gt[2, 2:] = gt[2, 1]
    got = c._point_terms(pred, gt=gt, valid=valid)
    assert type(got) is tuple and len(got) == 3
    for a, b in zip(got, ref_terms(pred, gt, valid)):
        torch.testing.assert_close(a, b)
    only_full = c._point_terms(pred[:1], gt[:1], valid[:1])
    assert only_full[2].item() == 0.0


def _term_pairs(M, slots, seed):
    gen = torch.Generator().manual_seed(seed)
    pred = torch.rand(M, slots, 2, generator=gen).requires_grad_()
    gt = torch.rand(M, slots, 2, generator=gen)
    gt[:, min(1, slots - 1)] = gt[:, 0]  # a zero-length first segment, which the mask leaves out
    valid = torch.arange(slots)[None] < torch.randint(0, slots + 1, (M, 1), generator=gen)
    return pred, gt, valid


# The three terms in one pass give what the four calls give, bit for bit,
# for any set of terms the backward uses and for a differentiable gradient.
@pytest.mark.parametrize("M, slots", [(37, 5), (300, 20), (1, 2), (0, 4), (6, 1)])
@pytest.mark.parametrize("used", [(1.0, 0.3, 2.0), (0.0, 1.0, 0.0), (1.0, None, 1.0)])
def test_point_terms_in_one_pass_equal_the_separate_calls(monkeypatch, threads, M, slots, used):
    c = criterion()
    pred, gt, valid = _term_pairs(M, slots, seed=M + slots)
    found = []
    for one_pass in (True, False):
        if not one_pass:
            masked_point_l1 = C.masked_point_l1
            monkeypatch.setattr(C, "masked_point_l1", lambda *args: masked_point_l1(*args))
        pred.grad = None
        terms = c._point_terms(pred, gt, valid)
        total = sum(w * t for w, t in zip(used, terms) if w is not None)
        grad, = torch.autograd.grad(total, pred, create_graph=True)
        grad.sum().backward()
        found.append(list(terms) + [grad, pred.grad])
    for a, b in zip(*found):
        assert torch.equal(a, b)


# ---- denoising ----------------------------------------------------------------------

def dn_targets():
    return make_targets([2, 1], 3)


def test_denoising_roles():
    t = dn_targets()
    layer = make_layer(2, 5, seed=7)
    logits, points = layer["pred_logits"].requires_grad_(), layer["pred_points"].requires_grad_()
    # image 0: positive, negative, ignored (is_negative set), ignored far index, positive of instance 0 again
    gi = torch.tensor([[0, 1, -1, -7, 0], [0, -1, 0, -1, -1]])
    neg = torch.tensor([[False, True, True, False, False], [False, False, True, True, False]])
    c = criterion()
    r = c._dn_losses(logits, points, t, gi, neg)
    assert list(r) == DN
    ref = ref_dn(logits.detach(), points.detach(), t, gi, neg, 0.25, 2.0)
    for key in DN:
        torch.testing.assert_close(r[key], ref[key])
    sum(r.values()).backward()
    supervised = gi >= 0
    assert (logits.grad[~supervised] == 0).all() and (logits.grad[supervised].abs().sum(-1) > 0).all()
    positive = supervised & ~neg
    assert (points.grad[~positive] == 0).all() and (points.grad[positive].abs().sum((-1, -2)) > 0).all()


def test_denoising_orientation_choice():
    # GT A=(0,0), B=(1,0) in two of three slots. Query 0 is the reversed GT
    # exactly; query 1 ties (L1 1.0 both ways) and must keep the forward order,
    # where its padded slot sits on B.
    c = C.TrakelCriterion(labelspace(k=2, p=3), None, 1)
    t = {"labels": torch.tensor([[1]]), "points": torch.tensor([[[[0., 0.], [1., 0.], [1., 0.]]]]),
         "valid": torch.tensor([[[True, True, False]]]), "inst_mask": torch.tensor([[True]])}
    points = torch.tensor([[[[1., 0.], [0., 0.], [0., 0.]], [[0.5, 0.], [0.5, 0.], [1., 0.]]]])
    r = c._dn_losses(torch.zeros(1, 2, 2), points, t, torch.tensor([[0, 0]]), torch.tensor([[False, False]]))
    assert r["loss_dn_points"].item() == pytest.approx(0.25)
    assert r["loss_dn_dir"].item() == pytest.approx(0.5)
    assert r["loss_dn_pad"].item() == 0.0


def test_denoising_without_supervision_reads_no_target():
    c = criterion()
    layer = make_layer(2, 3)
    logits, points = layer["pred_logits"].requires_grad_(), layer["pred_points"].requires_grad_()
    r = c._dn_losses(logits, points, {}, torch.full((2, 3), -1), torch.ones(2, 3, dtype=torch.bool))
    assert all(v.item() == 0.0 and v.requires_grad for v in r.values())
    assert r["loss_dn_points"] is r["loss_dn_dir"] is r["loss_dn_pad"]
    empty = c._dn_losses(torch.zeros(2, 0, K), torch.zeros(2, 0, P, 2), {}, torch.zeros(2, 0), torch.zeros(2, 0))
    assert list(empty) == DN


def test_denoising_with_only_negative_queries():
    t = dn_targets()
    c = criterion()
    layer = make_layer(2, 3)
    gi, neg = torch.tensor([[0, 1, -1], [0, -1, -1]]), torch.ones(2, 3, dtype=torch.bool)
    r = c._dn_losses(layer["pred_logits"], layer["pred_points"], {"inst_mask": t["inst_mask"]}, gi, neg)
    rows = layer["pred_logits"][gi >= 0]
    torch.testing.assert_close(r["loss_dn_cls"], ref_focal(rows, torch.zeros_like(rows), 0.25, 2.0).sum())
    assert r["loss_dn_points"].item() == 0.0


@pytest.mark.parametrize("gi, neg, message", [
    ([[0, 1, 2]], [[[False], [False], [False]]], "dn_meta gt_index / is_negative must be (B, N_dn)"),
    ([[0, 1, 2, 0]], [[False] * 4], "dn_meta gt_index / is_negative must be (B, N_dn)"),
    ([[0, 2, -1]], [[False] * 3], "dn_meta.gt_index refers to a padded (inst_mask False) instance"),
    ([[0, 2, -1]], [[False, True, False]], "dn_meta.gt_index refers to a padded (inst_mask False) instance"),
    ([[0, 3, -1]], [[False, True, False]], "dn_meta.gt_index refers to an instance slot at or beyond G = 3"),
    ([[1, 0, -1]], [[False] * 3], "dn_meta.gt_index refers to an instance whose label is outside 1..3"),
])
def test_denoising_metadata_errors(gi, neg, message):
    t = make_targets([2], 3)
    t["labels"][0, 1] = 0
    c = criterion()
    with pytest.raises(ValueError) as e:
        c._dn_losses(torch.zeros(1, 3, K), torch.zeros(1, 3, P, 2), t, torch.tensor(gi), torch.tensor(neg))
    assert str(e.value) == message


def test_denoising_argument_and_key_failures():
    c = criterion()
    lg, pt = torch.zeros(1, 2, K), torch.zeros(1, 2, P, 2)
    with pytest.raises(TypeError, match="targets"):
        c._dn_losses(lg, pt, DictSub(), torch.zeros(5), torch.zeros(5))
    t = make_targets([1], 2)
    neg_only = dict(t)
    del neg_only["labels"]
    c._dn_losses(lg, pt, neg_only, torch.tensor([[0, -1]]), torch.tensor([[True, True]]))
    with pytest.raises(KeyError, match="labels"):
        c._dn_losses(lg, pt, neg_only, torch.tensor([[0, -1]]), torch.tensor([[False, True]]))
    # a negative label on a negative query is never read
    t["labels"][0, 0] = 0
    c._dn_losses(lg, pt, t, torch.tensor([[0, -1]]), torch.tensor([[True, True]]))


# ---- one full forward against the pure-PyTorch reference -----------------------------

def reference_forward(c, outputs, targets, log):
    alpha, gamma = c.focal_alpha, c.focal_gamma
    G = targets["labels"].shape[1]
    max_gt = int(targets["inst_mask"].sum(1).max())

    def layer(entry, number, k):
        given, indices = log[number]
        if k > 1:
            assert given["labels"].shape[1] == k * G
            indices = [(q, g % G, r) for q, g, r in indices]
        else:
            assert given is targets
        return ref_layer(entry["pred_logits"].float(), entry["pred_points"].float(), targets, indices, alpha, gamma)

    losses = dict(layer(outputs, 0, 1))
    for i, entry in enumerate(outputs["aux_outputs"]):
        n = entry["pred_logits"].shape[1]
        k = max(1, min(max(1, c.one_to_many_k), n // max(1, max_gt + 1)))
        losses.update({f"{key}_l{i}": v for key, v in layer(entry, i + 1, k).items()})
    losses["loss_hm_bce"], losses["loss_hm_dice"] = ref_heatmap(outputs["heatmap_logits"], targets["heatmap"])
    dn = outputs["dn_outputs"]
    meta = dn["dn_meta"]
    for j, entry in enumerate([dn] + dn["aux_outputs"]):
        r = ref_dn(entry["pred_logits"].float(), entry["pred_points"].float(), targets,
                   meta["gt_index"], meta["is_negative"], alpha, gamma)
        for key, v in r.items():
            losses[key] = losses[key] + v if j else v
    losses["loss_total"] = sum(c.weight_for(key) * v for key, v in losses.items())
    return losses


def test_full_forward_matches_the_reference():
    B, G = 3, 4
    c = criterion(layers=3, cfg={"one_to_many_k": 3, "aux_weight": 0.7, "dn_weight": 0.3})
    c.matcher = RecordingMatcher(c.matcher)
    targets = make_targets([1, 4, 0], G, seed=5)
    targets["heatmap"] = torch.rand(B, K, 8, 8) * (torch.rand(B, K, 1, 1) > 0.4)
    outputs = make_layer(B, 16, seed=6)
    # the second auxiliary layer has fewer queries: its k is lowered to 2
    outputs["aux_outputs"] = [make_layer(B, 16, seed=7), make_layer(B, 10, seed=8)]
    outputs["heatmap_logits"] = torch.randn(B, K, 8, 8)
    gi = torch.tensor([[0, 0, -1, 0, -1, 0], [3, 1, 2, 0, -1, 3], [-1, -1, -1, -1, -1, -1]])
    neg = torch.tensor([[False, True, False, False, True, False], [False, False, True, False, False, True],
                        [False, True, False, False, False, False]])
    outputs["dn_outputs"] = {**make_layer(B, 6, seed=9), "dn_meta": {"gt_index": gi, "is_negative": neg},
                             "aux_outputs": [make_layer(B, 6, seed=10)]}
    before = snapshot((outputs, targets))
    losses = c(outputs, targets)
    assert_same((outputs, targets), before)
    assert len(c.matcher.log) == 3
    ref = reference_forward(c, outputs, targets, c.matcher.log)
    assert list(losses) == list(ref)
    for key in ref:
        torch.testing.assert_close(losses[key], ref[key], rtol=1e-5, atol=1e-6)


# ---- every layer's matches found at once ----------------------------------------------

class PerLayerCriterion(C.TrakelCriterion):
    """_matched_losses overridden (to the same effect): forward then calls the
    matcher once per layer, as it is written."""

    def _matched_losses(self, *args, **kw):
        return super()._matched_losses(*args, **kw)


def matched_batch(otm=3):
    """The configuration, outputs and targets of a step whose layers match
    many ways: aux layer 1 has fewer queries (its k is lowered), images differ
    in their instance counts, with a heatmap and denoising."""
    torch.manual_seed(40)
    out = full_outputs(B=3, N=16, n_aux=2, dn_layers=2)
    out["aux_outputs"][1] = make_layer(3, 9, seed=41)
    t = make_targets([3, 1, 2], 4, seed=42)
    t["heatmap"] = torch.rand(3, K, 4, 4)
    return {"one_to_many_k": otm}, out, t


@pytest.mark.parametrize("otm", [0, 3])
def test_layers_matched_at_once_equal_one_matcher_call_per_layer(threads, otm):
    cfg, out, t = matched_batch(otm)
    at_once, grads = _forward_with_grads(criterion(layers=3, cfg=cfg), out, t)
    per_layer, per_layer_grads = _forward_with_grads(criterion(layers=3, cfg=cfg, cls=PerLayerCriterion), out, t)
    assert list(at_once) == list(per_layer)
    for key in at_once:
        assert torch.equal(at_once[key], per_layer[key]), key
    for a, b in zip(grads, per_layer_grads):
        assert torch.equal(a, b)


class LoggingCriterion(C.TrakelCriterion):
    def forward(self, outputs, targets):
        return super().forward(outputs, targets)

    def _dn_losses(self, *args):
        return super()._dn_losses(*args)


def _with_other_matcher(c):
    c.matcher = MatcherSpy(c.matcher)


def _with_instance_tiling(c):
    c._tile_targets = C.TrakelCriterion._tile_targets


@pytest.mark.parametrize("cls, edit, at_once", [
    (C.TrakelCriterion, None, True), (LoggingCriterion, None, True), (PerLayerCriterion, None, False),
    (TileSpy, None, False), (C.TrakelCriterion, _with_other_matcher, False),
    (C.TrakelCriterion, _with_instance_tiling, False)])
def test_which_criteria_match_their_layers_at_once(cls, edit, at_once):
    cfg, out, t = matched_batch()
    c = criterion(layers=3, cfg=cfg, cls=cls)
    if edit:
        edit(c)
    with torch.autograd.profiler.profile() as prof:
        c(out, t)
    assert any(e.name == "norvex_trakel::match_calls" for e in prof.function_events) == at_once


class MatcherSpy:
    """Stands in for the package matcher and records that it was called."""

    def __init__(self, inner):
        self.inner, self.calls = inner, 0

    def __call__(self, logits, points, targets):
        self.calls += 1
        return self.inner(logits, points, targets)


def _edit_aux_layer(c, out, t):
    with torch.no_grad():
        out["aux_outputs"][0]["pred_points"].copy_(out["aux_outputs"][0]["pred_points"].flip(1, 2))


def _edit_targets(c, out, t):
    t["points"].copy_(t["points"].flip(2))


def _new_target_tensor(c, out, t):
    t["labels"] = (t["labels"] % K + 1) * t["inst_mask"]


def _new_setting(c, out, t):
    c.matcher.cost_class = 40.0


def _new_matcher(c, out, t):
    c.matcher = MatcherSpy(c.matcher)


def _patched_call(c, out, t):
    type(c.matcher).__call__ = lambda self, *args: MatcherSpy.seen.append(1) or ORIGINAL_CALL(self, *args)


def _patched_tiling(c, out, t):
    C.TrakelCriterion._tile_targets = staticmethod(
        lambda targets, k: MatcherSpy.seen.append(k) or ORIGINAL_TILING.__func__(targets, k))


ORIGINAL_CALL = C.PolylineHungarianMatcher.__call__
ORIGINAL_TILING = C.TrakelCriterion.__dict__["_tile_targets"]


# Changes made while the final layer is scored (by a patched loss function,
# the only host code that runs there): the auxiliary layers must be matched
# from what holds when they are scored, as when each layer calls the matcher.
@pytest.mark.parametrize("change", [_edit_aux_layer, _edit_targets, _new_target_tensor, _new_setting,
                                    _new_matcher, _patched_call, _patched_tiling])
def test_changes_while_scoring_reach_the_later_layers(monkeypatch, change):
    focal = C.sigmoid_focal_loss
    results, seen = [], []
    for cls in (C.TrakelCriterion, PerLayerCriterion):
        monkeypatch.setattr(C.PolylineHungarianMatcher, "__call__", ORIGINAL_CALL)
        monkeypatch.setattr(C.TrakelCriterion, "_tile_targets", ORIGINAL_TILING)
        cfg, out, t = matched_batch()
        c = criterion(layers=3, cfg=cfg, cls=cls)
        calls = []

        def edit_once(*args):
            if not calls:
                change(c, out, t)
            calls.append(1)
            return focal(*args)

        MatcherSpy.seen = []
        monkeypatch.setattr(C, "sigmoid_focal_loss", edit_once)
        results.append(c(out, t))
        seen.append((len(MatcherSpy.seen), getattr(c.matcher, "calls", None)))
    for key in results[1]:
        assert torch.equal(results[0][key], results[1][key]), key
    assert seen[0] == seen[1]
    if change in (_new_matcher, _patched_call, _patched_tiling):
        assert seen[0] in [(2, None), (0, 2)]


# ---- the CPU path of a layer's index work against the tensor path -------------------

def _forward_with_grads(c, out, t):
    leaves = [out[k] for k in ("pred_logits", "pred_points", "heatmap_logits")]
    leaves += [layer[k] for layer in out["aux_outputs"] for k in ("pred_logits", "pred_points")]
    dn = out["dn_outputs"]
    leaves += [layer[k] for layer in [dn] + dn["aux_outputs"] for k in ("pred_logits", "pred_points")]
    for leaf in leaves:
        leaf.grad = None
        leaf.requires_grad_(True)
    losses = c(out, t)
    losses["loss_total"].backward()
    return losses, [leaf.grad.clone() for leaf in leaves]


def _matches(call, targets):
    """For tiled targets, rev flags both ways, a negative query index and
    instance indices beyond G that name slot g mod G; else ONE_MATCH."""
    if targets["labels"].shape[1] == 3:
        return ONE_MATCH
    return [([0, 3, -1], [1, 4, 0], [False, True, True]), ([2, 5], [3, 0], [True, False])]


# A query matched twice in one image: its gradients add up in match order.
REPEATED_QUERY = [([1, 3, 1], [0, 1, 0], [False, True, True]), ([0], [0], [True])]


@pytest.mark.parametrize("otm, matches", [(0, _matches), (3, _matches), (0, REPEATED_QUERY)],
                         ids=["one_to_one", "tiled", "repeated_query"])
def test_cpu_index_path_equals_tensor_path(monkeypatch, otm, matches):
    out, t = full_outputs(n_aux=2, N=12, dn_layers=3), full_targets()
    c = criterion(cfg={"one_to_many_k": otm}, matcher=FixedMatcher(matches))
    cpu, cpu_grads = _forward_with_grads(c, out, t)
    monkeypatch.setattr(C, "_cpu_indexing", False)
    tensor, tensor_grads = _forward_with_grads(c, out, t)
    assert list(cpu) == list(tensor)
    for key in cpu:
        assert torch.equal(cpu[key], tensor[key]), key
    for a, b in zip(cpu_grads, tensor_grads):
        assert torch.equal(a, b)


def test_differentiable_gradients_equal_the_tensor_paths(monkeypatch):
    out, t = full_outputs(n_aux=1, N=12, dn_layers=2), full_targets()
    c = criterion(cfg={"one_to_many_k": 3}, matcher=FixedMatcher(_matches))
    leaves = [out["pred_logits"], out["pred_points"], out["dn_outputs"]["pred_points"]]
    for leaf in leaves:
        leaf.requires_grad_(True)
    found = []
    for cpu in (True, False):
        monkeypatch.setattr(C, "_cpu_indexing", cpu)
        grads = torch.autograd.grad(c(out, t)["loss_total"], leaves, create_graph=True)
        assert all(g.grad_fn is not None for g in grads)
        found.append(grads)
    for a, b in zip(*found):
        torch.testing.assert_close(a, b, rtol=0, atol=0)


@pytest.mark.parametrize("edit, error", [
    (lambda t, gi, neg: t["labels"].__setitem__((0, 0), K + 1), (RuntimeError, "out of bounds")),
    (lambda t, gi, neg: t["labels"].__setitem__((0, 1), 0), (RuntimeError, "out of bounds")),
    (lambda t, gi, neg: gi.__setitem__((0, 1), 3), (ValueError, "at or beyond G = 3")),
    (lambda t, gi, neg: gi.__setitem__((1, 1), 2), (ValueError, "padded")),
])
def test_cpu_index_path_raises_as_the_tensor_path(monkeypatch, edit, error):
    gi, neg = torch.tensor([[0, 1, -1], [0, 0, -1]]), torch.tensor([[False, False, True], [False, True, False]])
    for cpu in (True, False):
        monkeypatch.setattr(C, "_cpu_indexing", cpu)
        t = make_targets([2, 1], 3)
        out = make_layer(2, 5)
        out["dn_outputs"] = {**make_layer(2, 3, seed=4), "dn_meta": {"gt_index": gi.clone(), "is_negative": neg}}
        edit(t, out["dn_outputs"]["dn_meta"]["gt_index"], neg)
        c = criterion(matcher=FixedMatcher([([1, 3], [0, 1], [False, True]), ([0], [0], [True])]))
        with pytest.raises(error[0], match=error[1]):
            c(out, t)


@pytest.mark.parametrize("spec, error", [
    ([([5], [0], [False])], IndexError),   # query beyond N
    ([([1], [2], [False])], IndexError),   # instance slot beyond G
    ([([1, 2], [0, 1, 0], [False, True])], IndexError),  # q and g of different lengths
])
def test_bad_matcher_indices_fail_as_on_the_tensor_path(monkeypatch, spec, error):
    for cpu in (True, False):
        monkeypatch.setattr(C, "_cpu_indexing", cpu)
        c = criterion(matcher=FixedMatcher(spec))
        with pytest.raises(error):
            c._matched_losses(torch.zeros(1, 5, K), torch.zeros(1, 5, P, 2), make_targets([2], 2))


def test_results_are_the_same_bits_for_every_thread_count():
    B, G, N = 4, 30, 100
    gen = torch.Generator().manual_seed(3)
    targets = make_targets([30, 12, 25, 7], G, seed=11)
    targets["heatmap"] = torch.rand(B, K, 64, 64, generator=gen) * (torch.rand(B, K, 1, 1, generator=gen) > 0.3)
    outputs = make_layer(B, N, seed=12)
    outputs["aux_outputs"] = [make_layer(B, N, seed=13 + i) for i in range(2)]
    outputs["heatmap_logits"] = torch.randn(B, K, 64, 64, generator=gen)
    meta = dn_meta(torch.randint(-1, 7, (B, 40), generator=gen).tolist(),
                   (torch.rand(B, 40, generator=gen) < 0.4).tolist())
    outputs["dn_outputs"] = {**make_layer(B, 40, seed=20), "dn_meta": meta, "aux_outputs": [make_layer(B, 40, seed=21)]}
    layers = [outputs, *outputs["aux_outputs"], outputs["dn_outputs"], *outputs["dn_outputs"]["aux_outputs"]]
    leaves = [layer[k] for layer in layers for k in ("pred_logits", "pred_points")] + [outputs["heatmap_logits"]]
    c = criterion(layers=3, cfg={"one_to_many_k": 3})
    threads = torch.get_num_threads()
    runs = []
    try:
        for count in (1, 4):
            torch.set_num_threads(count)
            for leaf in leaves:
                leaf.grad = None
                leaf.requires_grad_(True)
            losses = c(outputs, targets)
            losses["loss_total"].backward()
            runs.append([v.detach() for v in losses.values()] + [leaf.grad for leaf in leaves])
    finally:
        torch.set_num_threads(threads)
    assert all(torch.equal(a, b) for a, b in zip(*runs))


def test_ctrl_c_stops_a_long_forward_without_effect():
    import os
    import signal
    import threading
    import time

    B, N, G = 8, 100, 30
    targets = make_targets([G] * B, G, seed=7)
    outputs = make_layer(B, N, seed=8)
    outputs["aux_outputs"] = [outputs] * 2000  # seconds of matching, all in C++
    c = criterion(cfg={"one_to_many_k": 3})
    weights = dict(c.weights)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    start = time.perf_counter()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            c(outputs, targets)
    finally:
        timer.cancel()
    assert time.perf_counter() - start < 3.0  # far sooner than the whole call
    assert c.weights == weights and list(c.weights) == list(weights)

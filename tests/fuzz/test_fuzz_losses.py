"""Fuzzing of the loss entry points and of the query embedding: wrong shapes
and dtypes, empty and non-contiguous tensors, NaN and infinities,
out-of-range labels and indices must give an exception with a message or a
result, never a crash."""
import math

import pytest
import torch

import tensorgen as T
from fuzzkit import Case, attempt, check

REDUCTIONS = ["sum", "none", "sum", "none", "mean", "Sum", "", None, 1]
EPS_VALUES = [1e-6, 1e-6, 0.0, -1.0, 1, float("nan"), float("inf"), 1e300, True, "x", None]
ODD_FLOATS = [0.0, -1.0, 1e300, -1e300, float("nan"), float("inf"), float("-inf"), 2**70, True, "2", None]


def _grad(t, rng):
    if t.dtype.is_floating_point and rng.random() < 0.7:
        t = t.detach().clone().requires_grad_(True) if rng.random() < 0.5 else t.detach().requires_grad_(True)
    return t


def _case(desc_parts, call):
    return Case(" ".join(desc_parts), call, check=T.backward_if_possible)


# ---- vertex terms -----------------------------------------------------------

def gen_vertex_terms(rng):
    from norvex_trakel.losses import vertexterms as V

    m, p = rng.choice([0, 1, 2, 3, 7]), rng.choice([0, 1, 2, 3, 5])
    pred = _grad(T.values(rng, T.mutate_shape(rng, (m, p, 2)), T.float_dtype(rng),
                          scale=rng.choice([1.0, 1e3, 1e30])), rng)
    gt = _grad(T.values(rng, T.mutate_shape(rng, (m, p, 2)), T.float_dtype(rng)), rng)
    valid = T.prefix_valid(rng, m, p)
    if rng.random() < 0.15:
        valid = T.values(rng, T.mutate_shape(rng, (m, p), 0.5), rng.choice(T.INTS + [torch.float32]))
    name = rng.choice(["masked_point_l1", "edge_direction_loss", "pad_slot_loss",
                       "segment_mask", "last_valid_vertex", "_reduce"])
    fn = getattr(V, name)
    kw = {}
    if name in ("masked_point_l1", "edge_direction_loss", "pad_slot_loss"):
        kw["reduction"] = rng.choice(REDUCTIONS)
    if name in ("edge_direction_loss", "segment_mask"):
        kw["eps"] = rng.choice(EPS_VALUES)
    if name == "segment_mask":
        args = (gt, valid)
    elif name == "last_valid_vertex":
        args = (gt, valid)
    elif name == "_reduce":
        args = (pred.reshape(-1) if pred.dim() else pred, rng.choice(REDUCTIONS))
    else:
        args = (pred, gt, valid)
    return _case([name, T.describe(args), T.describe(kw)], lambda: fn(*args, **kw))


def test_vertex_terms(fuzz):
    pytest.importorskip("norvex_trakel.losses.vertexterms")
    check(fuzz, "gen_vertex_terms", 400)


# ---- heatmap ----------------------------------------------------------------

def gen_heatmap(rng):
    from norvex_trakel.losses.heatmap import heatmap_loss

    shape = tuple(rng.choice([0, 1, 2, 3, 5]) for _ in range(rng.choice([0, 1, 2, 3, 4, 4, 4, 5])))
    logits = _grad(T.values(rng, shape, T.float_dtype(rng, 0.2), scale=rng.choice([1.0, 50.0, 1e20])), rng)
    target = T.values(rng, T.mutate_shape(rng, shape), T.float_dtype(rng, 0.2), low=0.0, high=1.0)
    args = [logits, target] + ([rng.choice(EPS_VALUES + [0.0])] if rng.random() < 0.4 else [])
    return _case(["heatmap_loss", T.describe(args)], lambda: heatmap_loss(*args))


def test_heatmap(fuzz):
    pytest.importorskip("norvex_trakel.losses.heatmap")
    check(fuzz, "gen_heatmap", 300)


# ---- focal ------------------------------------------------------------------

def gen_focal(rng):
    from norvex_trakel.losses.focal import sigmoid_focal_loss

    shape = tuple(rng.choice([0, 1, 3, 4]) for _ in range(rng.randrange(0, 4)))
    inputs = _grad(T.values(rng, shape, T.float_dtype(rng), scale=rng.choice([1.0, 100.0])), rng)
    targets = T.values(rng, T.mutate_shape(rng, shape), T.float_dtype(rng, 0.3), low=0.0, high=1.0)
    kw = {}
    if rng.random() < 0.5:
        kw["alpha"] = rng.choice([0.25, -1.0, 0.0, 1.0] + ODD_FLOATS)
    if rng.random() < 0.5:
        kw["gamma"] = rng.choice([2.0, 0.0, -2.0, 0.5] + ODD_FLOATS)
    if rng.random() < 0.5:
        kw["reduction"] = rng.choice(["none", "mean", "sum"] + REDUCTIONS)
    return _case(["sigmoid_focal_loss", T.describe((inputs, targets)), T.describe(kw)],
                 lambda: sigmoid_focal_loss(inputs, targets, **kw))


def test_focal(fuzz):
    pytest.importorskip("norvex_trakel.losses.focal")
    check(fuzz, "gen_focal", 200)


# ---- batches ----------------------------------------------------------------

LABEL_FAULTS = [0, -1, 5, 2**31, 2**62, -(2**63)]


def make_targets(rng, B, G, P, K, with_heatmap=None, hw=(4, 4)):
    """A BatchTargets dictionary, sometimes with one fault of some kind."""
    inst = torch.rand(B, G, generator=T.torch_gen(rng)) < 0.6
    labels = torch.randint(1, K + 1, (B, G), generator=T.torch_gen(rng)) * inst
    targets = {
        "labels": labels,
        "points": T.values(rng, (B, G, P, 2), rng.choice(T.FLOATS), low=0.0, high=1.0, special=0.02),
        "valid": T.prefix_valid(rng, B * G, P, breaks=0.05).reshape(B, G, P),
        "inst_mask": inst,
    }
    if with_heatmap or (with_heatmap is None and rng.random() < 0.3):
        targets["heatmap"] = T.values(rng, (B, K) + hw, torch.float32, low=0.0, high=1.0)
    if rng.random() < 0.5:
        fault = rng.randrange(6)
        if fault == 0 and inst.any():  # a real instance with a label outside 1..K
            flat = targets["labels"].clone().view(-1)
            flat[int(inst.view(-1).nonzero()[0])] = rng.choice(LABEL_FAULTS + [K + 1])
            targets["labels"] = flat.view(B, G)
        elif fault == 1:  # a key missing
            del targets[rng.choice(sorted(targets))]
        elif fault == 2:  # a wrong shape
            key = rng.choice(sorted(targets))
            t = targets[key]
            targets[key] = T.values(rng, T.mutate_shape(rng, t.shape, 1.0), t.dtype, low=0, high=K)
        elif fault == 3:  # a wrong dtype
            key = rng.choice(sorted(targets))
            targets[key] = targets[key].to(rng.choice(T.FLOATS + T.OTHERS))
        elif fault == 4:  # labels on padded slots, inst_mask on empty ones
            targets["inst_mask"] = torch.ones(B, G, dtype=torch.bool)
        else:  # a value that is no tensor
            targets[rng.choice(sorted(targets))] = rng.choice([None, [1, 2], 3.5, "x", {}])
    return targets


# ---- matcher ----------------------------------------------------------------

def gen_matcher(rng):
    from norvex_trakel.losses import matcher as Mt

    B, N, G, P, K = (rng.choice(v) for v in ([0, 1, 2, 3], [0, 1, 3, 6], [0, 1, 2, 4], [1, 2, 3, 5], [1, 2, 4]))
    kind = rng.randrange(4)
    if kind == 0:
        pts = _grad(T.values(rng, T.mutate_shape(rng, (B * G, P, 2)), T.float_dtype(rng)), rng)
        valid = T.prefix_valid(rng, B * G, P)
        if rng.random() < 0.2:
            valid = T.values(rng, T.mutate_shape(rng, valid.shape, 0.7), rng.choice(T.INTS + [torch.float32]))
        args = (pts, valid)
        return _case(["reverse_padded_points", T.describe(args)], lambda: Mt.reverse_padded_points(*args))
    if kind == 1:
        rows, cols = rng.choice([0, 1, 2, 5, 9]), rng.choice([0, 1, 2, 5, 9])
        cost = T.values(rng, T.mutate_shape(rng, (rows, cols)), T.float_dtype(rng, 0.2),
                        scale=rng.choice([1.0, 1e30]), special=0.2)
        return Case(f"_solve_assignment {T.describe(cost)}", lambda: Mt._solve_assignment(cost))
    settings = {}
    for name in ("cost_class", "cost_point", "focal_alpha", "focal_gamma"):
        if rng.random() < 0.3:
            settings[name] = rng.choice([0.0, 1.0, -1.0, 2.5] + ODD_FLOATS)
    logits = T.values(rng, T.mutate_shape(rng, (B, N, K)), T.float_dtype(rng), scale=rng.choice([1.0, 30.0]),
                      special=0.05)
    points = T.values(rng, T.mutate_shape(rng, (B, N, P, 2)), T.float_dtype(rng), low=0.0, high=1.0,
                      special=0.05)
    targets = make_targets(rng, B if rng.random() < 0.9 else B + 1, G, P, K, with_heatmap=False)
    if kind == 3:
        targets = rng.choice([None, [], (), "x", dict, targets.items()]) if rng.random() < 0.2 else targets
    # The private entry points too: the tensor-operations path and the costs alone.
    entry = rng.choice(["__call__", "__call__", "_match", "_matching_costs"])
    tensor_ops = rng.random() < 0.5
    desc = [f"PolylineHungarianMatcher.{entry}(tensor_ops={tensor_ops})", T.describe(settings),
            T.describe((logits, points, targets))]

    def call():
        m = Mt.PolylineHungarianMatcher(**settings)
        if entry == "__call__":
            return m(logits, points, targets)
        return getattr(Mt, entry)(m, logits, points, targets, tensor_ops=tensor_ops)
    return Case(" ".join(desc), call)


def test_matcher(fuzz):
    pytest.importorskip("norvex_trakel.losses.matcher")
    check(fuzz, "gen_matcher", 300)


# ---- criterion --------------------------------------------------------------

def _layer(rng, B, N, P, K):
    return {
        "pred_logits": _grad(T.values(rng, T.mutate_shape(rng, (B, N, K), 0.05), T.float_dtype(rng, 0.05),
                                      scale=3.0, special=0.03), rng),
        "pred_points": _grad(T.values(rng, T.mutate_shape(rng, (B, N, P, 2), 0.05), T.float_dtype(rng, 0.05),
                                      low=0.0, high=1.0, special=0.03), rng),
    }


def _dn_meta(rng, B, N_dn, G):
    gt_index = torch.randint(-2, G + 1, (B, N_dn), generator=T.torch_gen(rng))
    if rng.random() < 0.2 and gt_index.numel():
        gt_index.view(-1)[rng.randrange(gt_index.numel())] = rng.choice([G, G + 5, 2**40, -(2**63)])
    meta = {"gt_index": gt_index, "is_negative": torch.rand(B, N_dn, generator=T.torch_gen(rng)) < 0.3}
    if rng.random() < 0.15:
        key = rng.choice(sorted(meta))
        meta[key] = T.values(rng, T.mutate_shape(rng, meta[key].shape, 1.0), rng.choice(T.INTS))
    if rng.random() < 0.05:
        del meta[rng.choice(sorted(meta))]
    return meta


def gen_criterion(rng):
    from norvex_trakel.labelspace import LabelSpace
    from norvex_trakel.losses.criterion import TrakelCriterion

    B, N, G, K, P = (rng.choice(v) for v in ([1, 2, 3], [0, 1, 4, 7], [0, 1, 3], [1, 2, 3], [2, 3, 5]))
    n_aux = rng.choice([0, 0, 1, 2])
    cfg = {}
    if rng.random() < 0.3:
        cfg["one_to_many_k"] = rng.choice([0, 1, 3, -2, 50])
    if rng.random() < 0.1:
        cfg[rng.choice(["cls", "points", "focal_gamma", "aux_weight"])] = rng.choice(ODD_FLOATS)
    outputs = _layer(rng, B, N, P, K)
    if n_aux:
        outputs["aux_outputs"] = [_layer(rng, B, rng.choice([N, max(1, N - 1), N + 2]), P, K) for _ in range(n_aux)]
    hw = (rng.choice([1, 3, 4]), rng.choice([1, 4]))
    if rng.random() < 0.3:
        outputs["heatmap_logits"] = _grad(T.values(rng, T.mutate_shape(rng, (B, K) + hw, 0.2), T.float_dtype(rng, 0.05)),
                                          rng)
    if rng.random() < 0.4:
        N_dn = rng.choice([0, 1, 4])
        dn = _layer(rng, B, N_dn, P, K)
        if rng.random() < 0.95:
            dn["dn_meta"] = _dn_meta(rng, B, N_dn, G)
        if rng.random() < 0.3:
            dn["aux_outputs"] = [_layer(rng, B, N_dn, P, K)]
        outputs["dn_outputs"] = dn
    targets = make_targets(rng, B, G, P, K, hw=hw)
    if rng.random() < 0.05:
        del outputs[rng.choice(["pred_logits", "pred_points"])]
    desc = ["TrakelCriterion", f"K={K} P={P} layers={n_aux + 1} cfg={cfg!r}",
            "outputs=" + T.describe(outputs), "targets=" + T.describe(targets)]

    def call():
        crit = TrakelCriterion(LabelSpace([f"c{i}" for i in range(K)], p_max=P), cfg, n_aux + 1)
        return crit(outputs, targets)
    return _case(desc, call)


def test_criterion(fuzz):
    pytest.importorskip("norvex_trakel.losses.criterion")
    check(fuzz, "gen_criterion", 250)


# ---- centre baseline --------------------------------------------------------

GRID_FAULTS = [0, -1, 2**40, 2**62, 2**63, 1e300, float("nan"), float("inf"), "8", None]


def gen_dense_targets(rng):
    from norvex_trakel.losses import centerfit as C

    M, P, B, K = rng.choice([0, 1, 2, 5]), rng.choice([0, 1, 2, 4]), rng.choice([1, 2]), rng.choice([1, 3])
    hc, wc = rng.choice([1, 2, 5, 8]), rng.choice([1, 3, 8])
    pts = T.values(rng, T.mutate_shape(rng, (M, P, 2)), T.float_dtype(rng), low=-0.5, high=1.5, special=0.15)
    valid = T.prefix_valid(rng, M, P)
    labels = torch.randint(1, K + 1, (M,), generator=T.torch_gen(rng))
    bidx = torch.randint(0, B, (M,), generator=T.torch_gen(rng))
    if M and rng.random() < 0.3:
        (labels if rng.random() < 0.5 else bidx)[rng.randrange(M)] = rng.choice(LABEL_FAULTS + [K + 1, B])
    if rng.random() < 0.1:
        labels = T.values(rng, T.mutate_shape(rng, labels.shape, 0.7), rng.choice(T.FLOATS + T.INTS), low=-1, high=K + 1)
    args = [pts, valid, labels, bidx, B, K, hc, wc]
    if rng.random() < 0.25:
        args[rng.randrange(4, 8)] = rng.choice(GRID_FAULTS)
    kw = {}
    if rng.random() < 0.3:
        kw["min_overlap"] = rng.choice([0.7, 0.0, 1.0, -1.0, 0.99999, 2.0] + ODD_FLOATS)
    if rng.random() < 0.3:
        kw["min_radius"] = rng.choice([0, 1, 3, -5, 1000, 2**31, 2**62, 2.9, None])
    fn = C.build_dense_targets if rng.random() < 0.8 else C._build_dense_targets_whole
    return _case([fn.__name__, T.describe(args), T.describe(kw)], lambda: fn(*args, **kw))


def test_dense_targets(fuzz):
    pytest.importorskip("norvex_trakel.losses.centerfit")
    check(fuzz, "gen_dense_targets", 300)


def gen_centernet(rng):
    from norvex_trakel.labelspace import LabelSpace
    from norvex_trakel.losses import centerfit as C

    B, G, K, P, T_ = (rng.choice(v) for v in ([1, 2], [0, 1, 3], [1, 2, 3], [2, 3], [1, 2, 3, 4]))
    hc, wc = rng.choice([1, 4, 8]), rng.choice([1, 5, 8])
    outputs = {
        "center_logits": _grad(T.values(rng, T.mutate_shape(rng, (B, K, hc, wc)), T.float_dtype(rng, 0.05),
                                        scale=3.0, special=0.03), rng),
        "offsets": _grad(T.values(rng, T.mutate_shape(rng, (B, 2 * P + rng.choice([0, 0, 0, 1, 2]), hc, wc)),
                                  T.float_dtype(rng, 0.05), scale=0.2, special=0.03), rng),
        "subpixel": _grad(T.values(rng, T.mutate_shape(rng, (B, 2, hc, wc)), T.float_dtype(rng, 0.05),
                                   low=0.0, high=1.0, special=0.03), rng),
    }
    targets = make_targets(rng, B if rng.random() < 0.85 else rng.choice([B + 1, B + 3, max(0, B - 1)]),
                           G, T_, K, with_heatmap=False)
    if rng.random() < 0.3:
        targets.pop("inst_mask", None)
    if rng.random() < 0.05:
        del outputs[rng.choice(sorted(outputs))]
    settings = {}
    if rng.random() < 0.3:
        settings["min_radius"] = rng.choice([0, 1, 4, -3, 10**6])
    if rng.random() < 0.2:
        settings["min_overlap"] = rng.choice([0.7, 0.0, 1.0, -2.0, 5.0])
    desc = ["CenterNetPolylineLoss", f"K={K} p_max={P} {settings}", "outputs=" + T.describe(outputs),
            "targets=" + T.describe(targets)]

    def call():
        loss = C.CenterNetPolylineLoss(LabelSpace([f"c{i}" for i in range(K)], p_max=P), None, **settings)
        return loss(outputs, targets)
    return _case(desc, call)


def test_centernet(fuzz):
    pytest.importorskip("norvex_trakel.losses.centerfit")
    check(fuzz, "gen_centernet", 250)


def gen_center_parts(rng):
    from norvex_trakel.losses import centerfit as C

    kind = rng.randrange(3)
    if kind == 0:
        M, P = rng.choice([0, 1, 3]), rng.choice([0, 1, 2, 5])
        pts = _grad(T.values(rng, T.mutate_shape(rng, (M, P, 2)), T.float_dtype(rng), special=0.2), rng)
        valid = T.prefix_valid(rng, M, P)
        if rng.random() < 0.2:
            valid = T.values(rng, T.mutate_shape(rng, (M, P), 0.6), rng.choice(T.INTS + [torch.float32]))
        args = [pts, valid]
        if rng.random() < 0.5:
            args.append(T.values(rng, T.mutate_shape(rng, (2,), 0.4), T.float_dtype(rng), low=0.0, high=50.0,
                                 special=0.2))
        return _case(["arclength_midpoints", T.describe(args)], lambda: C.arclength_midpoints(*args))
    if kind == 1:
        shape = T.mutate_shape(rng, (rng.choice([0, 1, 4]),), 0.3)
        h = T.values(rng, shape, T.float_dtype(rng), low=-2.0, high=40.0, special=0.3)
        w = T.values(rng, T.mutate_shape(rng, shape, 0.3), T.float_dtype(rng), low=-2.0, high=40.0, special=0.3)
        overlap = rng.choice([0.7, 0.0, 1.0, -1.0, 2.0] + ODD_FLOATS)
        return _case(["gaussian_radius", T.describe((h, w, overlap))], lambda: C.gaussian_radius(h, w, overlap))
    shape = (rng.choice([0, 1, 2]), rng.choice([1, 3]), rng.choice([1, 4]), rng.choice([1, 5]))
    logits = _grad(T.values(rng, T.mutate_shape(rng, shape), T.float_dtype(rng), scale=5.0, special=0.1), rng)
    gt = T.values(rng, T.mutate_shape(rng, shape), T.float_dtype(rng, 0.2), low=0.0, high=1.0, special=0.05)
    kw = {k: rng.choice([2.0, 4.0, 0.0, -1.0] + ODD_FLOATS) for k in ("alpha", "beta") if rng.random() < 0.3}
    if rng.random() < 0.4:
        kw["num_pos"] = rng.choice([None, 0, 3, -2, 2**70, 1e300, math.nan, "3", torch.tensor(2.0)])
    return _case(["centernet_focal_loss", T.describe((logits, gt)), T.describe(kw)],
                 lambda: C.centernet_focal_loss(logits, gt, **kw))


def test_center_parts(fuzz):
    pytest.importorskip("norvex_trakel.losses.centerfit")
    check(fuzz, "gen_center_parts", 250)


# ---- query embedding --------------------------------------------------------

def gen_queries(rng):
    from norvex_trakel.models.queries import HierarchicalQueryEmbed

    sizes = [rng.choice([1, 2, 3, 8]) for _ in range(3)]
    if rng.random() < 0.3:
        sizes[rng.randrange(3)] = rng.choice([0, -1, 2.9, 2**40, 2**63, math.nan, math.inf, "4", None])
    batch = rng.choice([0, 1, 3]) if rng.random() < 0.8 else rng.choice([-1, -5, 2**40, 2**63, 1.5, "2", None])
    operands = None
    if rng.random() < 0.3:
        operands = [T.values(rng, T.mutate_shape(rng, (rng.choice([1, 2]), rng.choice([1, 4])), 0.6),
                             T.float_dtype(rng)) for _ in range(2)]

    def call():
        q = HierarchicalQueryEmbed(*sizes)
        attempt(q, batch)
        attempt(q.initial_reference)
        if operands is not None:
            attempt(q._combine, *operands)
        return q(1)
    return _case(["HierarchicalQueryEmbed", repr(sizes), f"batch={batch!r}", T.describe(operands)], call)


def test_queries(fuzz):
    pytest.importorskip("norvex_trakel.models.queries")
    check(fuzz, "gen_queries", 150)

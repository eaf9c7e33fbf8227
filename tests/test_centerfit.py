import math
import os
import signal
import subprocess
import sys
from types import SimpleNamespace

import pytest
import torch
import torch.nn as nn

import norvex_trakel.losses.centerfit as cf
from norvex_trakel.config import DEFAULTS
from norvex_trakel.labelspace import LabelSpace

from helpers import DictSub

KEYS = ["loss_center", "loss_offsets", "loss_subpixel", "loss_total"]
BOTH_PATHS = [cf.build_dense_targets, cf._build_dense_targets_whole]


def ulp_distance(a, b):
    return (a.contiguous().view(torch.int32).long() - b.contiguous().view(torch.int32).long()).abs()


def same_bits(a, b):
    return a.dtype == b.dtype and torch.equal(a.contiguous().view(torch.uint8), b.contiguous().view(torch.uint8))


# ---- module surface and constructor -----------------------------------------

def test_module_constants_and_exports():
    assert cf.__all__ == ["DEFAULT_WEIGHTS", "CenterNetPolylineLoss", "arclength_midpoints",
                          "build_dense_targets", "centernet_focal_loss", "gaussian_radius"]
    assert list(cf.DEFAULT_WEIGHTS.items()) == [("loss_center", 1.0), ("loss_offsets", 1.0),
                                                ("loss_subpixel", 0.1)]
    assert cf._CFG_KEY == {"loss_center": "center", "loss_offsets": "offsets", "loss_subpixel": "subpixel"}
    assert cf.EPS == 1e-6 and type(cf.EPS) is float
    assert cf.CenterNetPolylineLoss.__doc__ == (
        "``forward(outputs, targets) -> {'loss_center', 'loss_offsets', 'loss_subpixel', 'loss_total'}``.")


def test_constructor_defaults_and_empty_state():
    ls = LabelSpace(["a", "b"], p_max=5)
    loss = cf.CenterNetPolylineLoss(ls)
    assert isinstance(loss, nn.Module)
    got = [(loss.num_classes, int), (loss.p_max, int), (loss.focal_alpha, float), (loss.focal_beta, float),
           (loss.min_overlap, float), (loss.min_radius, int)]
    assert [v for v, _ in got] == [2, 5, 2.0, 4.0, 0.7, 1]
    assert all(type(v) is t for v, t in got)
    assert list(loss.weights.items()) == list(cf.DEFAULT_WEIGHTS.items())
    assert loss.weights is not cf.DEFAULT_WEIGHTS
    assert loss.weights is not cf.CenterNetPolylineLoss(ls).weights
    assert list(loss.parameters()) == [] and list(loss.buffers()) == [] and loss.state_dict() == {}
    assert loss.to(torch.float64) is loss


@pytest.mark.parametrize("cfg", [None, {}, DEFAULTS["loss"], {"loss_center": 3.0, "cls": 9.0}])
def test_cfg_without_override_keys_keeps_default_weights(cfg):
    loss = cf.CenterNetPolylineLoss(SimpleNamespace(num_classes=1, p_max=2), cfg)
    assert loss.weights == {"loss_center": 1.0, "loss_offsets": 1.0, "loss_subpixel": 0.1}


def test_cfg_overrides_are_converted_and_copied():
    cfg = {"offsets": 2, "subpixel": "0.5", "center": -1}
    loss = cf.CenterNetPolylineLoss(SimpleNamespace(num_classes=3.0, p_max="4"), cfg, focal_alpha=3,
                                    min_radius=2.9)
    assert list(loss.weights.items()) == [("loss_center", -1.0), ("loss_offsets", 2.0), ("loss_subpixel", 0.5)]
    assert type(loss.weights["loss_offsets"]) is float
    assert (loss.num_classes, loss.p_max, loss.focal_alpha, loss.min_radius) == (3, 4, 3.0, 2)
    cfg["offsets"] = 7
    assert loss.weights["loss_offsets"] == 2.0


@pytest.mark.parametrize("kwargs,error", [
    ({"cfg_loss": {"center": None}}, TypeError),
    ({"cfg_loss": {"subpixel": "half"}}, ValueError),
    ({"cfg_loss": DictSub()}, TypeError),
    ({"cfg_loss": [("center", 1.0)]}, TypeError),
    ({"focal_alpha": "2"}, TypeError),
    ({"min_overlap": None}, TypeError),
    ({"min_radius": "1"}, TypeError),
    ({"labelspace": object()}, AttributeError),
    ({"labelspace": SimpleNamespace(num_classes="three", p_max=2)}, ValueError),
    ({"labelspace": SimpleNamespace(num_classes=None, p_max=2)}, TypeError),
    ({"bogus": 1}, TypeError),
])
def test_constructor_failures(kwargs, error):
    kwargs = {"labelspace": SimpleNamespace(num_classes=1, p_max=2), **kwargs}
    with pytest.raises(error):
        cf.CenterNetPolylineLoss(**kwargs)


def test_constructor_reads_module_tables_each_time(monkeypatch):
    ls = SimpleNamespace(num_classes=1, p_max=2)
    monkeypatch.setitem(cf.DEFAULT_WEIGHTS, "loss_extra", 0.25)
    with pytest.raises(KeyError):
        cf.CenterNetPolylineLoss(ls)
    monkeypatch.setitem(cf._CFG_KEY, "loss_extra", "extra")
    assert cf.CenterNetPolylineLoss(ls, {"extra": 4}).weights["loss_extra"] == 4.0


# ---- target geometry ---------------------------------------------------------

@pytest.mark.parametrize("h,w,want", [
    (0, 0, 0.0), (10, 10, 2.7332), (4, 6, 1.3162), (6, 4, 1.3162), (20, 5, 2.2547), (0, 7, 0.0), (7, 0, 0.0),
])
def test_gaussian_radius_values(h, w, want):
    r = cf.gaussian_radius(torch.tensor(float(h)), torch.tensor(float(w)))
    assert r.shape == () and r.dtype == torch.float32
    assert r.item() == pytest.approx(want, abs=1e-4)


def test_gaussian_radius_shapes_and_errors():
    r = cf.gaussian_radius(torch.tensor([10, 4, float("nan")], dtype=torch.float64), torch.tensor([10.0, 6, 1]),
                           min_overlap=0.7)
    assert r.shape == (3,) and r.dtype == torch.float32 and math.isnan(r[2])
    assert r[:2].tolist() == pytest.approx([2.7332, 1.3162], abs=1e-4)
    with pytest.raises(AttributeError):
        cf.gaussian_radius(10.0, 10.0)
    with pytest.raises(TypeError):
        cf.gaussian_radius(torch.ones(1), torch.ones(1), "0.7")


def _mid(points, valid, scale=None):
    pts = torch.tensor([points], dtype=torch.float32)
    v = torch.tensor([valid])
    return cf.arclength_midpoints(pts, v, None if scale is None else torch.tensor(scale))[0].tolist()


@pytest.mark.parametrize("points,valid,scale,want", [
    ([[0, 0], [2, 0]], [True, True], None, [1.0, 0.0]),
    ([[0, 0], [2, 0], [2, 2], [9, 9]], [True, True, True, False], None, [2.0, 0.0]),
    ([[0, 0], [0.5, 0], [0.5, 0.5]], [True, True, True], [2.0, 8.0], [0.5, 0.1875]),
    ([[0, 0], [0.5, 0], [0.5, 0.5]], [True, True, True], None, [0.5, 0.0]),
    # Degenerate instances fall back to their first slot, valid or not.
    ([[7, 7], [1, 1], [2, 2]], [False, False, False], None, [7.0, 7.0]),
    ([[7, 7], [1, 1], [2, 2]], [False, True, False], None, [7.0, 7.0]),
    ([[7, 7], [1, 1], [1, 1]], [False, True, True], None, [7.0, 7.0]),
    ([[7, 7], [1, 1], [2, 2]], [True, False, True], None, [7.0, 7.0]),
])
def test_arclength_midpoints_examples(points, valid, scale, want):
    assert _mid(points, valid, scale) == pytest.approx(want, abs=1e-6)


@pytest.mark.parametrize("shape", [(0, 0, 2), (0, 3, 2), (2, 1, 2)])
def test_arclength_midpoints_degenerate_shapes(shape):
    pts = torch.arange(math.prod(shape), dtype=torch.float64).reshape(shape)
    got = cf.arclength_midpoints(pts, torch.ones(shape[:2], dtype=torch.bool))
    assert got.shape == (shape[0], 2) and got.dtype == torch.float32
    if shape[0]:
        assert torch.equal(got, pts[:, 0].float())


def test_arclength_midpoints_types_errors_and_live_eps(monkeypatch):
    pts = torch.tensor([[[0, 0], [2, 0]]], dtype=torch.float16)
    valid = torch.ones(1, 2, dtype=torch.bool)
    assert cf.arclength_midpoints(pts, valid).dtype == torch.float32
    with pytest.raises(ValueError):
        cf.arclength_midpoints(torch.zeros(2, 2), valid)
    with pytest.raises(AttributeError):
        cf.arclength_midpoints(pts, valid, scale_xy=[1.0, 1.0])
    with pytest.raises(IndexError):
        cf.arclength_midpoints(torch.zeros(1, 0, 2), torch.ones(1, 0, dtype=torch.bool))
    monkeypatch.setattr(cf, "EPS", 5.0)
    assert cf.arclength_midpoints(pts, valid).tolist() == [[0.0, 0.0]]


# ---- dense targets -----------------------------------------------------------

def _one(points, valid=None, hc=8, wc=8, build=cf.build_dense_targets, **kw):
    pts = torch.tensor([points], dtype=torch.float32)
    v = torch.ones(pts.shape[:2], dtype=torch.bool) if valid is None else torch.tensor([valid])
    return build(pts, v, torch.tensor([1]), torch.tensor([0]), 1, 1, hc, wc, **kw)


@pytest.mark.parametrize("build", BOTH_PATHS)
def test_dense_targets_eight_by_eight_example(build):
    d = _one([[0.125, 0.5], [0.375, 0.5]], build=build)
    assert list(d) == ["heatmap", "center", "ci", "cj", "subpixel", "offsets", "radius"]
    assert d["center"].tolist() == [[0.25, 0.5]]
    assert (d["ci"].tolist(), d["cj"].tolist(), d["radius"].tolist()) == ([2], [4], [1])
    assert d["ci"].dtype == d["cj"].dtype == d["radius"].dtype == torch.int64
    assert d["subpixel"].tolist() == [[0.0, 0.0]]
    assert d["offsets"].tolist() == [[[-0.125, 0.0], [0.125, 0.0]]]
    heat = d["heatmap"]
    assert heat.shape == (1, 1, 8, 8) and heat.dtype == torch.float32
    want = torch.zeros(8, 8)
    want[3:6, 1:4] = torch.tensor([[math.exp(-4), math.exp(-2), math.exp(-4)],
                                   [math.exp(-2), 1.0, math.exp(-2)],
                                   [math.exp(-4), math.exp(-2), math.exp(-4)]])
    assert heat[0, 0, 4, 2] == 1.0
    assert torch.allclose(heat[0, 0], want, rtol=1e-6, atol=0)
    assert torch.count_nonzero(heat) == 9


@pytest.mark.parametrize("build", BOTH_PATHS)
def test_dense_targets_without_instances(build):
    d = build(torch.zeros(0, 5, 2), torch.zeros(0, 5, dtype=torch.bool), torch.zeros(0, dtype=torch.long),
              torch.zeros(0, dtype=torch.long), 2, 3, 4, 6)
    want = {"heatmap": ((2, 3, 4, 6), torch.float32), "center": ((0, 2), torch.float32),
            "ci": ((0,), torch.int64), "cj": ((0,), torch.int64), "subpixel": ((0, 2), torch.float32),
            "offsets": ((0, 5, 2), torch.float32), "radius": ((0,), torch.int64)}
    assert {k: (tuple(v.shape), v.dtype) for k, v in d.items()} == want
    assert not d["heatmap"].any()


@pytest.mark.parametrize("points,valid,min_radius,radius,nonzero", [
    ([[0.1875, 0.1875], [0.8125, 0.8125]], None, 1, 2, 25),  # a 10 x 10 cell box on 16 x 16
    ([[0.1, 0.5], [0.9, 0.5]], None, 3, 3, 49),                # a horizontal line
    ([[0.5, 0.5], [0.5, 0.5]], None, 0, 0, 1),                 # zero box, radius 0
    ([[0.5, 0.5], [0.9, 0.9]], [False, False], 2, 2, 25),      # no valid vertex
])
def test_dense_targets_radius(points, valid, min_radius, radius, nonzero):
    d = _one(points, valid, hc=16, wc=16, min_radius=min_radius)
    assert d["radius"].tolist() == [radius]
    assert torch.count_nonzero(d["heatmap"]) == nonzero
    assert d["heatmap"][0, 0, d["cj"][0], d["ci"][0]] == 1.0
    if valid is not None:
        assert d["center"].tolist() == [points[0]]


@pytest.mark.parametrize("x,ci,sub_x", [(1.0, 7, 1.0), (1.3, 7, 1.0), (-0.2, 0, 0.0), (0.999, 7, 0.992)])
def test_dense_targets_centres_at_the_border(x, ci, sub_x):
    d = _one([[x, 0.5], [x, 0.5]])
    assert d["ci"].tolist() == [ci]
    assert d["subpixel"][0, 0].item() == pytest.approx(sub_x, abs=1e-6)
    assert d["heatmap"][0, 0, 4, ci] == 1.0


def test_dense_targets_merge_by_maximum_per_plane():
    pts = torch.tensor([[[0.25, 0.5], [0.25, 0.5]], [[0.375, 0.5], [0.375, 0.5]]]).repeat(3, 1, 1)
    valid = torch.ones(6, 2, dtype=torch.bool)
    labels = torch.tensor([1, 1, 2, 2, 1, 2])
    bidx = torch.tensor([0, 0, 0, 0, 1, 1])
    d = cf.build_dense_targets(pts, valid, labels, bidx, 2, 2, 8, 8, min_radius=2)
    single = [_one(pts[k].tolist(), min_radius=2)["heatmap"][0, 0] for k in (0, 1)]
    pair = torch.maximum(*single)
    assert torch.equal(d["heatmap"][0, 0], pair) and torch.equal(d["heatmap"][0, 1], pair)
    assert d["heatmap"][0, 0, 4, 2] == d["heatmap"][0, 0, 4, 3] == 1.0
    assert torch.equal(d["heatmap"][1, 0], single[0]) and torch.equal(d["heatmap"][1, 1], single[1])


def _random_instances(gen, m, b, k, p):
    pts = torch.rand(m, p, 2, generator=gen) * 1.2 - 0.1
    scale = torch.rand(m, 1, 1, generator=gen) ** 3  # from near-points to lines across the frame
    pts = pts.mean(1, keepdim=True) + (pts - pts.mean(1, keepdim=True)) * scale
    n = torch.randint(0, p + 1, (m,), generator=gen)
    valid = torch.arange(p)[None] < n[:, None]
    return pts, valid, torch.randint(1, k + 1, (m,), generator=gen), torch.randint(0, b, (m,), generator=gen)


@pytest.mark.parametrize("seed", range(4))
def test_windowed_targets_equal_the_whole_tensor_formulation(seed):
    gen = torch.Generator().manual_seed(seed)
    for hc, wc, m, min_radius in [(1, 1, 5, 1), (37, 23, 60, 0), (64, 64, 120, 1), (9, 50, 30, 3)]:
        args = (*_random_instances(gen, m, 3, 2, 6), 3, 2, hc, wc, 0.7, min_radius)
        fast, dense = cf.build_dense_targets(*args), cf._build_dense_targets_whole(*args)
        for key in ["heatmap", "center", "ci", "cj", "subpixel", "offsets", "radius"]:
            assert same_bits(fast[key], dense[key]), key
        rows = args[3] * 2 + args[2] - 1
        assert (fast["heatmap"].view(6, hc, wc)[rows, fast["cj"], fast["ci"]] == 1.0).all()
    # Coordinates far outside the frame: cells and boxes overflow to infinity.
    pts = torch.tensor([[[0.5, 0.5], [3e38, 0.5]], [[-1e30, 1e30], [0.2, 0.3]], [[1e20, 0.5], [1e20, 0.6]]])
    args = (pts, torch.ones(3, 2, dtype=torch.bool), torch.ones(3), torch.zeros(3), 1, 1, 64, 64)
    fast, dense = cf.build_dense_targets(*args), cf._build_dense_targets_whole(*args)
    for key in ["heatmap", "center", "ci", "cj", "subpixel", "offsets", "radius"]:
        assert same_bits(fast[key], dense[key]), key


def test_dense_targets_arguments():
    pts = torch.tensor([[[0.125, 0.5], [0.375, 0.5]]], dtype=torch.float16)
    args = [pts, torch.ones(1, 2, dtype=torch.bool), torch.tensor([1]), torch.tensor([0])]
    d = cf.build_dense_targets(*args, batch_size=1.9, num_classes=True, hc=8.5, wc=8, min_overlap=1, min_radius=1.7)
    assert d["heatmap"].shape == (1, 1, 8, 8) and d["center"].dtype == torch.float32
    for bad in [{"hc": "8"}, {"min_overlap": "0.7"}, {"min_radius": None}]:
        with pytest.raises(TypeError):
            cf.build_dense_targets(*args, **{"batch_size": 1, "num_classes": 1, "hc": 8, "wc": 8, **bad})
    with pytest.raises(ValueError):
        cf.build_dense_targets(pts[0], *args[1:], 1, 1, 8, 8)


@pytest.mark.parametrize("build", BOTH_PATHS)
def test_dense_targets_rows_outside_the_heatmap_fail_cleanly(build):
    pts = torch.tensor([[[0.125, 0.5], [0.375, 0.5]]])
    with pytest.raises(RuntimeError, match="out of bounds"):
        build(pts, torch.ones(1, 2, dtype=torch.bool), torch.tensor([3]), torch.tensor([1]), 2, 2, 8, 8)


# ---- focal loss --------------------------------------------------------------

def test_focal_loss_formula():
    logits = torch.tensor([0.3, -0.2, 1.5, -1000.0, 1000.0], requires_grad=True)
    gt = torch.tensor([1.0, 0.5, 0.99999, 0.999999, 0.0])
    p = torch.sigmoid(logits.detach()).clamp(1e-4, 1 - 1e-4).double()
    want = (-math.log(p[0]) * (1 - p[0]) ** 2
            - math.log(1 - p[1]) * p[1] ** 2 * 0.5 ** 4
            - math.log(1 - p[2]) * p[2] ** 2 * (1 - 0.99999) ** 4
            - math.log(p[3]) * (1 - p[3]) ** 2
            - math.log(1 - p[4]) * p[4] ** 2) / 2
    got = cf.centernet_focal_loss(logits, gt)
    assert got.shape == () and got.dtype == torch.float32 and math.isfinite(got)
    assert got.item() == pytest.approx(want, rel=1e-4)
    got.backward()
    assert logits.grad[3] == 0 and logits.grad[4] == 0 and logits.grad[0] != 0


@pytest.mark.parametrize("num_pos,divisor", [(None, 3.0), (1, 1.0), (0, 1.0), (-2, 1.0), (2.5, 2.5),
                                             (torch.tensor([2.0]), 2.0)])
def test_focal_loss_divisor(num_pos, divisor):
    gt = torch.zeros(2, 8)
    gt[0, 1] = gt[1, 3] = gt[1, 6] = 1.0
    logits = torch.linspace(-3, 3, 16).view(2, 8)
    undivided = cf.centernet_focal_loss(logits, gt, num_pos=1.0)
    assert cf.centernet_focal_loss(logits, gt, 2.0, 4.0, num_pos).item() == pytest.approx(
        undivided.item() / divisor, rel=1e-6)


def test_focal_loss_edge_inputs():
    zero_gt = cf.centernet_focal_loss(torch.randn(3, 4, dtype=torch.float16), torch.zeros(3, 4))
    assert zero_gt.dtype == torch.float32 and zero_gt >= 0
    assert cf.centernet_focal_loss(torch.zeros(0, 4), torch.zeros(0, 4)).item() == 0.0
    for kwargs, error in [({"num_pos": "1"}, TypeError), ({"alpha": "2"}, TypeError),
                          ({"num_pos": torch.ones(2)}, ValueError)]:
        with pytest.raises(error):
            cf.centernet_focal_loss(torch.zeros(2), torch.zeros(2), **kwargs)


def _heatmap_like(gen, shape):
    gt = torch.rand(shape, generator=gen) ** 6
    gt[torch.rand(shape, generator=gen) < 0.5] = 0.0
    flat = gt.view(-1)
    for value in (1.0, 0.999999, 0.99999):
        flat[torch.randint(0, flat.numel(), (7,), generator=gen)] = value
    return gt


def _focal_and_grad(logits, gt, weight, **kw):
    x = logits.detach().clone().requires_grad_()
    loss = cf._centernet_focal_loss(x, gt, **kw)
    (loss * weight).backward()
    return loss.detach(), x.grad


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("shape,alpha,beta,num_pos,weight", [
    ((8, 3, 64, 64), 2.0, 4.0, 240, 1.0),
    ((3, 5, 97, 101), 2.0, 4.0, None, 0.5),   # several chunks, none a multiple of the vector step
    ((2, 2, 33, 17), 3.0, 1.5, 7, 1.0),
    ((4, 1, 65, 129), 2.5, 4.0, 1.0, 2.0),
    ((2, 3, 40, 40), 0.0, 0.0, 3, 1.0),
    ((2, 3, 40, 40), -1.0, 2.0, 3, 1.0),
    ((8, 3, 64, 64), 2.0, 4.0, 240, 0.0),      # a zero weight: the signs of the zero gradients
])
def test_focal_kernel_equals_the_tensor_formula(threads, shape, alpha, beta, num_pos, weight):
    gen = torch.Generator().manual_seed(sum(shape))
    logits = torch.randn(shape, generator=gen) * 4
    logits.view(-1)[:4] = torch.tensor([1000.0, -1000.0, 9.2104, -9.2104])
    gt = _heatmap_like(gen, shape)
    kw = {"alpha": alpha, "beta": beta, "num_pos": num_pos}
    previous = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        value, grad = _focal_and_grad(logits, gt, weight, **kw)
        want_value, want_grad = _focal_and_grad(logits, gt, weight, tensor_ops=True, **kw)
    finally:
        torch.set_num_threads(previous)
    assert value.dtype == torch.float32 and ulp_distance(value, want_value) <= 1
    assert same_bits(grad, want_grad)


def test_kernels_at_the_default_dispatch_level_equal_the_tensor_operations():
    # The kernels follow the level the tensor library runs: at its scalar one
    # (every transcendental function from the C library) they must still give
    # its bits.
    env = {**os.environ, "ATEN_CPU_CAPABILITY": "default"}
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__, "-k",
                          "focal_kernel_equals or windowed_targets_equal or forward_kernels_equal"],
                         env=env, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0 and " passed" in run.stdout, run.stdout[-3000:] + run.stderr[-3000:]


def test_focal_kernel_second_derivative_and_fallbacks():
    gen = torch.Generator().manual_seed(5)
    logits = torch.randn(2, 3, 16, 16, generator=gen, requires_grad=True)
    gt = _heatmap_like(gen, (2, 3, 16, 16))
    grads = []
    for tensor_ops in (False, True):
        loss = cf._centernet_focal_loss(logits, gt, tensor_ops=tensor_ops)
        (g,) = torch.autograd.grad(loss, logits, create_graph=True)
        grads.append((g, torch.autograd.grad(g.square().sum(), logits)[0]))
    assert torch.equal(grads[0][0], grads[1][0])
    assert torch.allclose(grads[0][1], grads[1][1], rtol=1e-5, atol=0)
    # A target with a gradient of its own, a broadcast target and a strided
    # prediction take the tensor formula.
    soft = gt.clone().requires_grad_()
    cf.centernet_focal_loss(logits, soft).backward()
    assert soft.grad is not None and soft.grad.abs().sum() > 0
    row = cf.centernet_focal_loss(logits, gt[:1], num_pos=1)
    assert row.item() == cf._centernet_focal_loss(logits, gt[:1].expand(2, 3, 16, 16), num_pos=1,
                                                  tensor_ops=True).item()
    strided = cf.centernet_focal_loss(logits.transpose(2, 3), gt.transpose(2, 3))
    assert ulp_distance(strided, cf.centernet_focal_loss(logits, gt)) <= 1


# ---- forward -----------------------------------------------------------------

def _outputs(b, k, h, w, p, dtype=torch.float32, seed=0):
    gen = torch.Generator().manual_seed(seed)
    return {"center_logits": torch.randn(b, k, h, w, generator=gen).to(dtype).requires_grad_(),
            "offsets": (0.1 * torch.randn(b, 2 * p, h, w, generator=gen)).to(dtype).requires_grad_(),
            "subpixel": torch.rand(b, 2, h, w, generator=gen).to(dtype).requires_grad_()}


@pytest.fixture
def loss3():
    return cf.CenterNetPolylineLoss(LabelSpace(["a", "b", "c"], p_max=4))


@pytest.fixture
def batch3():
    gen = torch.Generator().manual_seed(1)
    pts = torch.rand(2, 5, 4, 2, generator=gen)
    valid = torch.arange(4).view(1, 1, 4) < torch.tensor([[4, 2, 3, 0, 4], [1, 4, 4, 4, 2]]).unsqueeze(-1)
    labels = torch.tensor([[1, 3, 2, 0, 0], [2, 0, 1, 1, 3]])
    return {"points": pts, "valid": valid, "labels": labels, "heatmap": "ignored"}


def test_forward_result_and_gradients(loss3, batch3):
    out = _outputs(2, 3, 16, 16, 4)
    res = loss3(out, batch3)
    assert list(res) == KEYS
    assert all(v.shape == () and v.dtype == torch.float32 for v in res.values())
    total = sum(loss3.weights[k] * res[k] for k in KEYS[:3])
    assert res["loss_total"].item() == pytest.approx(total.item(), rel=1e-6)
    res["loss_total"].backward()
    for key in ["center_logits", "offsets", "subpixel"]:
        assert out[key].grad is not None and out[key].grad.abs().sum() > 0, key
    # The offsets and subpixel terms are read only at the instances' centre cells.
    assert torch.count_nonzero(out["subpixel"].grad.abs().sum(1)) <= 7


def _single_instance_case(pred_slots, pred_sub):
    # One line on an 8 x 8 grid: centre (0.25, 0.5) in cell (row 4, column 2),
    # vertex offsets (-0.125, 0) and (0.125, 0); three predicted slots, so the
    # targets are padded by one invalid slot.
    loss = cf.CenterNetPolylineLoss(LabelSpace(["line"], p_max=2))
    out = _outputs(1, 1, 8, 8, 3)
    with torch.no_grad():
        out["offsets"][0, :, 4, 2] = torch.tensor(pred_slots)
        out["subpixel"][0, :, 4, 2] = torch.tensor(pred_sub)
    targets = {"points": torch.tensor([[[[0.125, 0.5], [0.375, 0.5]]]]), "valid": torch.ones(1, 1, 2, dtype=torch.bool),
               "labels": torch.tensor([[1]])}
    return loss(out, targets)


@pytest.mark.parametrize("pred_slots,pred_sub,offsets,subpixel", [
    ([-0.125, 0, 0.125, 0, 100, 100], [0.0, 0.0], 0.0, 0.0),
    ([0.125, 0, -0.125, 0, -50, 7], [0.25, 0.5], 0.0, 0.75),
    ([-0.025, 0.1, 0.225, -0.1, 100, 100], [0.0, 1.0], 0.2, 1.0),
    ([0.225, 0.1, -0.025, -0.1, 0, 0], [0.0, 0.0], 0.2, 0.0),
])
def test_forward_offset_and_subpixel_terms(pred_slots, pred_sub, offsets, subpixel):
    res = _single_instance_case(pred_slots, pred_sub)
    assert res["loss_offsets"].item() == pytest.approx(offsets, abs=1e-6)
    assert res["loss_subpixel"].item() == pytest.approx(subpixel, abs=1e-6)


def test_reversed_predictions_score_like_forward_ones():
    # One instance per image, so no two instances share a centre cell.
    gen = torch.Generator().manual_seed(3)
    b, p = 6, 5
    pts = torch.rand(b, 1, p, 2, generator=gen)
    n = torch.tensor([5, 2, 3, 4, 5, 3])
    valid = (torch.arange(p)[None] < n[:, None]).unsqueeze(1)
    targets = {"points": pts, "valid": valid, "labels": torch.ones(b, 1, dtype=torch.long)}
    d = cf.build_dense_targets(pts[:, 0], valid[:, 0], torch.ones(b), torch.arange(b), b, 1, 12, 12)
    noise = 0.01 * torch.randn(b, p, 2, generator=gen)
    fwd = d["offsets"] + noise
    rev = fwd.clone()
    for i in range(b):
        rev[i, : n[i]] = fwd[i, : n[i]].flip(0)
    loss = cf.CenterNetPolylineLoss(SimpleNamespace(num_classes=1, p_max=p))
    results = []
    for pred in (fwd, rev):
        out = _outputs(b, 1, 12, 12, p)
        with torch.no_grad():
            out["offsets"][torch.arange(b), :, d["cj"], d["ci"]] = pred.reshape(b, 2 * p)
        results.append(loss(out, targets)["loss_offsets"].item())
    assert results[0] == pytest.approx(results[1], rel=1e-6)
    assert results[0] == pytest.approx(noise[valid[:, 0]].abs().sum().item() / n.sum().item(), rel=1e-5)


@pytest.mark.parametrize("mask_key", ["inst_mask", None])
def test_forward_without_instances(loss3, batch3, mask_key):
    if mask_key:
        batch3["inst_mask"] = torch.zeros(2, 5, dtype=torch.bool)
        batch3["labels"] = torch.full((2, 5), 99)  # never looked at
    else:
        batch3["labels"] = torch.zeros(2, 5, dtype=torch.long)
    out = _outputs(2, 3, 16, 16, 4)
    res = loss3(out, batch3)
    assert list(res) == KEYS
    assert res["loss_offsets"] == 0 and res["loss_subpixel"] == 0
    want = cf.centernet_focal_loss(out["center_logits"], torch.zeros(2, 3, 16, 16))
    assert res["loss_center"].item() == pytest.approx(want.item(), rel=1e-6)
    assert res["loss_total"].item() == pytest.approx(res["loss_center"].item(), rel=1e-6)
    res["loss_total"].backward()
    assert not out["offsets"].grad.any() and not out["subpixel"].grad.any()


@pytest.mark.parametrize("weight", [1.0, -2.0, 0.0, float("inf")])
def test_forward_without_instances_equals_the_tensor_operations(loss3, batch3, weight):
    # The zero's sign follows the sum's, its gradient's sign the weight's; an
    # infinite weight makes the gradient NaN.
    batch3["labels"] = torch.zeros(2, 5, dtype=torch.long)
    loss3.weights["loss_offsets"] = loss3.weights["loss_subpixel"] = weight
    results = []
    for tensor_ops in (False, True):
        out = _outputs(2, 3, 16, 16, 4)
        with torch.no_grad():
            out["offsets"] -= 1.0
        res = cf._forward(loss3, out, batch3, tensor_ops=tensor_ops)
        res["loss_offsets"].backward(torch.tensor(weight), retain_graph=True)
        res["loss_subpixel"].backward(torch.tensor(weight))
        results.append((torch.stack([res[k].detach() for k in KEYS[1:3]]), [out["offsets"].grad, out["subpixel"].grad]))
    (values, grads), (want_values, want_grads) = results
    assert same_bits(values, torch.tensor([-0.0, 0.0])) and same_bits(values, want_values)
    assert all(same_bits(g, w) for g, w in zip(grads, want_grads))
    # Asked for a differentiable gradient, the same again.
    out = _outputs(2, 3, 16, 16, 4)
    found = [torch.autograd.grad(cf._forward(loss3, out, batch3, tensor_ops=t)["loss_offsets"], out["offsets"],
                                 torch.tensor(weight, requires_grad=True), create_graph=True)[0] for t in (False, True)]
    assert found[0].requires_grad and found[1].requires_grad and same_bits(found[0], found[1])


@pytest.mark.parametrize("labels,inst_mask,ok", [
    ([[1, 0, 2]], [[True, True, False]], False),    # label 0 on a real instance
    ([[1, 0, 2]], None, True),                      # without a mask label 0 is no instance
    ([[1, 4, 2]], None, False),                     # K + 1
    ([[1, 4, 2]], [[True, False, True]], True),     # K + 1 where the mask is false
])
def test_forward_label_range(loss3, labels, inst_mask, ok):
    targets = {"points": torch.rand(1, 3, 4, 2), "valid": torch.ones(1, 3, 4, dtype=torch.bool),
               "labels": torch.tensor(labels)}
    if inst_mask is not None:
        targets["inst_mask"] = torch.tensor(inst_mask, dtype=torch.uint8)
    out = _outputs(1, 3, 8, 8, 4)
    if ok:
        assert list(loss3(out, targets)) == KEYS
    else:
        with pytest.raises(ValueError, match=r"^targets\['labels'\] must be category ids in 1\.\.K for real instances$"):
            loss3(out, targets)


@pytest.mark.parametrize("key,shape,p_max,message", [
    ("center_logits", (2, 3, 64), 4, "center_logits must be (B, 3, Hc, Wc), got (2, 3, 64)"),
    ("center_logits", (2, 2, 64, 64), 4, "center_logits must be (B, 3, Hc, Wc), got (2, 2, 64, 64)"),
    ("offsets", (2, 30, 64, 64), 16, "offsets must be (B, 2 * P >= 32, 64, 64), got (2, 30, 64, 64)"),
    ("offsets", (2, 9, 64, 64), 4, "offsets must be (B, 2 * P >= 8, 64, 64), got (2, 9, 64, 64)"),
    ("offsets", (1, 8, 64, 64), 4, "offsets must be (B, 2 * P >= 8, 64, 64), got (1, 8, 64, 64)"),
    ("subpixel", (2, 2, 64, 63), 4, "subpixel must be (B, 2, 64, 64), got (2, 2, 64, 63)"),
    ("subpixel", (2, 2, 64), 16, "subpixel must be (B, 2, 64, 64), got (2, 2, 64)"),
])
def test_forward_shape_messages(key, shape, p_max, message):
    loss = cf.CenterNetPolylineLoss(SimpleNamespace(num_classes=3, p_max=p_max))
    out = _outputs(2, 3, 64, 64, p_max)
    out[key] = torch.zeros(shape)
    with pytest.raises(ValueError) as info:
        loss(out, {})
    assert str(info.value) == message


@pytest.mark.parametrize("poison,mask,names", [
    ("subpixel", False, "loss_subpixel"),
    ("center_logits+offsets", True, "loss_center, loss_offsets"),
])
def test_forward_reports_non_finite_components(loss3, batch3, poison, mask, names):
    out = _outputs(2, 3, 16, 16, 4)
    for key in poison.split("+"):
        out[key] = out[key].detach().clone()
        out[key][...] = float("nan")
    if not mask:
        batch3["labels"] = torch.zeros(2, 5, dtype=torch.long)
    with pytest.raises(ValueError) as info:
        loss3(out, batch3)
    assert str(info.value) == "non-finite loss component(s): " + names


@pytest.mark.parametrize("grid,spread,dtype", [(40, 1.0, torch.float32), (181, 1.0, torch.float32),
                                              (12, 0.05, torch.float32), (40, 1.0, torch.float16),
                                              (12, 0.05, torch.float16), (12, 0.05, torch.float64),
                                              (12, 0.05, torch.bfloat16)])
def test_forward_kernels_equal_the_tensor_operations(grid, spread, dtype):
    # spread 0.05 crowds the instances into a few centre cells, whose
    # gradients then add several rows.
    gen = torch.Generator().manual_seed(grid)
    b, g, p = 3, 12, 6
    pts = 0.5 + (torch.rand(b, g, p, 2, generator=gen) - 0.5) * spread
    n = torch.randint(0, p + 1, (b, g), generator=gen)
    targets = {"points": pts, "valid": torch.arange(p) < n[..., None],
               "labels": torch.randint(0, 4, (b, g), generator=gen)}
    loss = cf.CenterNetPolylineLoss(LabelSpace(["a", "b", "c"], p_max=p))
    results = []
    for tensor_ops in (False, True):
        out = _outputs(b, 3, grid, grid, p, dtype=dtype, seed=grid)
        res = cf._forward(loss, out, targets, tensor_ops=tensor_ops)
        res["loss_total"].backward()
        results.append((res, {k: t.grad for k, t in out.items()}))
    (res, grads), (want, want_grads) = results
    assert list(res) == KEYS
    for key in KEYS:
        assert ulp_distance(res[key], want[key]) <= 1, key
    for key, grad in grads.items():
        assert grad.dtype == dtype and same_bits(grad, want_grads[key]), key


def test_forward_half_precision_outputs(loss3, batch3):
    res = loss3(_outputs(2, 3, 16, 16, 4, dtype=torch.float16), batch3)
    assert all(v.dtype == torch.float32 for v in res.values())


def test_forward_reads_weights_at_each_call(loss3, batch3):
    out = _outputs(2, 3, 16, 16, 4)
    loss3.weights["loss_center"] = 0.0
    loss3.weights["loss_other"] = 1e9
    res = loss3(out, batch3)
    assert res["loss_total"].item() == pytest.approx(
        res["loss_offsets"].item() + 0.1 * res["loss_subpixel"].item(), rel=1e-6)
    # Weights of other kinds multiply as the host multiplies them.
    learned = torch.tensor(2.0, requires_grad=True)
    loss3.weights["loss_offsets"] = learned
    res = loss3(out, batch3)
    res["loss_total"].backward()
    assert learned.grad.item() == pytest.approx(res["loss_offsets"].item(), rel=1e-6)
    loss3.weights["loss_offsets"] = "2"
    with pytest.raises(TypeError):
        loss3(out, batch3)
    loss3.weights["loss_offsets"] = 1.0
    del loss3.weights["loss_subpixel"]
    with pytest.raises(KeyError):
        loss3(out, batch3)


@pytest.mark.parametrize("change,error,match", [
    (lambda o, t: (dict, t), TypeError, None),
    (lambda o, t: (DictSub(o), t), TypeError, None),
    (lambda o, t: ({k: v for k, v in o.items() if k != "offsets"}, t), KeyError, "offsets"),
    (lambda o, t: (o, {k: v for k, v in t.items() if k != "valid"}), KeyError, "valid"),
    (lambda o, t: (o, {"inst_mask": torch.ones(2, 5, dtype=torch.bool), "points": t["points"],
                       "valid": t["valid"]}), KeyError, "labels"),
    (lambda o, t: (o, dict(t, points=torch.rand(2, 5, 6, 2), valid=torch.ones(2, 5, 6, dtype=torch.bool))),
     ValueError, r"6 vertex slots, more than the 4"),
    (lambda o, t: (o, dict(t, labels=torch.ones(3, 5, dtype=torch.long))), ValueError, "batch size 3"),
    (lambda o, t: (o, dict(t, inst_mask=torch.ones(1, 5, dtype=torch.bool))), ValueError, "batch size 1"),
    (lambda o, t: (o, dict(t, points=t["points"][:1])), ValueError, "batch size 1"),
])
def test_forward_rejects_bad_arguments(loss3, batch3, change, error, match):
    outputs, targets = change(_outputs(2, 3, 16, 16, 4), batch3)
    with pytest.raises(error, match=match):
        loss3(outputs, targets)


@pytest.mark.parametrize("sizes", [(1, 1, -2, -2), (-1, 1, 4, 4), (1, 1, 2**62, 4), (2**40, 2**40, 1, 1)])
def test_build_dense_targets_refuses_grids_it_cannot_allocate(sizes):
    pts = torch.tensor([[[0.5, 0.5], [0.6, 0.5]]])
    valid = torch.ones(1, 2, dtype=torch.bool)
    with pytest.raises(ValueError, match="no \\(B, K, hc, wc\\) heatmap"):
        cf.build_dense_targets(pts, valid, torch.tensor([1]), torch.tensor([0]), *sizes)


def test_build_dense_targets_stops_on_ctrl_c():
    # Windows as large as a 2048 x 2048 grid, 200 of them: far more work than
    # the 50 ms before the signal.
    m = 200
    pts = torch.rand(m, 2, 2)
    args = (pts, torch.ones(m, 2, dtype=torch.bool), torch.ones(m, dtype=torch.long), torch.zeros(m, dtype=torch.long),
            1, 1, 2048, 2048)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(KeyboardInterrupt):
            cf.build_dense_targets(*args, min_radius=5000)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)

import inspect
import math
import os
import subprocess
import sys

import pytest
import torch

from norvex_trakel.losses import vertexterms as vt

from helpers import StrSub


# ---- plain PyTorch references of the terms ---------------------------------

def ref_point_l1(pred, gt, valid):
    return ((pred.float() - gt.float()).abs().sum(-1) * valid.float()).sum(-1)


def ref_segment_mask(gt, valid, eps=1e-6):
    g = gt.float()
    length = torch.linalg.vector_norm(g[:, 1:] - g[:, :-1], dim=-1)
    return valid[:, :-1] & valid[:, 1:] & (length > eps)


def ref_edge(pred, gt, valid, eps=1e-6):
    p, g = pred.float(), gt.float()
    pv, gv = p[:, 1:] - p[:, :-1], g[:, 1:] - g[:, :-1]
    denom = (pv.norm(dim=-1) * gv.norm(dim=-1)).clamp(min=eps * eps)
    cos = (pv * gv).sum(-1) / denom
    return ((1.0 - cos) * ref_segment_mask(gt, valid, eps).float()).sum(-1)


def ref_last(gt, valid):
    idx = (valid.sum(1) - 1).clamp(min=0)
    return gt.float()[torch.arange(gt.shape[0]), idx][:, None, :]


def ref_pad(pred, gt, valid):
    return ((pred.float() - ref_last(gt, valid)).abs().sum(-1) * (~valid).float()).sum(-1)


LOSSES = [
    (vt.masked_point_l1, ref_point_l1),
    (vt.edge_direction_loss, ref_edge),
    (vt.pad_slot_loss, ref_pad),
]
LOSS_IDS = ["point_l1", "edge", "pad"]


def make_triple(counts, P, dtype=torch.float32, seed=0):
    """Random pred and gt with prefix masks of the given counts; the padded
    slots of gt repeat the last valid vertex, as the target builder does."""
    gen = torch.Generator().manual_seed(seed)
    m = len(counts)
    gt = torch.rand(m, P, 2, generator=gen) * 10
    valid = torch.arange(P)[None, :] < torch.tensor(counts, dtype=torch.long).reshape(m, 1)
    for i, n in enumerate(counts):
        if 0 < n < P:
            gt[i, n:] = gt[i, n - 1]
    pred = gt + torch.randn(m, P, 2, generator=gen)
    return pred.to(dtype), gt.to(dtype), valid


# ---- values and gradients against the references ---------------------------

@pytest.mark.parametrize("fn, ref", LOSSES, ids=LOSS_IDS)
@pytest.mark.parametrize("P", [1, 2, 7])
def test_matches_reference_with_gradients(fn, ref, P):
    counts = [0, 1, min(2, P), P, max(P - 3, 0)]
    pred, gt, valid = make_triple(counts, P)
    pred.requires_grad_(True)
    gt.requires_grad_(True)
    before = (pred.detach().clone(), gt.detach().clone(), valid.clone())

    per = fn(pred, gt, valid, reduction="none")
    total = fn(pred, gt, valid)
    expected = ref(pred, gt, valid) if P > 1 or fn is not vt.edge_direction_loss else torch.zeros(5)

    assert per.dtype == torch.float32 and per.shape == (5,)
    assert total.dtype == torch.float32 and total.shape == ()
    torch.testing.assert_close(per, expected)
    torch.testing.assert_close(total, expected.sum())

    if per.requires_grad:
        w = torch.linspace(0.5, 2.0, 5)
        got = torch.autograd.grad((per * w).sum(), (pred, gt), allow_unused=True)
        want = torch.autograd.grad((expected * w).sum(), (pred, gt), allow_unused=True)
        for a, b in zip(got, want):
            torch.testing.assert_close(a, b)
    # No input is changed in place.
    for a, b in zip((pred.detach(), gt.detach(), valid), before):
        assert torch.equal(a, b)


def test_segment_mask_and_last_vertex_match_reference():
    pred, gt, valid = make_triple([0, 1, 2, 5, 6], 6)
    gt[3, 2] = gt[3, 1]  # a zero-length GT segment inside the valid prefix
    mask = vt.segment_mask(gt, valid)
    assert mask.dtype == torch.bool and mask.shape == (5, 5)
    assert torch.equal(mask, ref_segment_mask(gt, valid))
    assert not mask[3, 1] and mask[3, 0] and mask[3, 2]
    last = vt.last_valid_vertex(gt, valid)
    assert last.dtype == torch.float32 and last.shape == (5, 1, 2)
    assert torch.equal(last, ref_last(gt, valid))


@pytest.mark.parametrize("fn, ref", LOSSES, ids=LOSS_IDS)
def test_double_inputs_get_double_gradients(fn, ref):
    # The term computes in fp32, so its gradient is compared with the
    # reference's rather than with finite differences.
    pred, gt, valid = make_triple([3, 4, 1], 4, dtype=torch.float64, seed=3)
    pred.requires_grad_(True)
    out = fn(pred, gt, valid)
    (grad,) = torch.autograd.grad(out, pred)
    (want,) = torch.autograd.grad(ref(pred, gt, valid).sum(), pred)
    assert out.dtype == torch.float32 and grad.dtype == torch.float64
    torch.testing.assert_close(grad, want)


@pytest.mark.parametrize("dtype", [torch.float16, torch.float64, torch.bfloat16])
@pytest.mark.parametrize("fn", [vt.masked_point_l1, vt.edge_direction_loss, vt.pad_slot_loss,
                                vt.last_valid_vertex], ids=LOSS_IDS + ["last"])
def test_half_and_double_give_fp32(fn, dtype):
    pred, gt, valid = make_triple([2, 3], 3, dtype=dtype)
    args = (gt, valid) if fn is vt.last_valid_vertex else (pred, gt, valid)
    assert fn(*args).dtype == torch.float32


# ---- shapes at the edges ---------------------------------------------------

@pytest.mark.parametrize("fn", [f for f, _ in LOSSES], ids=LOSS_IDS)
def test_no_pairs(fn):
    pred = torch.zeros(0, 5, 2, requires_grad=True)
    gt, valid = torch.zeros(0, 5, 2), torch.zeros(0, 5, dtype=torch.bool)
    total = fn(pred, gt, valid)
    assert total.shape == () and total.item() == 0.0 and total.requires_grad
    assert fn(pred, gt, valid, reduction="none").shape == (0,)


def test_no_pairs_mask_and_last_vertex():
    gt, valid = torch.zeros(0, 5, 2), torch.zeros(0, 5, dtype=torch.bool)
    mask = vt.segment_mask(gt, valid)
    assert mask.shape == (0, 4) and mask.dtype == torch.bool
    assert vt.last_valid_vertex(gt, valid).shape == (0, 1, 2)


def test_single_slot():
    pred = torch.randn(3, 1, 2, dtype=torch.float64, requires_grad=True)
    gt = torch.randn(3, 1, 2)
    valid = torch.tensor([[True], [False], [True]])
    mask = vt.segment_mask(gt, valid)
    assert mask.shape == (3, 0) and mask.dtype == torch.bool and mask.device == gt.device
    for reduction, shape in (("sum", ()), ("none", (3,))):
        out = vt.edge_direction_loss(pred, gt, valid, reduction=reduction)
        assert out.shape == shape and out.dtype == torch.float32
        assert not out.requires_grad and out.grad_fn is None
        assert torch.all(out == 0)
    # The other two terms compute as usual (checked against the references above).
    assert vt.masked_point_l1(pred, gt, valid).requires_grad


@pytest.mark.parametrize("fn", [vt.last_valid_vertex, vt.pad_slot_loss])
def test_no_slots_with_pairs_is_refused(fn):
    # Nothing to read: a clear error, never a read out of range.
    gt, valid = torch.zeros(2, 0, 2), torch.zeros(2, 0, dtype=torch.bool)
    args = (gt, valid) if fn is vt.last_valid_vertex else (gt, gt, valid)
    with pytest.raises(ValueError, match="no vertex slots"):
        fn(*args)


# ---- behaviour the callers rely on -----------------------------------------

def test_perfect_prediction_scores_zero():
    _, gt, valid = make_triple([1, 3, 5, 2], 5)
    assert vt.masked_point_l1(gt, gt, valid).item() == 0.0
    assert vt.pad_slot_loss(gt, gt, valid).item() == 0.0
    assert abs(vt.edge_direction_loss(gt, gt, valid).item()) < 1e-5


def test_row_without_valid_slots():
    pred, gt, _ = make_triple([4, 4], 4)
    valid = torch.tensor([[False] * 4, [True] * 4])
    assert vt.masked_point_l1(pred, gt, valid, "none")[0].item() == 0.0
    assert vt.edge_direction_loss(pred, gt, valid, reduction="none")[0].item() == 0.0
    assert torch.equal(vt.last_valid_vertex(gt, valid)[0, 0], gt[0, 0])
    pad = vt.pad_slot_loss(pred, gt, valid, "none")
    # All four slots of the empty row count, measured to gt slot 0; the full row has none.
    assert pad[0].item() == pytest.approx((pred[0] - gt[0, 0]).abs().sum().item(), rel=1e-6)
    assert pad[1].item() == 0.0


@pytest.mark.parametrize("pred_end, expected", [
    ((0.0, 0.0), 1.0),   # degenerate predicted segment: cos = 0
    ((-3.0, 0.0), 2.0),  # opposite direction
    ((0.0, 5.0), 1.0),   # perpendicular
    ((7.0, 0.0), 0.0),   # same direction, other length
])
def test_edge_direction_per_segment(pred_end, expected):
    gt = torch.tensor([[[0.0, 0.0], [2.0, 0.0]]])
    pred = torch.tensor([[[0.0, 0.0], list(pred_end)]], requires_grad=True)
    valid = torch.ones(1, 2, dtype=torch.bool)
    out = vt.edge_direction_loss(pred, gt, valid)
    assert out.item() == pytest.approx(expected, abs=1e-6)
    (grad,) = torch.autograd.grad(out, pred)
    assert torch.isfinite(grad).all()


@pytest.mark.parametrize("length, counts", [(0.5, False), (0.25, False), (0.5000001, True)])
def test_short_gt_segments_do_not_count(length, counts):
    # The comparison with eps is strict; 0.5 is exact in fp32.
    gt = torch.tensor([[[1.0, 1.0], [1.0 + length, 1.0]]])
    pred = torch.tensor([[[0.0, 0.0], [-4.0, 0.0]]])  # opposite: 2 if the segment counts
    valid = torch.ones(1, 2, dtype=torch.bool)
    assert vt.segment_mask(gt, valid, eps=0.5)[0, 0].item() is counts
    assert vt.edge_direction_loss(pred, gt, valid, eps=0.5).item() == pytest.approx(2.0 if counts else 0.0)


def test_eps_accepts_any_number():
    gt = torch.tensor([[[0.0, 0.0], [1.0, 0.0], [3.0, 0.0]]])
    valid = torch.ones(1, 3, dtype=torch.bool)
    assert vt.segment_mask(gt, valid, 1).tolist() == [[False, True]]
    assert vt.segment_mask(gt, valid, eps=True).tolist() == [[False, True]]
    assert vt.edge_direction_loss(gt, gt, valid, 1).item() == pytest.approx(0.0, abs=1e-6)


def test_masks_multiply_so_masked_non_finite_values_show():
    pred, gt, valid = make_triple([2, 2], 3)
    pred[0, 2, 0] = float("nan")
    gt[1, 2, 1] = float("inf")
    per = vt.masked_point_l1(pred, gt, valid, "none")
    assert math.isnan(per[0].item()) and math.isnan(per[1].item())


def test_non_prefix_mask_is_followed_slot_by_slot():
    gt = torch.tensor([[[0.0, 0.0], [1.0, 0.0], [2.0, 0.0]]])
    pred = gt + torch.tensor([[[1.0, 0.0], [10.0, 0.0], [0.0, 2.0]]])
    valid = torch.tensor([[True, False, True]])
    assert vt.masked_point_l1(pred, gt, valid).item() == 3.0
    assert vt.segment_mask(gt, valid).tolist() == [[False, False]]
    # Counted, not searched: two true slots means slot 1.
    assert vt.last_valid_vertex(gt, valid).tolist() == [[[1.0, 0.0]]]


# ---- the reduction step ----------------------------------------------------

def test_reduce():
    vec = torch.tensor([1.0, 2.5, -0.5])
    assert vt._reduce(vec, "none") is vec
    total = vt._reduce(vec, "sum")
    assert total.shape == () and total.item() == 3.0
    with pytest.raises(ValueError, match=r"^unknown reduction 'mean'$"):
        vt._reduce(vec, "mean")
    with pytest.raises(TypeError):
        vt._reduce(vec, None)


def _call(fn, reduction, pred=None):
    pred_, gt, valid = make_triple([2, 3], 3)
    return fn(pred_ if pred is None else pred, gt, valid, reduction=reduction)


@pytest.mark.parametrize("fn", [f for f, _ in LOSSES], ids=LOSS_IDS)
@pytest.mark.parametrize("reduction, error, message", [
    ("mean", ValueError, r"^unknown reduction 'mean'$"),
    ("Sum", ValueError, r"^unknown reduction 'Sum'$"),
    ("", ValueError, r"^unknown reduction ''$"),
    (None, TypeError, "reduction"),
    (StrSub("sum"), TypeError, "reduction"),
    (b"sum", TypeError, "reduction"),
])
def test_bad_reduction(fn, reduction, error, message):
    with pytest.raises(error, match=message):
        _call(fn, reduction)


@pytest.mark.parametrize("fn", [f for f, _ in LOSSES], ids=LOSS_IDS)
def test_reduction_kind_is_tested_before_tensors_and_value_after(fn):
    with pytest.raises(TypeError, match="reduction"):
        _call(fn, None, pred="not a tensor")
    # The value is examined last: a tensor error of the computation wins.
    with pytest.raises(RuntimeError):
        _call(fn, "mean", pred=torch.zeros(4, 3, 2))


def test_edge_eps_is_converted_before_reduction_is_tested():
    pred, gt, valid = make_triple([2], 2)
    with pytest.raises(TypeError, match="eps"):
        vt.edge_direction_loss(pred, gt, valid, eps="x", reduction=None)
    with pytest.raises(TypeError, match="eps"):
        vt.segment_mask(gt, valid, eps=None)
    # A single slot still reaches the reduction step.
    with pytest.raises(ValueError, match="unknown reduction"):
        vt.edge_direction_loss(pred[:, :1], gt[:, :1], valid[:, :1], reduction="mean")


# ---- arguments --------------------------------------------------------------

@pytest.mark.parametrize("fn, params", [
    (vt._reduce, [("per_instance", None), ("reduction", None)]),
    (vt.masked_point_l1, [("pred", None), ("gt", None), ("valid", None), ("reduction", "sum")]),
    (vt.segment_mask, [("gt", None), ("valid", None), ("eps", 1e-6)]),
    (vt.edge_direction_loss, [("pred", None), ("gt", None), ("valid", None), ("eps", 1e-6),
                              ("reduction", "sum")]),
    (vt.last_valid_vertex, [("gt", None), ("valid", None)]),
    (vt.pad_slot_loss, [("pred", None), ("gt", None), ("valid", None), ("reduction", "sum")]),
])
def test_signatures(fn, params):
    sig = inspect.signature(fn)
    got = [(p.name, None if p.default is p.empty else p.default) for p in sig.parameters.values()]
    assert got == params
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    annotations = inspect.get_annotations(fn)
    assert annotations["return"] == "Tensor"
    assert {annotations[p] for p in ("pred", "gt", "valid", "per_instance") if p in annotations} == {"Tensor"}


def test_keywords_and_argument_errors():
    pred, gt, valid = make_triple([2, 3], 3)
    expected = vt.masked_point_l1(pred, gt, valid, "none")
    torch.testing.assert_close(vt.masked_point_l1(valid=valid, gt=gt, pred=pred, reduction="none"), expected)
    for call in (lambda: vt.masked_point_l1(pred, gt),
                 lambda: vt.masked_point_l1(pred, gt, valid, "sum", 1),
                 lambda: vt.pad_slot_loss(pred, gt, valid, mode="sum"),
                 lambda: vt._reduce(expected)):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("call", [
    lambda p, g, v: vt.masked_point_l1(p.tolist(), g, v),
    lambda p, g, v: vt.segment_mask(g, None),
    lambda p, g, v: vt.last_valid_vertex(g.numpy(), v),
], ids=["list", "none", "ndarray"])
def test_non_tensors_are_a_type_error(call):
    with pytest.raises(TypeError, match="must be a Tensor"):
        call(*make_triple([2], 3))


@pytest.mark.parametrize("call", [
    lambda p, g, v: vt.masked_point_l1(p, torch.cat([g, g]), v),
    lambda p, g, v: vt.edge_direction_loss(p, g, torch.cat([v, v], 1)),
    lambda p, g, v: vt.pad_slot_loss(p[:, :2], g, v),
    lambda p, g, v: vt.segment_mask(g, v.float()),  # valid must be bool
], ids=["pairs", "slots", "pad_slots", "float_valid"])
def test_broken_triples_raise_the_tensor_library_error(call):
    with pytest.raises(RuntimeError):
        call(*make_triple([2, 3], 3))


# ---- the fused CPU pass against the formula built from tensor operations ----

TERMS = ["masked_point_l1", "edge_direction_loss", "pad_slot_loss"]


def special_triple(m, P, seed):
    """make_triple's rows with non-finite and extreme coordinates, repeated
    vertices (zero-length segments) and one non-prefix row."""
    pred, gt, valid = make_triple([(i * 7) % (P + 1) for i in range(m)], P, seed=seed)
    gen = torch.Generator().manual_seed(seed)
    values = torch.tensor([float("nan"), float("inf"), -float("inf"), 0.0, -0.0, 1e-20, 1e30])
    for t, share in ((pred, 0.15), (gt, 0.1)):
        mask = torch.rand(t.shape, generator=gen) < share
        t[mask] = values[torch.randint(0, len(values), (int(mask.sum()),), generator=gen)]
    gt[1::3, 1:] = gt[1::3, :-1].clone()
    pred[2::5, 1:] = pred[2::5, :-1].clone()
    if P > 2:
        valid[0] = torch.rand(P, generator=gen) < 0.5
    return pred, gt, valid


def assert_same_values(a, b):
    # bit for bit: the fused pass sums in the tensor library's order
    assert a.shape == b.shape and a.dtype == b.dtype
    torch.testing.assert_close(a, b, rtol=0, atol=0, equal_nan=True)


@pytest.mark.parametrize("name, P", [(n, P) for n in TERMS for P in [1, 2, 3, 8, 9, 20, 70]
                                     if n != "edge_direction_loss" or P > 1])
@pytest.mark.parametrize("special", [False, True], ids=["finite", "non_finite"])
def test_fused_pass_matches_the_formula(name, P, special):
    pred, gt, valid = special_triple(33, P, seed=P) if special else make_triple([(i * 3) % (P + 1) for i in range(33)], P, seed=P)
    fn = getattr(vt, name)
    got_p, got_g = pred.clone().requires_grad_(), gt.clone().requires_grad_()
    ref_p, ref_g = pred.clone().requires_grad_(), gt.clone().requires_grad_()
    per = fn(got_p, got_g, valid, reduction="none")
    ref = vt._formula_path(name, ref_p, ref_g, valid)
    assert_same_values(per.detach(), ref.detach())
    assert_same_values(fn(got_p, got_g, valid).detach(), ref.detach().sum())
    w = torch.linspace(0.5, 2.0, len(per))
    for got, want in zip(torch.autograd.grad((per * w).sum(), (got_p, got_g)),
                         torch.autograd.grad((ref * w).sum(), (ref_p, ref_g))):
        assert_same_values(got, want)
    total = vt._formula_path(name, ref_p, ref_g, valid).sum()
    for got, want in zip(torch.autograd.grad(fn(got_p, got_g, valid), (got_p, got_g)),
                         torch.autograd.grad(total, (ref_p, ref_g))):
        assert_same_values(got, want)


def test_at_the_default_dispatch_level_results_are_the_formulas():
    # The fused passes round as the library's AVX2 kernels; where the library
    # runs another level (its scalar one here) the terms must still give its bits.
    env = {**os.environ, "ATEN_CPU_CAPABILITY": "default"}
    level = subprocess.run([sys.executable, "-c", "import torch; print(torch.__config__.show())"], env=env,
                           capture_output=True, text=True, check=True, timeout=120).stdout
    assert "CPU capability usage: NO AVX" in level
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__, "-k",
                          "fused_pass_matches_the_formula"], env=env, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]


def test_segment_mask_fused_pass_matches_the_formula():
    pred, gt, valid = special_triple(40, 9, seed=2)
    assert torch.equal(vt.segment_mask(gt, valid), vt._formula_path("segment_mask", pred, gt, valid))
    assert torch.equal(vt.segment_mask(gt, valid, eps=0.5), vt._formula_path("segment_mask", pred, gt, valid, eps=0.5))


@pytest.mark.parametrize("name", TERMS)
def test_fused_gradient_is_differentiable_again(name):
    pred, gt, valid = make_triple([3, 4, 1, 0], 4, seed=4)
    results = []
    for fn in (getattr(vt, name), lambda p, g, v: vt._formula_path(name, p, g, v).sum()):
        p, g = pred.clone().requires_grad_(), gt.clone().requires_grad_()
        grads = torch.autograd.grad(fn(p, g, valid), (p, g), create_graph=True)
        second = torch.autograd.grad(sum((x * x).sum() for x in grads), (p, g), allow_unused=True)
        results.append([t.detach() for t in grads] + [torch.zeros_like(pred) if t is None else t for t in second])
    for a, b in zip(*results):
        torch.testing.assert_close(a, b, equal_nan=True)  # zero-length GT segments: NaN both ways


@pytest.mark.parametrize("name", TERMS)
@pytest.mark.parametrize("case", ["strided", "half_pred", "double_gt", "int_valid", "broadcast_gt", "pred_grad_only"])
def test_operands_the_fused_pass_does_not_take_follow_the_formula(name, case):
    pred, gt, valid = make_triple([2, 3, 0, 4], 4, seed=5)
    if case == "strided":
        pred = pred.transpose(0, 1).contiguous().transpose(0, 1)
    elif case == "half_pred":
        pred = pred.half()
    elif case == "double_gt":
        gt = gt.double()
    elif case == "int_valid":
        valid = valid.to(torch.uint8).bool() if name == "pad_slot_loss" else valid.long()
    elif case == "broadcast_gt":
        gt = gt[:1]
    pred.requires_grad_(True)
    try:
        ref = vt._formula_path(name, pred, gt, valid)
    except RuntimeError:
        with pytest.raises(RuntimeError):
            getattr(vt, name)(pred, gt, valid, reduction="none")
        return
    got = getattr(vt, name)(pred, gt, valid, reduction="none")
    torch.testing.assert_close(got, ref)
    torch.testing.assert_close(torch.autograd.grad(got.sum(), pred)[0], torch.autograd.grad(ref.sum(), pred)[0])


def test_terms_in_one_pass_take_only_plain_fp32_pairs_of_two_slots_or_more():
    pred, gt = torch.rand(3, 4, 2), torch.rand(3, 4, 2)
    valid = torch.ones(3, 4, dtype=torch.bool)
    mask, l1, direction, pad = vt._point_terms(pred, gt, valid)
    assert torch.equal(mask, vt.segment_mask(gt, valid))
    for got, fn in [(l1, vt.masked_point_l1), (direction, vt.edge_direction_loss), (pad, vt.pad_slot_loss)]:
        assert torch.equal(got, fn(pred, gt, valid))
    for args in [(pred.double(), gt, valid), (pred, gt, valid.int()), (pred[:, :1], gt[:, :1], valid[:, :1]),
                 (pred.transpose(0, 1), gt.transpose(0, 1), valid.t()), (pred, gt.tolist(), valid)]:
        assert vt._point_terms(*args) is None

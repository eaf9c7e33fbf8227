import pytest
import torch

from norvex_trakel.losses.focal import sigmoid_focal_loss

from helpers import ref_focal, threads  # noqa: F401 (a fixture)


@pytest.fixture
def batch():
    gen = torch.Generator().manual_seed(0)
    x = (torch.randn(2, 7, 3, generator=gen, dtype=torch.float64) * 4).requires_grad_()
    t = (torch.rand(2, 7, 3, generator=gen) < 0.3).double()
    return x, t


@pytest.mark.parametrize("alpha, gamma", [(0.25, 2.0), (0.6, 0.0), (-1.0, 1.5), (0.0, 3)])
@pytest.mark.parametrize("reduction", ["none", "mean", "sum"])
def test_matches_plain_formula_with_gradient(batch, alpha, gamma, reduction):
    x, t = batch
    got = sigmoid_focal_loss(x, t, alpha, gamma, reduction)
    ref = ref_focal(x, t, alpha, gamma)
    ref = {"none": ref, "mean": ref.mean(), "sum": ref.sum()}[reduction]
    assert got.shape == ref.shape and got.dtype == torch.float64
    torch.testing.assert_close(got, ref)
    weights = torch.randn_like(got)
    (g_got,) = torch.autograd.grad((got * weights).sum(), x)
    (g_ref,) = torch.autograd.grad((ref * weights).sum(), x)
    torch.testing.assert_close(g_got, g_ref)


def test_defaults_and_keywords(batch):
    x, t = batch
    torch.testing.assert_close(sigmoid_focal_loss(x, t), ref_focal(x, t, 0.25, 2.0))
    torch.testing.assert_close(sigmoid_focal_loss(inputs=x, targets=t, gamma=1, reduction="sum"),
                               ref_focal(x, t, 0.25, 1.0).sum())


@pytest.mark.parametrize("reduction", ["avg", "", "Sum", None, 1])
def test_unknown_reduction(batch, reduction):
    x, t = batch
    with pytest.raises(ValueError, match="^unknown reduction " + repr(reduction).replace("(", r"\(")):
        sigmoid_focal_loss(x, t, 0.25, 2.0, reduction)


def test_non_tensor_operands(batch):
    x, t = batch
    with pytest.raises(TypeError, match="^targets must be a Tensor, not list$"):
        sigmoid_focal_loss(x, t.tolist())


def test_non_number_settings(batch):
    x, t = batch
    with pytest.raises(TypeError, match="alpha"):
        sigmoid_focal_loss(x, t, "0.25")
    with pytest.raises(TypeError, match="gamma"):
        sigmoid_focal_loss(x, t, 0.25, None)


# ---- the fused CPU pass against the formula built from tensor operations ----

from norvex_trakel.losses.focal import _sigmoid_focal_loss_ops as formula

SPECIAL = [float("nan"), float("inf"), -float("inf"), 0.0, -0.0, 30.0, -30.0, 90.0, -90.0, 110.0, -110.0, 1e-30]


def _special_batch(dtype):
    """Every special logit against targets 0, 1, a soft 0.5 and NaN, plus random rows."""
    gen = torch.Generator().manual_seed(1)
    xs = torch.tensor(SPECIAL, dtype=torch.float64)
    ts = torch.tensor([0.0, 1.0, 0.5, float("nan")], dtype=torch.float64)
    x = torch.cat([xs.repeat_interleave(len(ts)), torch.randn(200, generator=gen, dtype=torch.float64) * 6])
    t = torch.cat([ts.repeat(len(xs)), (torch.rand(200, generator=gen) < 0.3).double()])
    return x.to(dtype).reshape(-1, 4), t.to(dtype).reshape(-1, 4)


def _identical(a, b):
    """Bit for bit, NaN where NaN."""
    assert a.shape == b.shape and a.dtype == b.dtype
    nan = torch.isnan(a)
    assert torch.equal(nan, torch.isnan(b))
    assert torch.equal(a[~nan], b[~nan])


def _loss_and_gradient(fn, x, t, alpha, gamma, reduction):
    x = x.clone().requires_grad_()
    out = fn(x, t, alpha, gamma, reduction)
    # Exact weights, the same on any number of threads.
    weights = ((torch.arange(out.numel(), dtype=x.dtype) % 13 - 6) / 4).reshape(out.shape)
    (grad,) = torch.autograd.grad((out * weights).sum(), x)
    return out.detach(), grad


# 248 elements: the formula's element-wise loops take their scalar fallback for
# the last 8 (fp32) or none (fp64).
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("alpha, gamma", [(0.25, 2.0), (0.6, 0.0), (-1.0, 1.5), (0.0, 3.0), (0.25, 1.0), (0.3, 0.5),
                                          (2.0, 2.0), (0.25, -1.0), (0.25, 2.7), (0.4, -0.6)])
@pytest.mark.parametrize("reduction", ["none", "sum", "mean"])
def test_fused_pass_is_the_formula_bit_for_bit(threads, dtype, alpha, gamma, reduction):
    x, t = _special_batch(dtype)
    got = _loss_and_gradient(sigmoid_focal_loss, x, t, alpha, gamma, reduction)
    want = _loss_and_gradient(formula, x, t, alpha, gamma, reduction)
    for a, b in zip(got, want):
        _identical(a.reshape(-1), b.reshape(-1))


# Above one chunk of the tensor library's parallel loops the formula's scalar
# fallback moves with the thread count; the fused pass keeps the one-thread
# placement, so its results do not depend on the thread count.
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_fused_pass_on_many_elements_is_the_one_thread_formula(dtype):
    gen = torch.Generator().manual_seed(3)
    x = (torch.randn(40009, generator=gen, dtype=torch.float64) * 5).to(dtype)
    t = (torch.rand(40009, generator=gen) < 0.3).to(dtype)
    previous = torch.get_num_threads()
    try:
        torch.set_num_threads(1)
        want = _loss_and_gradient(formula, x, t, 0.25, 1.5, "none")
        for count in (1, 3, 4):
            torch.set_num_threads(count)
            for a, b in zip(_loss_and_gradient(sigmoid_focal_loss, x, t, 0.25, 1.5, "none"), want):
                _identical(a, b)
    finally:
        torch.set_num_threads(previous)


_DEFAULT_LEVEL_CHECK = """
import torch
from norvex_trakel.losses.focal import sigmoid_focal_loss, _sigmoid_focal_loss_ops
assert "CPU capability usage: NO AVX" in torch.__config__.show()
gen = torch.Generator().manual_seed(2)
for dtype in (torch.float32, torch.float64):
    x = (torch.randn(203, generator=gen, dtype=torch.float64) * 6).to(dtype)
    x[:4] = torch.tensor([float("nan"), float("inf"), -float("inf"), 0.0])
    t = (torch.rand(203, generator=gen) < 0.3).to(dtype)
    for gamma in (2.0, 1.5):
        out = []
        for fn in (sigmoid_focal_loss, _sigmoid_focal_loss_ops):
            xg = x.clone().requires_grad_()
            loss = fn(xg, t, 0.25, gamma, "none")
            (g,) = torch.autograd.grad(loss.sum(), xg)
            out.append(torch.cat([loss.detach(), g]))
        a, b = out
        assert torch.equal(a.isnan(), b.isnan()) and torch.equal(a[~a.isnan()], b[~b.isnan()]), (dtype, gamma)
print("same")
"""


def test_fused_pass_follows_the_tensor_library_default_level():
    """With ATEN_CPU_CAPABILITY=default the tensor library's kernels use the C library's functions, and so does the fused pass."""
    import os
    import subprocess
    import sys
    env = dict(os.environ, ATEN_CPU_CAPABILITY="default")
    run = subprocess.run([sys.executable, "-c", _DEFAULT_LEVEL_CHECK], env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0 and run.stdout.strip() == "same", run.stderr


def test_fused_gradient_is_differentiable_again():
    x, t = _special_batch(torch.float64)
    x, t = x[-40:].clone().requires_grad_(), t[-40:]
    for fn in (sigmoid_focal_loss, formula):
        (g,) = torch.autograd.grad(fn(x, t, 0.25, 2.0, "sum"), x, create_graph=True)
        (gg,) = torch.autograd.grad((g * torch.arange(g.numel(), dtype=g.dtype).reshape(g.shape)).sum(), x)
        if fn is sigmoid_focal_loss:
            got = (g.detach(), gg)
        else:
            torch.testing.assert_close(got[0], g.detach())
            torch.testing.assert_close(got[1], gg)


@pytest.mark.parametrize("case", ["expanded", "strided", "target_grad", "bfloat16", "mixed_dtypes"])
def test_operands_the_fused_pass_does_not_take_follow_the_formula(case):
    x, t = _special_batch(torch.float32)
    x, t = x[-40:], t[-40:]
    if case == "expanded":
        t = t[:1].expand_as(x)
    elif case == "strided":
        x, t = x.t(), t.t()
    elif case == "target_grad":
        t = t.clone().requires_grad_()
    elif case == "bfloat16":
        x, t = x.bfloat16(), t.bfloat16()
    else:
        t = t.double()
    got = sigmoid_focal_loss(x, t, 0.25, 2.0, "none")
    ref = formula(x, t, 0.25, 2.0, "none")
    assert got.shape == ref.shape and got.dtype == ref.dtype
    torch.testing.assert_close(got, ref, rtol=0, atol=0)
    if case == "target_grad":
        assert got.requires_grad


def test_fused_pass_without_gradient_and_empty_inputs():
    x, t = _special_batch(torch.float32)
    with torch.no_grad():
        out = sigmoid_focal_loss(x.requires_grad_(), t, 0.25, 2.0, "sum")
    assert not out.requires_grad
    empty = torch.zeros(0, 3, requires_grad=True)
    for reduction, value in (("sum", 0.0), ("none", None)):
        out = sigmoid_focal_loss(empty, torch.zeros(0, 3), 0.25, 2.0, reduction)
        assert out.requires_grad and (value is None or out.item() == value)
    assert torch.isnan(sigmoid_focal_loss(empty, torch.zeros(0, 3), 0.25, 2.0, "mean"))

import inspect
import math

import pytest
import torch
import torch.nn.functional as F

from norvex_trakel.losses.heatmap import heatmap_loss

from helpers import ref_heatmap, threads  # noqa: F401 (a fixture)


def make_inputs(shape, seed=0, dtype=torch.float32):
    gen = torch.Generator().manual_seed(seed)
    logits = (torch.randn(shape, generator=gen) * 3).to(dtype)
    target = torch.rand(shape, generator=gen)
    target = torch.where(target > 0.7, target, torch.zeros(())).to(dtype)
    return logits, target


@pytest.mark.parametrize("shape, dtype", [
    ((2, 3, 8, 8), torch.float32),
    ((2, 3, 5, 7), torch.float64),
    ((3, 4), torch.float32),           # one-element maps
    ((1, 2, 3, 4, 5), torch.float32),  # more than four dimensions
    ((2, 2, 6, 6), torch.float16),
])
def test_matches_reference_with_gradients(shape, dtype):
    logits, target = make_inputs(shape, dtype=dtype)
    target[0, 0] = 0  # an excluded map
    logits.requires_grad_(True)
    before = (logits.detach().clone(), target.clone())

    result = heatmap_loss(logits, target)
    assert type(result) is tuple and len(result) == 2
    bce, dice = result
    for value in result:
        assert value.shape == () and value.dtype == torch.float32 and value.requires_grad
    want_bce, want_dice = ref_heatmap(logits, target)
    torch.testing.assert_close(bce, want_bce)
    torch.testing.assert_close(dice, want_dice)

    got = torch.autograd.grad(bce + 0.3 * dice, logits)[0]
    want = torch.autograd.grad(want_bce + 0.3 * want_dice, logits)[0]
    assert got.dtype == dtype
    torch.testing.assert_close(got, want)
    assert torch.equal(logits.detach(), before[0]) and torch.equal(target, before[1])


def test_all_zero_target():
    logits, _ = make_inputs((2, 3, 4, 4))
    logits.requires_grad_(True)
    target = torch.zeros(2, 3, 4, 4)
    bce, dice = heatmap_loss(logits, target)
    assert dice.item() == 0.0 and dice.requires_grad
    torch.testing.assert_close(bce, F.softplus(logits).mean())


def test_dice_averages_only_maps_with_mass():
    logits, _ = make_inputs((2, 2, 3, 3), seed=1)
    target = torch.zeros(2, 2, 3, 3)
    target[1, 0, 1, 2] = 1e-30  # any positive mass counts
    p = torch.sigmoid(logits[1, 0]).flatten()
    t = target[1, 0].flatten()
    one_map = 1.0 - (2.0 * (p * t).sum() + 1.0) / (p.sum() + t.sum() + 1.0)
    _, dice = heatmap_loss(logits, target)
    torch.testing.assert_close(dice, one_map)
    # A second map with mass: the mean of the two.
    target[0, 1] = 0.5
    _, dice2 = heatmap_loss(logits, target)
    torch.testing.assert_close(dice2, ref_heatmap(logits, target)[1])
    assert dice2.item() != pytest.approx(dice.item())


def test_zero_eps_with_an_excluded_map_is_nan():
    logits = torch.full((1, 2, 2, 2), -200.0)  # sigmoid underflows to 0
    target = torch.zeros(1, 2, 2, 2)
    target[0, 0] = 1.0
    bce, dice = heatmap_loss(logits, target, 0)
    assert math.isnan(dice.item()) and math.isfinite(bce.item())


def test_eps_accepts_any_number():
    logits, target = make_inputs((2, 2, 3, 3))
    for eps in (2, 2.0, True):
        torch.testing.assert_close(heatmap_loss(logits, target, eps)[1], ref_heatmap(logits, target, float(eps))[1])


def test_integer_and_bool_inputs_are_cast():
    logits = torch.tensor([[[3, -2], [0, 1]]])
    target = torch.tensor([[[True, False], [False, True]]])
    bce, dice = heatmap_loss(logits, target)
    want_bce, want_dice = ref_heatmap(logits, target)
    torch.testing.assert_close(bce, want_bce)
    torch.testing.assert_close(dice, want_dice)


# ---- failures ----------------------------------------------------------------

@pytest.mark.parametrize("a, b, text", [
    ((2, 3, 4, 4), (2, 3, 4, 5), "(2, 3, 4, 4) vs (2, 3, 4, 5)"),
    ((5,), (), "(5,) vs ()"),
    ((2, 3), (3, 2), "(2, 3) vs (3, 2)"),
    ((1, 3, 4), (3, 4), "(1, 3, 4) vs (3, 4)"),  # no broadcasting
])
def test_shapes_must_be_equal(a, b, text):
    with pytest.raises(ValueError) as err:
        heatmap_loss(torch.zeros(a), torch.zeros(b))
    assert str(err.value) == "heatmap_loss: shapes differ " + text


@pytest.mark.parametrize("shape", [(5,), ()])
def test_fewer_than_two_dimensions(shape):
    with pytest.raises(ValueError, match="not enough values to unpack"):
        heatmap_loss(torch.zeros(shape), torch.zeros(shape))


@pytest.mark.parametrize("shape", [(0, 3, 4, 4), (2, 0), (0, 0, 3)])
def test_no_elements_raise_the_tensor_library_error(shape):
    with pytest.raises(RuntimeError):
        heatmap_loss(torch.zeros(shape), torch.zeros(shape))


def test_argument_errors():
    logits, target = make_inputs((2, 2, 3, 3))
    # eps is converted on entry, before the shape test.
    with pytest.raises(TypeError, match="eps"):
        heatmap_loss(logits, target[:1], eps="1.0")
    with pytest.raises(TypeError, match="eps"):
        heatmap_loss(logits, target, None)
    with pytest.raises(TypeError, match="must be a Tensor"):
        heatmap_loss(logits, target.tolist())
    for call in (lambda: heatmap_loss(logits),
                 lambda: heatmap_loss(logits, target, 1.0, 2),
                 lambda: heatmap_loss(logits, target, smooth=1.0)):
        with pytest.raises(TypeError):
            call()
    torch.testing.assert_close(heatmap_loss(target=target, logits=logits, eps=1.0)[0],
                               heatmap_loss(logits, target)[0])


def test_signature():
    sig = inspect.signature(heatmap_loss)
    assert [(p.name, p.default) for p in sig.parameters.values()] == [
        ("logits", inspect.Parameter.empty), ("target", inspect.Parameter.empty), ("eps", 1.0)]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert inspect.get_annotations(heatmap_loss) == {
        "logits": "Tensor", "target": "Tensor", "eps": "float", "return": "tuple[Tensor, Tensor]"}


# ---- the fused CPU pass against the tensor-operation path ----------------------
# A strided view holds the same values but is not a plain contiguous tensor,
# so it takes the tensor path.

def strided(t):
    return torch.stack([t, t], -1)[..., 0]


def ulps(a, b):
    a, b = a.double(), b.double()
    spacing = (torch.nextafter(b.float(), torch.tensor(math.inf)).double() - b).abs()
    return float(((a - b).abs() / spacing).max())


def formula_with_double_sums(logits, target, eps=1.0):
    """The loss as tensor operations, with the per-map sums of the Dice term
    added in double precision and rounded once, as the fused pass adds them
    (the BCE mean is the plain one, whose gradient does not depend on it)."""
    bce = F.binary_cross_entropy_with_logits(logits, target)
    B, K = logits.shape[:2]
    p = torch.sigmoid(logits).reshape(B, K, -1)
    t = target.reshape(B, K, -1)

    def total(v):
        return v.double().sum(-1).float()

    dice_map = 1.0 - (2.0 * total(p * t) + eps) / (total(p) + total(t) + eps)
    has_pos = total(t) > 0
    return bce, (dice_map * has_pos.float()).sum() / has_pos.sum().float().clamp(min=1.0)


def identical(a, b):
    nan = torch.isnan(a)
    assert torch.equal(nan, torch.isnan(b)) and torch.equal(a[~nan], b[~nan])


# Element counts with and without a scalar tail in the tensor library's
# element-wise loops, and one above a chunk of its parallel loops; special
# logits in the last map (the last elements, those of the scalar tail).
@pytest.mark.parametrize("shape, special", [((8, 3, 64, 64), False), ((2, 3, 5, 7), False), ((3, 4), False),
                                            ((1, 2, 3, 4, 5), False), ((3, 5, 61, 37), False),
                                            ((2, 3, 5, 7), True), ((1, 2, 3, 4, 5), True)])
def test_fused_pass_matches_the_tensor_formula(threads, shape, special):
    logits, target = make_inputs(shape, seed=4)
    target[0, 0] = 0
    if special:
        values = [math.nan, math.inf, -math.inf, 0.0, -0.0, 100.0, -100.0, 1e-30, 20.0, -20.0]
        logits.view(-1)[-len(values):] = torch.tensor(values)
    fused = heatmap_loss(logits, target)
    for a, b in zip(fused, ref_heatmap(logits, target)):
        assert special or ulps(a, b) <= 4
    previous = torch.get_num_threads()
    torch.set_num_threads(1)  # the placement of the formula's scalar tail that the fused pass keeps
    try:
        elements = F.binary_cross_entropy_with_logits(logits, target, reduction="none")
        identical(fused[0], elements.double().mean().float())
        identical(fused[1], formula_with_double_sums(logits, target)[1])
        for weights in ((1.0, 0.3), (1.0, None), (None, 2.0)):
            def loss(pair):
                return sum(w * v for w, v in zip(weights, pair) if w is not None)
            grads = []
            for fn in (heatmap_loss, formula_with_double_sums):
                x = logits.clone().requires_grad_(True)
                if fn is heatmap_loss:
                    torch.set_num_threads(threads)
                (g,) = torch.autograd.grad(loss(fn(x, target)), x)
                torch.set_num_threads(1)
                grads.append(g)
            identical(*grads)
    finally:
        torch.set_num_threads(previous)


def test_fused_pass_and_the_strided_tensor_path_agree():
    logits, target = make_inputs((2, 3, 5, 7), seed=4)
    target[0, 0] = 0
    x_fused = logits.clone().requires_grad_(True)
    x_ops = strided(logits).requires_grad_(True)
    fused, ops = heatmap_loss(x_fused, target), heatmap_loss(x_ops, strided(target))
    assert fused[0].grad_fn.name() != ops[0].grad_fn.name()  # two paths indeed
    for a, b in zip(fused, ops):
        assert ulps(a.detach(), b.detach()) <= 4
    (got,) = torch.autograd.grad(fused[0] + 0.3 * fused[1], x_fused)
    (want,) = torch.autograd.grad(ops[0] + 0.3 * ops[1], x_ops)
    torch.testing.assert_close(got, want, rtol=1e-5, atol=1e-9)


_DEFAULT_LEVEL_CHECK = """
import torch
from norvex_trakel.losses.heatmap import heatmap_loss
from test_heatmap import formula_with_double_sums, identical, make_inputs
assert "CPU capability usage: NO AVX" in torch.__config__.show()
logits, target = make_inputs((2, 3, 5, 7), seed=4)
logits[0, 1, 2, 2] = float("inf")
grads = []
for fn in (heatmap_loss, formula_with_double_sums):
    x = logits.clone().requires_grad_(True)
    bce, dice = fn(x, target)
    grads.append(torch.autograd.grad(bce + 0.3 * dice, x)[0])
identical(*grads)
print("same")
"""


def test_fused_pass_follows_the_tensor_library_default_level():
    import os
    import subprocess
    import sys
    env = dict(os.environ, ATEN_CPU_CAPABILITY="default",
               PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, "-c", _DEFAULT_LEVEL_CHECK], env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0 and run.stdout.strip() == "same", run.stderr


def test_fused_pass_keeps_non_finite_values_and_second_derivatives():
    logits, target = make_inputs((2, 3, 4, 4), seed=5)
    target[1] = 0
    for value in (math.nan, math.inf, -math.inf):
        x = logits.clone()
        x[0, 1, 2, 2] = value
        for a, b in zip(heatmap_loss(x, target), heatmap_loss(strided(x), strided(target))):
            assert torch.isnan(a) == torch.isnan(b) and torch.isinf(a) == torch.isinf(b)
    x_fused, x_ops = logits.clone().requires_grad_(True), strided(logits).requires_grad_(True)
    grads = []
    for x, t in ((x_fused, target), (x_ops, strided(target))):
        bce, dice = heatmap_loss(x, t)
        (g,) = torch.autograd.grad(bce + dice, x, create_graph=True)
        (gg,) = torch.autograd.grad((g * g).sum(), x)
        grads.append((g.detach(), gg))
    for a, b in zip(*grads):
        torch.testing.assert_close(a, b, rtol=1e-4, atol=1e-8)

import pytest
import torch
import torch.nn.functional as F

from norvex_trakel.losses.focal import sigmoid_focal_loss


def _plain(x, t, alpha, gamma):
    p = torch.sigmoid(x)
    ce = F.binary_cross_entropy_with_logits(x, t, reduction="none")
    p_t = p * t + (1 - p) * (1 - t)
    loss = ce * (1 - p_t) ** gamma
    if alpha >= 0:
        loss = loss * (alpha * t + (1 - alpha) * (1 - t))
    return loss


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
    ref = _plain(x, t, alpha, gamma)
    ref = {"none": ref, "mean": ref.mean(), "sum": ref.sum()}[reduction]
    assert got.shape == ref.shape and got.dtype == torch.float64
    torch.testing.assert_close(got, ref)
    weights = torch.randn_like(got)
    (g_got,) = torch.autograd.grad((got * weights).sum(), x)
    (g_ref,) = torch.autograd.grad((ref * weights).sum(), x)
    torch.testing.assert_close(g_got, g_ref)


def test_defaults_and_keywords(batch):
    x, t = batch
    torch.testing.assert_close(sigmoid_focal_loss(x, t), _plain(x, t, 0.25, 2.0))
    torch.testing.assert_close(sigmoid_focal_loss(inputs=x, targets=t, gamma=1, reduction="sum"),
                               _plain(x, t, 0.25, 1.0).sum())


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

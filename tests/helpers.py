"""Helpers shared by the test files (and the loss benchmark): plain-PyTorch
references of the losses, subclasses of the built-in kinds for the
arguments that must be exactly a dict or a str, and a fixture that runs a
test on several thread counts."""
import pytest
import torch
import torch.nn.functional as F


@pytest.fixture(params=[1, 4], ids=["1thread", "4threads"])
def threads(request):
    """Runs a test on 1 and on 4 intra-op threads."""
    previous = torch.get_num_threads()
    torch.set_num_threads(request.param)
    yield request.param
    torch.set_num_threads(previous)


class DictSub(dict):
    pass


class StrSub(str):
    pass


def ref_focal(x, t, alpha, gamma):
    """Element-wise sigmoid focal loss, written out."""
    p = torch.sigmoid(x)
    ce = F.binary_cross_entropy_with_logits(x, t, reduction="none")
    p_t = p * t + (1 - p) * (1 - t)
    loss = ce * (1 - p_t) ** gamma
    if alpha >= 0:
        loss = loss * (alpha * t + (1 - alpha) * (1 - t))
    return loss


def ref_heatmap(logits, target, eps=1.0):
    """(mean BCE with logits, Dice averaged over the (image, class) maps with a positive)."""
    logits, target = logits.float(), target.float()
    bce = F.binary_cross_entropy_with_logits(logits, target)
    B, K = logits.shape[:2]
    p = torch.sigmoid(logits).reshape(B, K, -1)
    t = target.reshape(B, K, -1)
    dice_map = 1.0 - (2.0 * (p * t).sum(-1) + eps) / (p.sum(-1) + t.sum(-1) + eps)
    has_pos = t.sum(-1) > 0
    return bce, (dice_map * has_pos.float()).sum() / has_pos.sum().float().clamp(min=1.0)


def ref_reverse(points, valid):
    """Each row's n valid vertices reversed, the slots after them holding the new last one."""
    out = points.clone()
    for i, n in enumerate(valid.sum(1).tolist()):
        if n:
            out[i, :n] = points[i, :n].flip(0)
            out[i, n:] = points[i, 0]
    return out

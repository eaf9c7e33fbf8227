"""Forward + backward time of the vertex loss terms and the heatmap loss,
against plain PyTorch versions of the same formulas, in interleaved runs."""
import os
import sys

import torch

from norvex_trakel.losses import heatmap, vertexterms as vt
from timing import interleaved_medians

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from helpers import ref_heatmap  # noqa: E402

REPEATS = 50
M, P = 2400, 20
HEATMAP_SHAPE = (8, 3, 128, 128)


# ---- plain PyTorch versions ----------------------------------------------------

def py_point_l1(pred, gt, valid):
    return ((pred.float() - gt.float()).abs().sum(-1) * valid.float()).sum(-1).sum()


def py_segment_mask(gt, valid, eps=1e-6):
    g = gt.float()
    return valid[:, :-1] & valid[:, 1:] & (torch.linalg.norm(g[:, 1:] - g[:, :-1], dim=-1) > eps)


def py_edge(pred, gt, valid, eps=1e-6):
    w = py_segment_mask(gt, valid, eps).float()
    p, g = pred.float(), gt.float()
    pv, gv = p[:, 1:] - p[:, :-1], g[:, 1:] - g[:, :-1]
    cos = (pv * gv).sum(-1) / (torch.linalg.norm(pv, dim=-1) * torch.linalg.norm(gv, dim=-1)).clamp(min=eps * eps)
    return ((1.0 - cos) * w).sum(-1).sum()


def py_pad(pred, gt, valid):
    idx = (valid.sum(dim=1).long() - 1).clamp(min=0)
    last = gt.float().gather(1, idx[:, None, None].expand(-1, 1, 2))
    return ((pred.float() - last).abs().sum(-1) * (~valid).float()).sum(-1).sum()


def vertex_inputs():
    gen = torch.Generator().manual_seed(0)
    gt = torch.rand(M, P, 2, generator=gen)
    counts = torch.randint(2, P + 1, (M, 1), generator=gen)
    valid = torch.arange(P)[None, :] < counts
    pred = (gt + 0.05 * torch.randn(M, P, 2, generator=gen)).requires_grad_(True)
    return pred, gt, valid


def heatmap_inputs():
    gen = torch.Generator().manual_seed(1)
    logits = torch.randn(HEATMAP_SHAPE, generator=gen).requires_grad_(True)
    target = (torch.rand(HEATMAP_SHAPE, generator=gen) > 0.95).float()
    return logits, target


def backward_step(loss_fn, leaf, *args):
    def step():
        out = loss_fn(leaf, *args)
        total = sum(out) if isinstance(out, tuple) else out
        total.backward()
        leaf.grad = None
    return step


def main():
    torch.set_num_threads(4)
    pred, gt, valid = vertex_inputs()
    logits, target = heatmap_inputs()
    cases = [
        (f"masked_point_l1 m={M} P={P}", vt.masked_point_l1, py_point_l1, pred, (gt, valid)),
        (f"edge_direction_loss m={M} P={P}", vt.edge_direction_loss, py_edge, pred, (gt, valid)),
        (f"pad_slot_loss m={M} P={P}", vt.pad_slot_loss, py_pad, pred, (gt, valid)),
        ("heatmap_loss " + "x".join(map(str, HEATMAP_SHAPE)), heatmap.heatmap_loss, ref_heatmap, logits, (target,)),
    ]
    print(f"forward + backward, median of {REPEATS} runs, {torch.get_num_threads()} threads (ms)")
    print(f"{'term':<40} {'module':>9} {'pytorch':>9} {'ratio':>7}")
    for name, fn, ref, leaf, args in cases:
        medians = interleaved_medians({"ours": backward_step(fn, leaf, *args),
                                       "theirs": backward_step(ref, leaf, *args)}, REPEATS, warmup=5)
        ours, theirs = 1e3 * medians["ours"], 1e3 * medians["theirs"]
        print(f"{name:<40} {ours:9.3f} {theirs:9.3f} {ours / theirs:7.2f}")


if __name__ == "__main__":
    main()

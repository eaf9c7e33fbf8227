"""Time of the vertex loss terms, the heatmap loss and the sigmoid focal loss
against plain PyTorch versions of the same formulas, in interleaved runs.

With NT_BENCH_BEFORE=<an older build's python directory> the heatmap and
focal rows also time that build's modules in the same runs (column
"before"), so that a change to their kernels is measured against what it
replaces."""
import importlib.util
import os
import sys

import torch

from norvex_trakel.losses import focal, heatmap, vertexterms as vt
from timing import interleaved_medians

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from helpers import ref_focal, ref_heatmap  # noqa: E402

REPEATS = 50
M, P = 2400, 20
HEATMAP_SHAPES = [(8, 3, 64, 64), (8, 3, 128, 128)]
FOCAL_SHAPE = (8, 100, 3)  # one decoder layer of the criterion's bench configuration
THREADS = (1, 4)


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


def py_focal_sum(x, t, alpha=0.25, gamma=2.0):
    return ref_focal(x, t, alpha, gamma).sum()


def vertex_inputs():
    gen = torch.Generator().manual_seed(0)
    gt = torch.rand(M, P, 2, generator=gen)
    counts = torch.randint(2, P + 1, (M, 1), generator=gen)
    valid = torch.arange(P)[None, :] < counts
    pred = (gt + 0.05 * torch.randn(M, P, 2, generator=gen)).requires_grad_(True)
    return pred, gt, valid


def heatmap_inputs(shape):
    gen = torch.Generator().manual_seed(1)
    logits = torch.randn(shape, generator=gen).requires_grad_(True)
    target = (torch.rand(shape, generator=gen) > 0.95).float()
    return logits, target


def focal_inputs():
    gen = torch.Generator().manual_seed(2)
    logits = (torch.randn(FOCAL_SHAPE, generator=gen) * 2).requires_grad_(True)
    target = (torch.rand(FOCAL_SHAPE, generator=gen) > 0.97).float()
    return logits, target


def before_module(name):
    """The module norvex_trakel.losses.<name> of the build named by
    NT_BENCH_BEFORE, loaded beside this build's, or None."""
    root = os.environ.get("NT_BENCH_BEFORE")
    if not root:
        return None
    folder = os.path.join(root, "norvex_trakel", "losses")
    path = next(os.path.join(folder, f) for f in os.listdir(folder) if f.startswith(name + ".") and f.endswith(".so"))
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def forward_step(loss_fn, leaf, *args):
    def step():
        with torch.no_grad():
            loss_fn(leaf, *args)
    return step


def backward_step(loss_fn, leaf, *args):
    def step():
        out = loss_fn(leaf, *args)
        total = sum(out) if isinstance(out, tuple) else out
        total.backward()
        leaf.grad = None
    return step


def table(title, cases, step):
    """One row per case and thread count; "before" is blank without an older build."""
    print(title)
    print(f"{'term':<40} {'thr':>3} {'module':>9} {'before':>9} {'pytorch':>9} {'ratio':>7} {'before/pt':>9}")
    for threads in THREADS:
        torch.set_num_threads(threads)
        for name, fns, leaf, args in cases:
            variants = {label: step(fn, leaf, *args) for label, fn in fns.items() if fn is not None}
            ms = {k: 1e3 * v for k, v in interleaved_medians(variants, REPEATS, warmup=5).items()}
            before = ms.get("before")
            print(f"{name:<40} {threads:>3} {ms['module']:9.3f} "
                  + (f"{before:9.3f}" if before is not None else " " * 9)
                  + f" {ms['pytorch']:9.3f} {ms['module'] / ms['pytorch']:7.2f}"
                  + (f" {before / ms['pytorch']:9.2f}" if before is not None else ""))


def heatmap_case(shape, old):
    logits, target = heatmap_inputs(shape)
    fns = {"module": heatmap.heatmap_loss, "before": old and old.heatmap_loss, "pytorch": ref_heatmap}
    return "heatmap_loss " + "x".join(map(str, shape)), fns, logits, (target,)


def focal_case(old):
    logits, target = focal_inputs()
    fns = {"module": lambda x, t: focal.sigmoid_focal_loss(x, t, 0.25, 2.0, "sum"),
           "before": old and (lambda x, t: old.sigmoid_focal_loss(x, t, 0.25, 2.0, "sum")),
           "pytorch": py_focal_sum}
    return "sigmoid_focal_loss " + "x".join(map(str, FOCAL_SHAPE)) + " sum", fns, logits, (target,)


def main():
    pred, gt, valid = vertex_inputs()
    vertex_cases = [
        (f"masked_point_l1 m={M} P={P}", {"module": vt.masked_point_l1, "pytorch": py_point_l1}, pred, (gt, valid)),
        (f"edge_direction_loss m={M} P={P}", {"module": vt.edge_direction_loss, "pytorch": py_edge}, pred,
         (gt, valid)),
        (f"pad_slot_loss m={M} P={P}", {"module": vt.pad_slot_loss, "pytorch": py_pad}, pred, (gt, valid)),
    ]
    old_heatmap, old_focal = before_module("heatmap"), before_module("focal")
    kernel_cases = [heatmap_case(shape, old_heatmap) for shape in HEATMAP_SHAPES] + [focal_case(old_focal)]
    print(f"median of {REPEATS} interleaved runs (ms); ratio = module / pytorch; load {os.getloadavg()[0]:.1f}")
    table("forward + backward", vertex_cases, backward_step)
    table("forward only (no_grad)", kernel_cases, forward_step)
    table("forward + backward", kernel_cases, backward_step)


if __name__ == "__main__":
    main()

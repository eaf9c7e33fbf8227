"""CenterNetPolylineLoss forward + backward at B = 8, K = 3, P = 20 and 30
instances per image on 128 x 128 and 256 x 256 grids (4 threads), against the
straightforward implementation a user would write with plain PyTorch
operations (below, as the loss is described: whole-grid splats, advanced
indexing at the centre cells, the focal loss as a chain of tensor operations).
Medians of interleaved repeats, the peak memory of one step, and how far the
module's values and gradients lie from the straightforward ones (in ulp).

Then the same step on batches without a real instance, and
build_dense_targets for the 240 instances of a 128 x 128 grid: the
windowed CPU splat against the whole-tensor formulation.

Memory is measured with the torch profiler (profile_memory=True): its
allocation and free records, replayed in time order, give the peak of live
bytes during the call beyond what was live before it. The splat kernel's own
scratch (an O(M) index array and one quadrant table of exponentials for the
current radius) bypasses the torch allocator and is added by counting it."""
import statistics

import torch
from torch.profiler import ProfilerActivity, profile

import norvex_trakel.losses.centerfit as cf
from norvex_trakel.labelspace import LabelSpace
from norvex_trakel.losses.matcher import reverse_padded_points
from norvex_trakel.losses.vertexterms import masked_point_l1
from timing import timed

B, K, P, G = 8, 3, 20, 30
GRIDS = [128, 256]
REPEATS = 15
MIB = 2.0 ** 20


# ---- the straightforward implementation ----------------------------------------

def arclength_midpoints(pts, valid, scale):
    m, p, _ = pts.shape
    sc = pts * scale.view(1, 1, 2)
    both = (valid[:, :-1] & valid[:, 1:]).float()
    seg = (sc[:, 1:] - sc[:, :-1]).pow(2).sum(-1).sqrt() * both
    cum = torch.cat([torch.zeros(m, 1), seg.cumsum(1)], 1)
    total = cum[:, -1]
    half = 0.5 * total
    k = ((cum[:, :-1] <= half[:, None]).sum(1) - 1).clamp(0, p - 2)
    seg_k, cum_k = seg.gather(1, k[:, None])[:, 0], cum.gather(1, k[:, None])[:, 0]
    t = ((half - cum_k) / seg_k.clamp_min(cf.EPS)).clamp(0, 1)
    a = pts[torch.arange(m), k]
    b = pts[torch.arange(m), k + 1]
    return torch.where((total > cf.EPS)[:, None], a + t[:, None] * (b - a), pts[:, 0])


def gaussian_radius(h, w, m):
    r1 = ((h + w) + ((h + w) ** 2 - 4 * (w * h * (1 - m) / (1 + m))).clamp_min(0).sqrt()) / 2
    r2 = (2 * (h + w) + ((2 * (h + w)) ** 2 - 16 * ((1 - m) * w * h)).clamp_min(0).sqrt()) / 2
    b3 = -2 * m * (h + w)
    r3 = (b3 + (b3 ** 2 - 16 * m * ((m - 1) * w * h)).clamp_min(0).sqrt()) / 2
    return torch.minimum(torch.minimum(r1, r2), r3)


def build_dense_targets(pts, valid, labels, bidx, b, k, hc, wc, min_overlap=0.7, min_radius=1):
    m = pts.shape[0]
    cells = torch.tensor([float(wc), float(hc)])
    center = arclength_midpoints(pts, valid, cells)
    u = center * cells
    ci = u[:, 0].floor().long().clamp(0, wc - 1)
    cj = u[:, 1].floor().long().clamp(0, hc - 1)
    low = pts.masked_fill(~valid[..., None], float("inf")).amin(1) * cells
    high = pts.masked_fill(~valid[..., None], float("-inf")).amax(1) * cells
    size = (high - low).clamp_min(0)
    radius = gaussian_radius(size[:, 1], size[:, 0], min_overlap).nan_to_num(0.0).floor().long().clamp_min(min_radius)
    sigma = (2.0 * radius + 1.0) / 6.0
    i, j = torch.meshgrid(torch.arange(hc), torch.arange(wc), indexing="ij")
    dx = (j[None] - ci[:, None, None]).float()
    dy = (i[None] - cj[:, None, None]).float()
    r = radius[:, None, None]
    g = torch.exp(-(dx * dx + dy * dy) / (2 * sigma * sigma)[:, None, None]) * ((dx.abs() <= r) & (dy.abs() <= r))
    heat = torch.zeros(b * k, hc * wc)
    rows = (bidx * k + labels - 1)[:, None].expand(m, hc * wc)
    heat.scatter_reduce_(0, rows, g.reshape(m, hc * wc), "amax", include_self=True)
    return {"heatmap": heat.view(b, k, hc, wc), "center": center, "ci": ci, "cj": cj,
            "subpixel": (u - torch.stack([ci, cj], 1).float()).clamp(0, 1), "offsets": pts - center[:, None],
            "radius": radius}


def centernet_focal_loss(logits, gt, alpha, beta, num_pos):
    pred = logits.float().sigmoid().clamp(1e-4, 1 - 1e-4)
    pos = (gt >= 1 - 1e-6).float()
    pos_loss = pred.log() * (1 - pred).pow(alpha) * pos
    neg_loss = (1 - pred).log() * pred.pow(alpha) * (1 - gt).clamp_min(0).pow(beta) * (1 - pos)
    return -(pos_loss.sum() + neg_loss.sum()) / torch.tensor(float(num_pos)).clamp_min(1.0)


def straightforward_loss(outputs, targets, weights=cf.DEFAULT_WEIGHTS):
    logits, off, sub = (outputs[key].float() for key in ("center_logits", "offsets", "subpixel"))
    b, k, hc, wc = logits.shape
    p = off.shape[1] // 2
    bidx, gidx = (targets["labels"] > 0).nonzero(as_tuple=True)
    m = len(bidx)
    pts, valid, labels = targets["points"][bidx, gidx].float(), targets["valid"][bidx, gidx], targets["labels"][bidx, gidx]
    dense = build_dense_targets(pts, valid, labels, bidx, b, k, hc, wc)
    out = {"loss_center": centernet_focal_loss(logits, dense["heatmap"], 2.0, 4.0, m)}
    if m == 0:
        out["loss_offsets"] = off.sum() * 0.0
        out["loss_subpixel"] = sub.sum() * 0.0
    else:
        pred_off = off[bidx, :, dense["cj"], dense["ci"]].reshape(m, p, 2)
        gt_rev = reverse_padded_points(pts, valid) - dense["center"][:, None]
        l1_fwd = masked_point_l1(pred_off, dense["offsets"], valid, reduction="none")
        l1_rev = masked_point_l1(pred_off, gt_rev, valid, reduction="none")
        out["loss_offsets"] = torch.minimum(l1_fwd, l1_rev).sum() / valid.float().sum().clamp_min(1.0)
        out["loss_subpixel"] = (sub[bidx, :, dense["cj"], dense["ci"]] - dense["subpixel"]).abs().sum() / m
    bad = [key for key, v in out.items() if not torch.isfinite(v)]
    if bad:
        raise ValueError("non-finite loss component(s): " + ", ".join(bad))
    out["loss_total"] = sum((weights[key] * out[key] for key in list(out)), torch.zeros(()))
    return out


# ---- the batch ----------------------------------------------------------------------

def polylines(gen, m, p):
    """Random-walk polylines of 2..p vertices, short to frame-long."""
    start = torch.rand(m, 1, 2, generator=gen)
    step = (torch.rand(m, 1, 1, generator=gen) * 0.07 + 0.005)
    heading = torch.rand(m, 1, generator=gen) * 2 * torch.pi
    turn = torch.cumsum(torch.randn(m, p, generator=gen) * 0.3, 1) + heading
    moves = torch.stack([turn.cos(), turn.sin()], -1) * step
    pts = (start + torch.cumsum(moves, 1) - moves[:, :1]).clamp(0, 1)
    n = torch.randint(2, p + 1, (m,), generator=gen)
    valid = torch.arange(p)[None] < n[:, None]
    return pts, valid


def make_batch(grid):
    gen = torch.Generator().manual_seed(0)
    pts, valid = polylines(gen, B * G, P)
    labels = torch.randint(1, K + 1, (B * G,), generator=gen)
    targets = {"points": pts.view(B, G, P, 2), "valid": valid.view(B, G, P), "labels": labels.view(B, G)}
    outputs = {"center_logits": torch.randn(B, K, grid, grid, generator=gen).requires_grad_(),
               "offsets": (0.05 * torch.randn(B, 2 * P, grid, grid, generator=gen)).requires_grad_(),
               "subpixel": torch.rand(B, 2, grid, grid, generator=gen).requires_grad_()}
    return outputs, targets


# ---- measuring ---------------------------------------------------------------------

def step_of(loss_fn, outputs, targets):
    def step():
        for t in outputs.values():
            t.grad = None
        result = loss_fn(outputs, targets)
        result["loss_total"].backward()
        return result
    return step


def peak_bytes(fn):
    """Peak of bytes allocated through the torch allocator during fn, beyond
    what was live when it started."""
    with profile(activities=[ProfilerActivity.CPU], profile_memory=True) as prof:
        result = fn()
    records = sorted((e for e in prof.profiler.kineto_results.events() if e.name() == "[memory]"),
                     key=lambda e: e.start_us())
    live = peak = 0
    for e in records:
        live += e.nbytes()
        peak = max(peak, live)
    return peak, result


def ulps(a, b):
    """Largest distance in units in the last place between two fp32 tensors."""
    a, b = a.detach().contiguous().view(-1), b.detach().contiguous().view(-1)
    if a.numel() == 0:
        return 0

    def ordered(t):
        i = t.view(torch.int32).long()
        return torch.where(i < 0, -(i & 0x7FFFFFFF), i)
    return int((ordered(a) - ordered(b)).abs().max())


def compare(module_step, plain_step, outputs):
    got = module_step()
    got_grads = [t.grad.clone() for t in outputs.values()]
    want = plain_step()
    want_grads = [t.grad for t in outputs.values()]
    values = {key: ulps(got[key], want[key]) for key in want}
    grads = {key: ulps(g, w) for key, g, w in zip(outputs, got_grads, want_grads)}
    return values, grads


def bench_loss():
    torch.set_num_threads(4)
    loss = cf.CenterNetPolylineLoss(LabelSpace(["a", "b", "c"], p_max=P))
    cases = {}
    for grid in GRIDS:
        outputs, targets = make_batch(grid)
        cases[grid] = (outputs, {"module": step_of(loss, outputs, targets),
                                 "straightforward": step_of(straightforward_loss, outputs, targets)})
    times = {(grid, name): [] for grid in GRIDS for name in ("module", "straightforward")}
    for step in [s for _, steps in cases.values() for s in steps.values()]:
        step()
    # Each timed call follows an untimed one of the same implementation, so
    # that none is timed in the memory and thread state the other one left.
    for _ in range(REPEATS):
        for grid, (_, steps) in cases.items():
            for name, step in steps.items():
                step()
                times[grid, name].append(timed(step)[0])
    med = {key: statistics.median(v) * 1e3 for key, v in times.items()}

    print(f"CenterNetPolylineLoss forward+backward, B={B} K={K} P={P} {G} instances/image, 4 threads, "
          f"median of {REPEATS} interleaved runs")
    print(f"| grid | module ms | straightforward ms | speed-up | module ns/cell | peak MiB module | "
          f"peak MiB straightforward | gradients MiB |")
    print("|---|---|---|---|---|---|---|---|")
    per_cell = {}
    for grid, (outputs, steps) in cases.items():
        cells = B * grid * grid
        per_cell[grid] = med[grid, "module"] * 1e6 / cells
        peaks = {name: peak_bytes(step)[0] for name, step in steps.items()}
        grad_bytes = sum(t.numel() * 4 for t in outputs.values())
        print(f"| {grid}x{grid} | {med[grid, 'module']:.2f} | {med[grid, 'straightforward']:.2f} | "
              f"{med[grid, 'straightforward'] / med[grid, 'module']:.1f}x | {per_cell[grid]:.2f} | "
              f"{peaks['module'] / MIB:.1f} | {peaks['straightforward'] / MIB:.1f} | {grad_bytes / MIB:.1f} |")
    print(f"time per cell, {GRIDS[-1]}^2 against {GRIDS[0]}^2: {per_cell[GRIDS[-1]] / per_cell[GRIDS[0]]:.2f}x")
    for grid, (outputs, steps) in cases.items():
        values, grads = compare(steps["module"], steps["straightforward"], outputs)
        print(f"{grid}x{grid} ulp from the straightforward implementation: values {values}, gradients {grads}")


def bench_no_instances():
    """The same step on batches without a real instance: the offset and
    subpixel terms are zeros attached to the outputs."""
    torch.set_num_threads(4)
    loss = cf.CenterNetPolylineLoss(LabelSpace(["a", "b", "c"], p_max=P))
    cases = {}
    for grid in GRIDS:
        outputs, targets = make_batch(grid)
        targets["labels"] = torch.zeros_like(targets["labels"])
        cases[grid] = (outputs, {"module": step_of(loss, outputs, targets),
                                 "straightforward": step_of(straightforward_loss, outputs, targets)})
    times = {(grid, name): [] for grid in GRIDS for name in ("module", "straightforward")}
    for _ in range(REPEATS):
        for grid, (_, steps) in cases.items():
            for name, step in steps.items():
                step()
                times[grid, name].append(timed(step)[0])
    print(f"no real instance, forward+backward, median of {REPEATS} interleaved runs")
    print("| grid | module ms | straightforward ms | peak MiB module | gradients MiB | ulp (values, gradients) |")
    print("|---|---|---|---|---|---|")
    for grid, (outputs, steps) in cases.items():
        peak = peak_bytes(steps["module"])[0]
        grad_bytes = sum(t.numel() * 4 for t in outputs.values())
        values, grads = compare(steps["module"], steps["straightforward"], outputs)
        print(f"| {grid}x{grid} | {statistics.median(times[grid, 'module']) * 1e3:.2f} | "
              f"{statistics.median(times[grid, 'straightforward']) * 1e3:.2f} | {peak / MIB:.1f} | "
              f"{grad_bytes / MIB:.1f} | {max(values.values())}, {max(grads.values())} |")


def bench_dense_targets(grid=128):
    gen = torch.Generator().manual_seed(0)
    pts, valid = polylines(gen, B * G, P)
    labels = torch.randint(1, K + 1, (B * G,), generator=gen)
    bidx = torch.arange(B).repeat_interleave(G)
    args = (pts, valid, labels, bidx, B, K, grid, grid)
    runs = {"windowed (CPU)": (lambda: cf.build_dense_targets(*args), []),
            "whole-tensor": (lambda: cf._build_dense_targets_whole(*args), [])}
    for _ in range(REPEATS):
        for fn, times in runs.values():
            fn()
            times.append(timed(fn)[0])
    (w_peak, fast), (d_peak, dense) = (peak_bytes(fn) for fn, _ in runs.values())
    heatmap_bytes = fast["heatmap"].numel() * 4
    m = B * G
    r = int(fast["radius"].max())
    scratch = 8 * m + 4 * (min(r, grid - 1) + 1) * (min(r, grid - 1) + 1)
    windowed_extra = w_peak - heatmap_bytes + scratch
    (w_ms, d_ms) = (statistics.median(t) * 1e3 for _, t in runs.values())
    print(f"build_dense_targets, {m} instances on {grid}x{grid} (radius mean {fast['radius'].float().mean():.1f},"
          f" max {r})")
    print(f"  {'path':18s} {'median ms':>10s} {'peak MiB':>10s}")
    print(f"  {'windowed (CPU)':18s} {w_ms:10.3f} {w_peak / MIB:10.3f}")
    print(f"  {'whole-tensor':18s} {d_ms:10.3f} {d_peak / MIB:10.3f}")
    print(f"  speed-up {d_ms / w_ms:.1f}x; heatmaps differ by at most {ulps(fast['heatmap'], dense['heatmap'])} ulp")
    print(f"  heatmap {heatmap_bytes / MIB:.3f} MiB; windowed extra beyond it {windowed_extra / 1024:.1f} KiB"
          f" = {windowed_extra / m:.0f} B per instance (kernel scratch {scratch} B counted)")


if __name__ == "__main__":
    bench_loss()
    bench_no_instances()
    bench_dense_targets()

"""CenterNetPolylineLoss forward + backward at B = 8, K = 3, a 128 x 128 grid,
P = 20 and 30 instances per image (4 threads), and build_dense_targets for the
240 instances: the windowed CPU splat against the whole-tensor formulation,
time (median) and peak extra memory.

Memory is measured with the torch profiler (profile_memory=True): its
allocation and free records, replayed in time order, give the peak of live
bytes during the call. The splat kernel's own scratch (an O(M) index array and
one quadrant table of exponentials for the current radius) bypasses the torch
allocator and is added by counting it."""

import torch
from torch.profiler import ProfilerActivity, profile

import norvex_trakel.losses.centerfit as cf
from norvex_trakel.labelspace import LabelSpace
from timing import median_seconds

B, K, H, W, P, G = 8, 3, 128, 128, 20, 30
RUNS = 25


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


def median_ms(fn, runs=RUNS):
    return median_seconds(fn, runs, warmup=1) * 1e3


def peak_bytes(fn):
    with profile(activities=[ProfilerActivity.CPU], profile_memory=True) as prof:
        result = fn()
    records = sorted((e for e in prof.profiler.kineto_results.events() if e.name() == "[memory]"),
                     key=lambda e: e.start_us())
    live = peak = 0
    for e in records:
        live += e.nbytes()
        peak = max(peak, live)
    return peak, result


def main():
    torch.set_num_threads(4)
    gen = torch.Generator().manual_seed(0)
    pts, valid = polylines(gen, B * G, P)
    labels = torch.randint(1, K + 1, (B * G,), generator=gen)
    targets = {"points": pts.view(B, G, P, 2), "valid": valid.view(B, G, P), "labels": labels.view(B, G)}
    outputs = {"center_logits": torch.randn(B, K, H, W, generator=gen).requires_grad_(),
               "offsets": (0.05 * torch.randn(B, 2 * P, H, W, generator=gen)).requires_grad_(),
               "subpixel": torch.rand(B, 2, H, W, generator=gen).requires_grad_()}
    loss = cf.CenterNetPolylineLoss(LabelSpace(["a", "b", "c"], p_max=P))

    def step():
        for t in outputs.values():
            t.grad = None
        loss(outputs, targets)["loss_total"].backward()

    step_ms = median_ms(step)

    bidx = torch.arange(B).repeat_interleave(G)
    args = (pts, valid, labels, bidx, B, K, H, W)
    windowed_ms = median_ms(lambda: cf.build_dense_targets(*args))
    whole_ms = median_ms(lambda: cf._build_dense_targets_whole(*args), runs=9)
    windowed_peak, fast = peak_bytes(lambda: cf.build_dense_targets(*args))
    whole_peak, dense = peak_bytes(lambda: cf._build_dense_targets_whole(*args))
    ulps = (fast["heatmap"].view(torch.int32).long() - dense["heatmap"].view(torch.int32).long()).abs().max()

    heatmap_bytes = fast["heatmap"].numel() * 4
    m = B * G
    r = int(fast["radius"].max())
    scratch = 8 * m + 4 * (min(r, H - 1) + 1) * (min(r, W - 1) + 1)
    windowed_extra = windowed_peak - heatmap_bytes + scratch
    speedup = whole_ms / windowed_ms

    mib = 2.0 ** 20
    print(f"CenterNetPolylineLoss forward+backward  B={B} K={K} {H}x{W} P={P} {G}/image, 4 threads")
    print(f"  median {step_ms:8.2f} ms over {RUNS} runs")
    print(f"build_dense_targets, {m} instances on {H}x{W} (radius mean {fast['radius'].float().mean():.1f},"
          f" max {r})")
    print(f"  {'path':18s} {'median ms':>10s} {'peak MiB':>10s}")
    print(f"  {'windowed (CPU)':18s} {windowed_ms:10.3f} {windowed_peak / mib:10.3f}")
    print(f"  {'whole-tensor':18s} {whole_ms:10.3f} {whole_peak / mib:10.3f}")
    print(f"  speed-up {speedup:.1f}x ({'ok' if speedup >= 10 else 'BELOW'} the 10x goal);"
          f" heatmaps differ by at most {int(ulps)} ulp")
    print(f"  heatmap {heatmap_bytes / mib:.3f} MiB; windowed extra beyond it {windowed_extra / 1024:.1f} KiB"
          f" = {windowed_extra / m:.0f} B per instance (kernel scratch {scratch} B counted)")


if __name__ == "__main__":
    main()

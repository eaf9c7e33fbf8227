"""The matcher's assignment solver against scipy.optimize.linear_sum_assignment
on identical float32 cost matrices (uniform random ones, and the cost
matrices of a detector batch whose targets are tiled as one-to-many matching
tiles them), and the whole matcher call on that batch: C++ costs on the CPU,
the tensor-operations path on the same CPU inputs, and CPU costs with scipy in
place of our solver. Interleaved runs, medians."""
import statistics

import numpy as np
import torch
from scipy.optimize import linear_sum_assignment

from norvex_trakel.losses import matcher as matcher_module
from norvex_trakel.losses.matcher import PolylineHungarianMatcher
from timing import timed

THREADS = 4
SOLVER_SIZES = [((100, 30), 200), ((100, 300), 100), ((300, 300), 30), ((900, 900), 10)]
B, N, G, P, K = 8, 100, 30, 20, 3
TILED = (1, 3)
CALL_REPEATS = 40


def solver_row(label, matrices, repeats, summed):
    """Medians of our solver and scipy's on each matrix, interleaved, summed
    over the matrices or averaged; and the largest difference of the two
    totals."""
    ours, theirs, worst_gap = 0.0, 0.0, 0.0
    for a in matrices:
        t = torch.from_numpy(a)
        times = {"ours": [], "scipy": []}
        for k in range(repeats):
            runs = [("ours", lambda: matcher_module._solve_assignment(t)), ("scipy", lambda: linear_sum_assignment(a))]
            result = {}
            for name, fn in runs if k % 2 == 0 else runs[::-1]:
                secs, result[name] = timed(fn)
                times[name].append(secs)
        ours += statistics.median(times["ours"])
        theirs += statistics.median(times["scipy"])
        a64 = a.astype(np.float64)
        total_ours = a64[result["ours"][0].numpy(), result["ours"][1].numpy()].sum()
        worst_gap = max(worst_gap, abs(total_ours - a64[result["scipy"]].sum()))
    share = 1 if summed else len(matrices)
    return label, ours / share, theirs / share, worst_gap


def bench_solver():
    rng = np.random.default_rng(0)
    rows = [solver_row(f"{shape[0]}x{shape[1]}", [rng.random(shape, dtype=np.float32) for _ in range(count)], 3,
                       summed=False) for shape, count in SOLVER_SIZES]
    m = PolylineHungarianMatcher()
    logits, points, targets = make_batch(torch.Generator().manual_seed(0))
    for k in TILED:
        matrices = [cost.numpy() for cost, _, _ in matcher_module._matching_costs(m, logits, points, tile(targets, k))]
        widest = max(a.shape[1] for a in matrices)
        rows.append(solver_row(f"batch x{k}", matrices, 60, summed=True))
        rows.append(solver_row(f"{N}x{widest} x{k}", [a for a in matrices if a.shape[1] == widest], 200, summed=False))
    print(f"solver, {THREADS} threads: uniform float32 matrices (ms per matrix), and the cost matrices of "
          f"the B={B} batch below with targets tiled k times (summed over its images; the widest alone)")
    print(f"{'matrices':>14s} {'ours ms':>10s} {'scipy ms':>10s} {'ours/scipy':>11s} {'|total diff|':>13s}")
    for size, o, s, gap in rows:
        print(f"{size:>14s} {o * 1e3:10.3f} {s * 1e3:10.3f} {o / s:10.2f}x {gap:13.2g}")


def make_batch(gen):
    logits = torch.randn(B, N, K, generator=gen)
    points = torch.rand(B, N, P, 2, generator=gen)
    real = torch.randint(1, G + 1, (B,), generator=gen)
    inst_mask = torch.arange(G)[None, :] < real[:, None]
    counts = torch.randint(2, P + 1, (B, G), generator=gen)
    valid = torch.arange(P)[None, None, :] < counts[..., None]
    labels = torch.where(inst_mask, torch.randint(1, K + 1, (B, G), generator=gen), 0)
    gt = torch.rand(B, G, P, 2, generator=gen)
    return logits, points, {"labels": labels, "points": gt, "valid": valid, "inst_mask": inst_mask}


def tile(targets, k):
    return {"labels": targets["labels"].repeat(1, k), "points": targets["points"].repeat(1, k, 1, 1),
            "valid": targets["valid"].repeat(1, k, 1), "inst_mask": targets["inst_mask"].repeat(1, k)}


def match_with_scipy(m, logits, points, targets):
    out = []
    for cost, rev, real in matcher_module._matching_costs(m, logits, points, targets):
        q, t = linear_sum_assignment(cost.numpy())
        q, t = torch.from_numpy(q), torch.from_numpy(t)
        out.append((q, real[t], rev[q, t]))
    return out


def matched_total(costs, result):
    """The summed cost of a match result, from the CPU cost matrices."""
    total = 0.0
    for (cost, _, real), (q, g, _) in zip(costs, result):
        column = {j: t for t, j in enumerate(real.tolist())}
        total += sum(float(cost[qi, column[gi]]) for qi, gi in zip(q.tolist(), g.tolist()))
    return total


def bench_calls():
    gen = torch.Generator().manual_seed(0)
    logits, points, targets = make_batch(gen)
    m = PolylineHungarianMatcher()
    variants = [
        ("C++ CPU path", lambda tg: m(logits, points, tg)),
        ("tensor-ops path", lambda tg: matcher_module._match(m, logits, points, tg, tensor_ops=True)),
        ("CPU costs + scipy", lambda tg: match_with_scipy(m, logits, points, tg)),
    ]
    print(f"\nmatcher call: B={B} N={N} G={G} P={P} K={K}, 1..{G} real instances per image, "
          f"{THREADS} threads")
    print(f"{'variant':20s} {'targets':>8s} {'median ms':>10s} {'vs C++':>8s} {'matched total':>14s}")
    for k in (1, 4):
        tg = targets if k == 1 else tile(targets, k)
        times = {name: [] for name, _ in variants}
        results = {}
        for rep in range(CALL_REPEATS):
            order = variants if rep % 2 == 0 else variants[::-1]
            for name, fn in order:
                secs, results[name] = timed(lambda: fn(tg))
                times[name].append(secs)
        costs = matcher_module._matching_costs(m, logits, points, tg)
        base = statistics.median(times["C++ CPU path"])
        for name, _ in variants:
            med = statistics.median(times[name])
            total = matched_total(costs, results[name])
            print(f"{name:20s} {'x' + str(k):>8s} {med * 1e3:10.3f} {med / base:7.2f}x {total:14.4f}")


def main():
    torch.set_num_threads(THREADS)
    bench_solver()
    bench_calls()


if __name__ == "__main__":
    main()

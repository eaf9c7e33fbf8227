"""One training step of TrakelCriterion: forward + backward at B = 8, N = 100,
P = 20, K = 3, G = 30 (1 to 30 real instances per image), 6 decoder layers,
one_to_many_k 4, a (8, 3, 64, 64) heatmap and a denoising branch of 60 queries
over 6 layers, on 4 threads.

Prints the median step and how it splits into matcher, criterion forward
(matcher excluded) and backward, and the share of the forward (matcher
excluded) spent outside the tensor library's operators: wall time minus the
operators' self CPU time as the autograd profiler records them. Further rows:
the time of releasing a forward's result with its autograd graph (which falls
inside the share's window), and the forward with every layer's index work
done by tensor operations (the path other devices take)."""
import statistics
import time

import torch

from norvex_trakel.labelspace import LabelSpace
from norvex_trakel.losses.criterion import TrakelCriterion

REPEATS = 30
B, N, P, K, G = 8, 100, 20, 3, 30
LAYERS, ONE_TO_MANY_K = 6, 4
N_DN, DN_LAYERS = 60, 6
HEATMAP = (B, K, 64, 64)


class TimedMatcher:
    """The criterion's matcher, timed and marked as one profiler range."""

    def __init__(self, inner):
        self.inner = inner
        self.seconds = 0.0

    def __call__(self, logits, points, targets):
        start = time.perf_counter()
        with torch.autograd.profiler.record_function("matcher"):
            out = self.inner(logits, points, targets)
        self.seconds += time.perf_counter() - start
        return out


def make_batch(gen):
    counts = torch.randint(1, G + 1, (B,), generator=gen)
    counts[0] = G
    labels = torch.zeros(B, G, dtype=torch.long)
    points = torch.rand(B, G, P, 2, generator=gen)
    valid = torch.zeros(B, G, P, dtype=torch.bool)
    inst = torch.zeros(B, G, dtype=torch.bool)
    for b, n in enumerate(counts.tolist()):
        lengths = torch.randint(2, P + 1, (n,), generator=gen).tolist()
        for j, length in enumerate(lengths):
            labels[b, j] = 1 + (b + j) % K
            valid[b, j, :length] = True
            inst[b, j] = True
            points[b, j, length:] = points[b, j, length - 1]
    targets = {"labels": labels, "points": points, "valid": valid, "inst_mask": inst,
               "heatmap": torch.rand(HEATMAP, generator=gen) * (torch.rand(B, K, 1, 1, generator=gen) > 0.3)}

    def layer(queries):
        return {"pred_logits": torch.randn(B, queries, K, generator=gen).requires_grad_(),
                "pred_points": torch.rand(B, queries, P, 2, generator=gen).requires_grad_()}

    outputs = layer(N)
    outputs["aux_outputs"] = [layer(N) for _ in range(LAYERS - 1)]
    outputs["heatmap_logits"] = torch.randn(HEATMAP, generator=gen).requires_grad_()
    gt_index = torch.stack([torch.randint(0, n, (N_DN,), generator=gen) for n in counts.tolist()])
    gt_index[torch.rand(B, N_DN, generator=gen) < 0.2] = -1
    dn = layer(N_DN)
    dn["aux_outputs"] = [layer(N_DN) for _ in range(DN_LAYERS - 1)]
    dn["dn_meta"] = {"gt_index": gt_index, "is_negative": torch.rand(B, N_DN, generator=gen) < 0.5}
    outputs["dn_outputs"] = dn
    return outputs, targets


def leaves(outputs):
    layers = [outputs] + outputs["aux_outputs"] + [outputs["dn_outputs"]] + outputs["dn_outputs"]["aux_outputs"]
    return [t for layer in layers for t in (layer["pred_logits"], layer["pred_points"])] + [outputs["heatmap_logits"]]


def outside_operator_share(criterion, matcher, outputs, targets):
    matcher.seconds = 0.0
    with torch.autograd.profiler.profile() as prof:
        start = time.perf_counter()
        criterion(outputs, targets)
        wall_us = (time.perf_counter() - start) * 1e6
    events = prof.function_events
    ranges = [e.time_range for e in events if e.name == "matcher"]

    def in_matcher(e):
        return any(r.start <= e.time_range.start and e.time_range.end <= r.end for r in ranges)

    ops = [e for e in events if e.name != "matcher" and not in_matcher(e)]
    op_self_us = sum(e.self_cpu_time_total for e in ops)
    forward_us = wall_us - matcher.seconds * 1e6
    return (forward_us - op_self_us) / forward_us, len(ops), forward_us / 1e3


def release_ms(criterion, outputs, targets):
    times = []
    for _ in range(REPEATS):
        losses = criterion(outputs, targets)
        start = time.perf_counter()
        del losses
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e3


def tensor_path_forward_ms(criterion, matcher, outputs, targets):
    from norvex_trakel.losses import criterion as module

    module._host_indexing = False
    try:
        times = []
        for _ in range(REPEATS):
            matcher.seconds = 0.0
            start = time.perf_counter()
            criterion(outputs, targets)
            times.append(time.perf_counter() - start - matcher.seconds)
    finally:
        module._host_indexing = True
    return statistics.median(times) * 1e3


def main():
    torch.set_num_threads(4)
    gen = torch.Generator().manual_seed(0)
    outputs, targets = make_batch(gen)
    criterion = TrakelCriterion(LabelSpace(["a", "b", "c"], p_max=P), {"one_to_many_k": ONE_TO_MANY_K}, LAYERS)
    matcher = TimedMatcher(criterion.matcher)
    criterion.matcher = matcher
    params = leaves(outputs)

    steps, matching, forward, backward = [], [], [], []
    for rep in range(REPEATS + 3):
        for p in params:
            p.grad = None
        matcher.seconds = 0.0
        start = time.perf_counter()
        losses = criterion(outputs, targets)
        middle = time.perf_counter()
        losses["loss_total"].backward()
        end = time.perf_counter()
        if rep >= 3:
            steps.append(end - start)
            matching.append(matcher.seconds)
            forward.append(middle - start - matcher.seconds)
            backward.append(end - middle)

    shares = [outside_operator_share(criterion, matcher, outputs, targets) for _ in range(9)]
    share, n_ops, profiled_ms = sorted(shares)[len(shares) // 2]
    released_ms = release_ms(criterion, outputs, targets)
    tensor_path_ms = tensor_path_forward_ms(criterion, matcher, outputs, targets)

    ms = lambda xs: statistics.median(xs) * 1e3  # noqa: E731
    print(f"TrakelCriterion step, B={B} N={N} P={P} K={K} G={G}, {LAYERS} layers, k={ONE_TO_MANY_K}, "
          f"dn {N_DN}x{DN_LAYERS}, {len(losses) - 1} components, 4 threads, median of {REPEATS}")
    print(f"{'part':<40}{'ms':>10}")
    print(f"{'forward + backward':<40}{ms(steps):>10.2f}")
    print(f"{'  matcher (6 calls)':<40}{ms(matching):>10.2f}")
    print(f"{'  criterion forward, matcher excluded':<40}{ms(forward):>10.2f}")
    print(f"{'  backward':<40}{ms(backward):>10.2f}")
    print(f"{'outside operators, share of forward':<40}{share * 100:>9.1f}%  (goal <= 20%; "
          f"{n_ops} operator events, {profiled_ms:.2f} ms profiled)")
    print(f"{'  releasing the result and its graph':<40}{released_ms:>10.2f}  (inside the share's window)")
    print(f"{'criterion forward, tensor-op index path':<40}{tensor_path_ms:>10.2f}")


if __name__ == "__main__":
    main()

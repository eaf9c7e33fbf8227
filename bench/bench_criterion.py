"""One training step of TrakelCriterion: forward + backward at B = 8, N = 100,
P = 20, K = 3, G = 30 (1 to 30 real instances per image), 6 decoder layers,
one_to_many_k 4, a (8, 3, 64, 64) heatmap and a denoising branch of 60 queries
over 6 layers, on 4 threads.

The criterion as constructed matches the final and auxiliary layers together
before scoring them. A criterion whose matcher is wrapped (to time it) calls
the matcher once per layer instead: that step is shown beside it, with its
split into matcher, forward (matcher excluded) and backward.

Rows, each a median of interleaved repeats:
- the step against the straightforward implementation (plain PyTorch, one
  layer and one image at a time), with the package matcher and with a matcher
  of scipy's linear_sum_assignment over costs from tensor operations; the
  step's forward and backward; and the step with one matcher call per layer,
  split;
- the top-level operators of one forward (matcher excluded), as the autograd
  profiler records them;
- the forward with every layer's index work done by tensor operations, the
  path that other devices take;
- the step, its forward and backward, and the step with one matcher call per
  layer, at 1, 4 and 8 threads, timed in interleaved blocks of steps per
  thread count (and whether the results are the same bits at every count and
  both ways);
- the peak of live memory during one step beyond the inputs (the profiler's
  allocation records replayed in time order), against the largest prediction
  tensor."""
import statistics
import sys
import time
from pathlib import Path

import torch
import torch.nn.functional as F
from scipy.optimize import linear_sum_assignment

from bench_centerfit import peak_bytes
from norvex_trakel.labelspace import LabelSpace
from norvex_trakel.losses.criterion import TrakelCriterion

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from helpers import ref_focal, ref_heatmap  # noqa: E402  (the plain formulas of the tests)

REPEATS = 30
B, N, P, K, G = 8, 100, 20, 3, 30
LAYERS, ONE_TO_MANY_K = 6, 4
N_DN, DN_LAYERS = 60, 6
HEATMAP = (B, K, 64, 64)
THREADS = (1, 4, 8)
THREAD_BLOCKS, BLOCK, WARMUP = 6, 6, 3
PARTS = ("step", "forward", "backward", "per-layer step", "its matcher")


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


# ---- the straightforward implementation ---------------------------------------

def reverse(points, valid):
    n = valid.sum(1, keepdim=True)
    slot = torch.arange(points.shape[1])[None]
    source = torch.where(slot < n, n - 1 - slot, torch.zeros_like(slot))
    source = torch.where(n > 0, source, slot)
    return points.gather(1, source[..., None].expand(-1, -1, 2))


def row_l1(pred, gt, valid):
    return ((pred - gt).abs().sum(-1) * valid.float()).sum(-1)


def point_terms(pred, gt, valid):
    gseg, pseg = gt[:, 1:] - gt[:, :-1], pred[:, 1:] - pred[:, :-1]
    glen, plen = gseg.norm(dim=-1), pseg.norm(dim=-1)
    seg = valid[:, :-1] & valid[:, 1:] & (glen > 1e-6)
    cos = (pseg * gseg).sum(-1) / (plen * glen).clamp_min(1e-12)
    last = gt.gather(1, (valid.sum(1) - 1).clamp_min(0)[:, None, None].expand(-1, 1, 2))
    pad = ((pred - last).abs().sum(-1) * (~valid).float()).sum()
    return (row_l1(pred, gt, valid).sum() / valid.sum().float().clamp_min(1),
            ((1 - cos) * seg.float()).sum() / seg.sum().float().clamp_min(1),
            pad / (~valid).sum().float().clamp_min(1))


def straightforward_layer(matcher, logits, points, targets, k, alpha, gamma):
    G = targets["labels"].shape[1]
    if k > 1:
        max_gt = int(targets["inst_mask"].sum(1).max())
        k = max(1, min(k, logits.shape[1] // (max_gt + 1)))
    given = targets
    if k > 1:
        given = {key: targets[key].repeat(1, k, *([1] * (targets[key].dim() - 2)))
                 for key in ("labels", "points", "valid", "inst_mask")}
    target = torch.zeros_like(logits)
    preds, gts, valids = [], [], []
    for b, (q, g, rev) in enumerate(matcher(logits, points, given)):
        if len(q) == 0:
            continue
        g = g % G
        target[b, q, targets["labels"][b, g] - 1] = 1.0
        fwd, v = targets["points"][b, g].float(), targets["valid"][b, g]
        gts.append(torch.where(rev[:, None, None], reverse(fwd, v), fwd))
        preds.append(points[b, q])
        valids.append(v)
    m = sum(len(v) for v in valids)
    out = {"loss_cls": ref_focal(logits, target, alpha, gamma).sum() / max(1, m)}
    zero = points.sum() * 0.0
    terms = point_terms(torch.cat(preds), torch.cat(gts), torch.cat(valids)) if m else (zero,) * 3
    out.update(zip(["loss_points", "loss_dir", "loss_pad"], terms))
    return out


def straightforward_dn(logits, points, targets, gt_index, is_negative, alpha, gamma):
    sup = gt_index >= 0
    if bool((~targets["inst_mask"][sup.nonzero(as_tuple=True)[0], gt_index[sup]]).any()):
        raise ValueError("dn_meta.gt_index refers to a padded (inst_mask False) instance")
    pos = sup & ~is_negative
    pb, pq = pos.nonzero(as_tuple=True)
    g = gt_index[pb, pq]
    target = torch.zeros_like(logits)
    target[pb, pq, targets["labels"][pb, g] - 1] = 1.0
    out = {"loss_dn_cls": ref_focal(logits[sup], target[sup], alpha, gamma).sum() / max(1, len(pb))}
    pred, fwd, v = points[pb, pq], targets["points"][pb, g].float(), targets["valid"][pb, g]
    rev = reverse(fwd, v)
    use_rev = row_l1(pred, rev, v) < row_l1(pred, fwd, v)
    out.update(zip(["loss_dn_points", "loss_dn_dir", "loss_dn_pad"],
                   point_terms(pred, torch.where(use_rev[:, None, None], rev, fwd), v)))
    return out


def scipy_matcher(settings):
    """The package matcher's costs (focal class cost, the smaller of the two
    vertex orders' mean L1) with its settings, by tensor operations, assigned
    by scipy."""
    alpha, gamma = settings.focal_alpha, settings.focal_gamma
    w_class, w_point = settings.cost_class, settings.cost_point

    @torch.no_grad()
    def match(logits, points, targets):
        out = []
        for b in range(logits.shape[0]):
            g = targets["inst_mask"][b].nonzero().squeeze(1)
            prob = logits[b][:, targets["labels"][b, g] - 1].sigmoid()
            pos = alpha * (1 - prob) ** gamma * -(prob + 1e-8).log()
            neg = (1 - alpha) * prob ** gamma * -(1 - prob + 1e-8).log()
            gt, valid = targets["points"][b, g].float(), targets["valid"][b, g]
            count = valid.sum(1).clamp_min(1)
            fwd = row_l1(points[b][:, None], gt[None], valid[None]) / count
            rev = row_l1(points[b][:, None], reverse(gt, valid)[None], valid[None]) / count
            cost = w_class * (pos - neg) + w_point * torch.minimum(fwd, rev)
            q, j = linear_sum_assignment(cost.numpy())
            q, j = torch.as_tensor(q), torch.as_tensor(j)
            out.append((q, g[j], (rev < fwd)[q, j]))
        return out
    return match


def straightforward_step(criterion, outputs, targets, matcher=None):
    matcher = matcher or criterion.matcher
    alpha, gamma = criterion.focal_alpha, criterion.focal_gamma
    losses = straightforward_layer(matcher, outputs["pred_logits"].float(), outputs["pred_points"].float(),
                                   targets, 1, alpha, gamma)
    for i, entry in enumerate(outputs["aux_outputs"]):
        layer = straightforward_layer(matcher, entry["pred_logits"].float(), entry["pred_points"].float(),
                                      targets, ONE_TO_MANY_K, alpha, gamma)
        losses.update({f"{key}_l{i}": v for key, v in layer.items()})
    losses["loss_hm_bce"], losses["loss_hm_dice"] = ref_heatmap(outputs["heatmap_logits"].float(),
                                                                  targets["heatmap"].float())
    dn = outputs["dn_outputs"]
    meta = dn["dn_meta"]
    for j, entry in enumerate([dn] + dn["aux_outputs"]):
        layer = straightforward_dn(entry["pred_logits"].float(), entry["pred_points"].float(), targets,
                                   meta["gt_index"], meta["is_negative"], alpha, gamma)
        for key, v in layer.items():
            losses[key] = losses[key] + v if j else v
    values = torch.stack([v.detach() for v in losses.values()])
    if not bool(torch.isfinite(values).all()):
        raise ValueError("non-finite loss component(s)")
    losses["loss_total"] = sum(criterion.weight_for(key) * v for key, v in losses.items())
    return losses


# ---- measurements -------------------------------------------------------------

def step_seconds(fn, params, outputs, targets):
    for p in params:
        p.grad = None
    start = time.perf_counter()
    losses = fn(outputs, targets)
    middle = time.perf_counter()
    losses["loss_total"].backward()
    return time.perf_counter() - start, middle - start


def top_level_operators(criterion, outputs, targets):
    """Operator events of one forward that no other event encloses, the matcher
    and everything inside it excluded."""
    with torch.autograd.profiler.profile() as prof:
        criterion(outputs, targets)
    events = prof.function_events
    return sum(1 for e in events if e.cpu_parent is None and e.name != "matcher")


def tensor_path_forward_ms(criterion, matcher, outputs, targets):
    from norvex_trakel.losses import criterion as module

    module._cpu_indexing = False
    try:
        times = []
        for _ in range(REPEATS):
            matcher.seconds = 0.0
            start = time.perf_counter()
            criterion(outputs, targets)
            times.append(time.perf_counter() - start - matcher.seconds)
    finally:
        module._cpu_indexing = True
    return statistics.median(times) * 1e3


def thread_blocks(criterion, per_layer, matcher, params, outputs, targets):
    """Median seconds per thread count of the step, its forward and backward,
    and of the step with one matcher call per layer. Switching the intra-op
    thread count costs milliseconds (the pool is rebuilt) and disturbs the
    next steps, so each count is timed in blocks of steps after a warm-up,
    the blocks of the counts interleaved."""
    samples = {count: {part: [] for part in PARTS} for count in THREADS}
    order = list(THREADS)
    for block in range(THREAD_BLOCKS):
        for count in order if block % 2 == 0 else order[::-1]:
            torch.set_num_threads(count)
            for rep in range(WARMUP + BLOCK):
                total, fwd = step_seconds(criterion, params, outputs, targets)
                matcher.seconds = 0.0
                each_layer, _ = step_seconds(per_layer, params, outputs, targets)
                if rep >= WARMUP:
                    row = samples[count]
                    row["step"].append(total)
                    row["forward"].append(fwd)
                    row["backward"].append(total - fwd)
                    row["per-layer step"].append(each_layer)
                    row["its matcher"].append(matcher.seconds)
    return {count: {part: statistics.median(xs) for part, xs in row.items()} for count, row in samples.items()}


def results(criterion, params, outputs, targets):
    for p in params:
        p.grad = None
    losses = criterion(outputs, targets)
    losses["loss_total"].backward()
    return [v.detach().clone() for v in losses.values()] + [p.grad.clone() for p in params]


def main():
    torch.set_num_threads(4)
    gen = torch.Generator().manual_seed(0)
    outputs, targets = make_batch(gen)
    make = lambda: TrakelCriterion(LabelSpace(["a", "b", "c"], p_max=P), {"one_to_many_k": ONE_TO_MANY_K}, LAYERS)  # noqa: E731
    criterion, per_layer = make(), make()
    matcher = TimedMatcher(per_layer.matcher)
    per_layer.matcher = matcher
    params = leaves(outputs)

    own_matcher = scipy_matcher(matcher.inner)
    rows = {name: [] for name in ("step", "forward", "backward", "plain", "scipy", "per-layer step", "its matcher",
                                  "its forward", "its backward")}
    for rep in range(REPEATS + 3):
        total, fwd = step_seconds(criterion, params, outputs, targets)
        matcher.seconds = 0.0
        each_layer, each_fwd = step_seconds(per_layer, params, outputs, targets)
        plain, _ = step_seconds(lambda o, t: straightforward_step(criterion, o, t), params, outputs, targets)
        with_scipy, _ = step_seconds(lambda o, t: straightforward_step(criterion, o, t, own_matcher), params,
                                     outputs, targets)
        if rep >= 3:
            for name, value in [("step", total), ("forward", fwd), ("backward", total - fwd), ("plain", plain),
                                ("scipy", with_scipy), ("per-layer step", each_layer),
                                ("its matcher", matcher.seconds), ("its forward", each_fwd - matcher.seconds),
                                ("its backward", each_layer - each_fwd)]:
                rows[name].append(value)

    n_ops = statistics.median(top_level_operators(per_layer, outputs, targets) for _ in range(5))
    tensor_path_ms = tensor_path_forward_ms(per_layer, matcher, outputs, targets)

    threads = thread_blocks(criterion, per_layer, matcher, params, outputs, targets)
    per_count = {}
    for count in THREADS:
        torch.set_num_threads(count)
        per_count[count] = results(criterion, params, outputs, targets)
    torch.set_num_threads(4)
    same_bits = all(torch.equal(a, b) for other in per_count.values() for a, b in zip(per_count[1], other))
    same_bits = same_bits and all(torch.equal(a, b) for a, b in
                                  zip(per_count[4], results(per_layer, params, outputs, targets)))

    def step():
        losses = criterion(outputs, targets)
        losses["loss_total"].backward()

    for p in params:
        p.grad = None
    step()  # the gradients exist: the measured step only adds into them
    peak, _ = peak_bytes(step)
    largest = max(p.numel() * p.element_size() for p in params)

    ms = {name: statistics.median(xs) * 1e3 for name, xs in rows.items()}
    print(f"TrakelCriterion step, B={B} N={N} P={P} K={K} G={G}, {LAYERS} layers, k={ONE_TO_MANY_K}, "
          f"dn {N_DN}x{DN_LAYERS}, 4 threads, median of {REPEATS} interleaved")
    print(f"{'':<44}{'ms':>10}")
    print(f"{'forward + backward':<44}{ms['step']:>10.2f}")
    print(f"{'  straightforward, package matcher':<44}{ms['plain']:>10.2f}  ({ms['plain'] / ms['step']:.1f}x)")
    print(f"{'  straightforward, scipy matcher':<44}{ms['scipy']:>10.2f}  ({ms['scipy'] / ms['step']:.1f}x)")
    print(f"{'  forward':<44}{ms['forward']:>10.2f}")
    print(f"{'  backward':<44}{ms['backward']:>10.2f}")
    print(f"{'one matcher call per layer':<44}{ms['per-layer step']:>10.2f}")
    print(f"{'  matcher (6 calls)':<44}{ms['its matcher']:>10.2f}")
    print(f"{'  criterion forward, matcher excluded':<44}{ms['its forward']:>10.2f}")
    print(f"{'  backward':<44}{ms['its backward']:>10.2f}")
    print(f"{'top-level operators per forward':<44}{n_ops:>10.0f}  (matcher excluded)")
    print(f"{'forward, tensor-operation index path':<44}{tensor_path_ms:>10.2f}  (matcher excluded)")
    print(f"{'by thread count (blocks of ' + str(BLOCK) + ')':<44}" + "".join(f"{part:>16}" for part in PARTS))
    one = threads[1]["step"]
    for count, row in threads.items():
        print(f"{f'  {count} thread(s)':<44}" + "".join(f"{row[part] * 1e3:>16.2f}" for part in PARTS) +
              f"  (x{one / row['step']:.2f} of 1 thread)")
    print(f"{'results the same bits (1, 4, 8 threads; per layer)':<44}{str(same_bits):>10}")
    print(f"{'peak memory of one step, MiB':<44}{peak / 2**20:>10.3f}  "
          f"(largest prediction tensor {largest / 2**20:.3f} MiB)")


if __name__ == "__main__":
    main()

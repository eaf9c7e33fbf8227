"""Soak run: many training steps of TrakelCriterion and CenterNetPolylineLoss
on random batches, and many save/load cycles of small documents, with the
resident memory and the count of live Python objects and tensors sampled
along the way. Prints a table and whether each stays flat.

    PYTHONPATH=build/python /usr/bin/python3 bench/soak.py            # 10,000 steps, 100,000 cycles
    PYTHONPATH=build/python /usr/bin/python3 bench/soak.py --quick    # a short run
    ... bench/soak.py --steps 2000 --cycles 20000

Not run by pytest or `make bench` (it takes minutes)."""
import argparse
import gc
import os
import resource
import shutil
import tempfile
import time
import warnings

import numpy as np
import torch

SAMPLES = 20
# Growth of the resident memory over the measured part (after the first
# tenth, which warms the allocators up) above which a run counts as leaking.
RSS_TOLERANCE_MIB = 8.0


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def live_tensors():
    with warnings.catch_warnings():  # isinstance on some module objects warns of deprecations
        warnings.simplefilter("ignore")
        return sum(1 for o in gc.get_objects() if isinstance(o, torch.Tensor))


class Probe:
    """Samples memory and object counts SAMPLES times over a run of n steps."""

    def __init__(self, name, n):
        self.name, self.n = name, n
        self.every = max(1, n // SAMPLES)
        self.samples = []  # (step, rss MiB, gc objects, tensors)
        self.t0 = time.perf_counter()

    def step(self, i):
        if i % self.every == 0 or i == self.n - 1:
            gc.collect()
            self.samples.append((i, rss_mib(), len(gc.get_objects()), live_tensors()))

    def row(self):
        elapsed = time.perf_counter() - self.t0
        warm = [s for s in self.samples if s[0] >= self.n // 10] or self.samples
        first, last = warm[0], warm[-1]
        peak = max(s[1] for s in warm)
        d_rss, d_obj, d_tensor = last[1] - first[1], last[2] - first[2], last[3] - first[3]
        flat = d_rss <= RSS_TOLERANCE_MIB and d_obj <= 100 and d_tensor <= 0
        return (self.name, self.n, elapsed, first[1], last[1], peak, d_rss, d_obj, d_tensor,
                "flat" if flat else "GROWS")


def random_targets(g, B, G, P, K):
    inst = torch.rand(B, G, generator=g) < 0.7
    n = torch.randint(2, P + 1, (B, G), generator=g)
    valid = torch.arange(P).view(1, 1, P) < n.unsqueeze(-1)
    pts = torch.rand(B, G, P, 2, generator=g)
    last = pts.gather(2, (n - 1).view(B, G, 1, 1).expand(B, G, 1, 2))
    pts = torch.where(valid.unsqueeze(-1), pts, last)
    labels = torch.randint(1, K + 1, (B, G), generator=g) * inst
    return {"labels": labels, "points": pts, "valid": valid & inst.unsqueeze(-1), "inst_mask": inst}


def layer(g, B, N, P, K):
    return {"pred_logits": torch.randn(B, N, K, generator=g).requires_grad_(),
            "pred_points": torch.rand(B, N, P, 2, generator=g).requires_grad_()}


def soak_criterion(steps):
    from norvex_trakel.labelspace import LabelSpace
    from norvex_trakel.losses.criterion import TrakelCriterion

    B, N, G, P, K, L, N_dn, H = 2, 20, 6, 8, 3, 3, 12, 16
    crit = TrakelCriterion(LabelSpace(["road", "rail", "river"], p_max=P), {"one_to_many_k": 2}, L)
    g = torch.Generator().manual_seed(0)
    probe = Probe("TrakelCriterion step", steps)
    for i in range(steps):
        targets = random_targets(g, B, G, P, K)
        targets["heatmap"] = torch.rand(B, K, H, H, generator=g)
        outputs = layer(g, B, N, P, K)
        outputs["aux_outputs"] = [layer(g, B, N, P, K) for _ in range(L - 1)]
        outputs["heatmap_logits"] = torch.randn(B, K, H, H, generator=g).requires_grad_()
        dn = layer(g, B, N_dn, P, K)
        gt_index = torch.randint(0, G, (B, N_dn), generator=g)
        gt_index = torch.where(targets["inst_mask"].gather(1, gt_index), gt_index, torch.full_like(gt_index, -1))
        dn["dn_meta"] = {"gt_index": gt_index, "is_negative": torch.rand(B, N_dn, generator=g) < 0.3}
        dn["aux_outputs"] = [layer(g, B, N_dn, P, K)]
        outputs["dn_outputs"] = dn
        crit(outputs, targets)["loss_total"].backward()
        probe.step(i)
    return probe


def soak_centernet(steps):
    from norvex_trakel.labelspace import LabelSpace
    from norvex_trakel.losses.centerfit import CenterNetPolylineLoss

    B, G, P, K, Hc, Wc = 2, 6, 8, 3, 32, 32
    loss = CenterNetPolylineLoss(LabelSpace(["road", "rail", "river"], p_max=P))
    g = torch.Generator().manual_seed(1)
    probe = Probe("CenterNetPolylineLoss step", steps)
    for i in range(steps):
        targets = random_targets(g, B, G, P, K)
        outputs = {"center_logits": torch.randn(B, K, Hc, Wc, generator=g).requires_grad_(),
                   "offsets": (0.1 * torch.randn(B, 2 * P, Hc, Wc, generator=g)).requires_grad_(),
                   "subpixel": torch.rand(B, 2, Hc, Wc, generator=g).requires_grad_()}
        loss(outputs, targets)["loss_total"].backward()
        probe.step(i)
    return probe


def soak_documents(cycles):
    from norvex_trakel.data.trakel_json import TrakelAnnotation, TrakelDoc, TrakelImage

    # tmpfs when there is one: the run measures memory, not the disk's fsync.
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    d = tempfile.mkdtemp(prefix="nt-soak-", dir=base)
    rng = np.random.default_rng(2)
    probe = Probe("document save + load", cycles)
    try:
        path = os.path.join(d, "doc.json")
        for i in range(cycles):
            doc = TrakelDoc.new([{"id": 1, "name": "road"}, {"id": 2, "name": "rail"}], source="soak", run=i)
            doc.add_image(TrakelImage(1, "a.png", 64, 48, geo={"crs": "EPSG:32633", "transform": [0, 1, 0, 0, 0, -1]}))
            for a in range(3):
                doc.add_annotation(TrakelAnnotation(a + 1, 1, 1 + a % 2, rng.random((5, 2)) * 64,
                                                    score=0.5 if a else None, attributes={"k": [a]}))
            doc.save(path, indent=2 if i % 2 else None)
            back = TrakelDoc.load(path)
            back.validate()
            assert len(back.annotations) == 3
            probe.step(i)
    finally:
        shutil.rmtree(d)
    return probe


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--steps", type=int, default=10_000, help="training steps of each loss")
    ap.add_argument("--cycles", type=int, default=100_000, help="document save/load cycles")
    ap.add_argument("--quick", action="store_true", help="500 steps and 5,000 cycles")
    args = ap.parse_args()
    if args.quick:
        args.steps, args.cycles = 500, 5_000
    torch.set_num_threads(1)  # steady per-step memory, no thread pools growing
    rows = []
    for fn, n in ((soak_criterion, args.steps), (soak_centernet, args.steps), (soak_documents, args.cycles)):
        try:
            rows.append(fn(n).row())
        except ImportError as e:
            print(f"skipped {fn.__name__}: {e}")
    head = ("run", "steps", "seconds", "RSS MiB at 10%", "RSS MiB end", "peak", "RSS growth MiB",
            "objects growth", "tensors growth", "verdict")
    print(" | ".join(head))
    print(" | ".join("---" for _ in head))
    for r in rows:
        print(f"{r[0]} | {r[1]} | {r[2]:.1f} | {r[3]:.1f} | {r[4]:.1f} | {r[5]:.1f} | {r[6]:+.1f} | {r[7]:+d} | "
              f"{r[8]:+d} | {r[9]}")
    print(f"max RSS of the process: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.1f} MiB")


if __name__ == "__main__":
    main()

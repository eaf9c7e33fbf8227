"""PixelPRF.add against the straightforward Python + cv2 version of the same
metric (whole-canvas masks, cv2.dilate with the elliptical element,
count_nonzero), on the same images, with the same counts.

Last, the time from a SIGINT (Ctrl-C) sent during a long add to its
KeyboardInterrupt, at each thread count.

Images: 40 ground-truth lines (5 % crowd) and 60 predictions (40 noisy copies
of ground truth, 20 random; scores uniform, threshold 0.3) of 10-50 vertices,
3 classes, random walks whose steps grow with the canvas. Both sides run at
the same OpenCV thread count (cv2.setNumThreads, which PixelPRF follows too);
each figure is the median, over interleaved repeats, of the time per image.
"""
import os
import signal
import statistics
import threading
import time

import cv2
import numpy as np

from norvex_trakel.evaluation.chamfer_ap import GTLine, PredLine
from norvex_trakel.evaluation.rasterscore import PixelPRF
from timing import timed

N_GT, N_PRED, N_CLASSES, SCORE_THRESH = 40, 60, 3, 0.3
CASES = [  # side, radius, images per repeat, repeats
    (1024, 5, 20, 7), (1024, 20, 10, 5), (4096, 5, 4, 3), (4096, 20, 2, 3),
]
THREADS = (1, 4, 8)


def python_add(counts, preds, gts, size_wh, tol_px, ds=1):
    """The metric in plain Python + cv2, bucket by bucket."""
    kept = [p for p in preds if p.score >= SCORE_THRESH]
    buckets = [0] + list(dict.fromkeys(r.category_id for r in kept + gts if r.category_id != 0))
    r = round(tol_px / ds)
    kernel = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * r + 1, 2 * r + 1))
    shape = (max(1, -(-size_wh[1] // ds)), max(1, -(-size_wh[0] // ds)))

    def mask(lines):
        canvas = np.zeros(shape, np.uint8)
        cells = [np.clip(np.floor(np.asarray(p, np.float64).reshape(-1, 2) / ds), -1e6, 1e6).astype(np.int32)
                 for p in lines]
        cv2.polylines(canvas, [c.reshape(-1, 1, 2) for c in cells if len(c)], False, 1, 1)
        return canvas

    def dilate(m):
        return cv2.dilate(m, kernel) if r > 0 else m

    for b in buckets:
        def mine(rec):
            return b == 0 or rec.category_id == b
        pred = mask([p.points for p in kept if mine(p)])
        gt = mask([g.points for g in gts if mine(g) and not g.iscrowd])
        crowd = [g.points for g in gts if mine(g) and g.iscrowd]
        tol = np.maximum(gt, mask(crowd)) if crowd else gt
        c = counts.setdefault(b, [0, 0, 0, 0])
        c[0] += int(np.count_nonzero(pred & dilate(tol)))
        c[1] += int(np.count_nonzero(pred))
        c[2] += int(np.count_nonzero(gt & dilate(pred)))
        c[3] += int(np.count_nonzero(gt))


def random_walk(rng, n, side):
    scale = side / 1024
    start = rng.uniform(0, side, 2)
    heading = rng.uniform(0, 2 * np.pi) + np.cumsum(rng.normal(0, 0.3, n))
    steps = scale * rng.uniform(8, 25, n)[:, None] * np.stack([np.cos(heading), np.sin(heading)], 1)
    return start + np.cumsum(steps, 0) - steps[0]


def make_images(rng, side, n):
    images = []
    for _ in range(n):
        gts = [GTLine(random_walk(rng, int(rng.integers(10, 51)), side), int(rng.integers(1, N_CLASSES + 1)),
                      bool(rng.random() < 0.05)) for _ in range(N_GT)]
        preds = []
        for j in range(N_PRED):
            if j < N_GT:  # a noisy copy of a ground-truth line
                g = gts[j]
                points, cid = g.points + rng.normal(0, 2.0, g.points.shape), g.category_id
            else:
                points, cid = random_walk(rng, int(rng.integers(10, 51)), side), int(rng.integers(1, N_CLASSES + 1))
            preds.append(PredLine(points, float(rng.random()), cid))
        images.append((preds, gts))
    return images


def ours(images, size_wh, radius):
    acc = PixelPRF(tol_px=radius, score_thresh=SCORE_THRESH)
    seconds, _ = timed(lambda: [acc.add(preds, gts, size_wh) for preds, gts in images])
    return seconds, acc.counts


def python(images, size_wh, radius):
    counts = {0: [0, 0, 0, 0]}
    seconds, _ = timed(lambda: [python_add(counts, preds, gts, size_wh, float(radius)) for preds, gts in images])
    return seconds, counts


def main():
    saved = cv2.getNumThreads()
    print(f"PixelPRF.add vs Python + cv2: {N_GT} gt + {N_PRED} pred lines per image, {N_CLASSES} classes; "
          "ms per image, median of interleaved repeats")
    print(f"{'canvas':>10} {'radius':>6} {'threads':>7} {'PixelPRF ms':>12} {'Python+cv2 ms':>14} {'speed-up':>9} "
          f"{'counts':>9}")
    for side, radius, n, repeats in CASES:
        images = make_images(np.random.default_rng(side + radius), side, n)
        size_wh = (side, side)
        for threads in THREADS:
            cv2.setNumThreads(threads)
            ours(images[:1], size_wh, radius)  # warm-up
            mine, theirs, same = [], [], True
            for _ in range(repeats):
                t_ours, c_ours = ours(images, size_wh, radius)
                t_python, c_python = python(images, size_wh, radius)
                mine.append(t_ours / n)
                theirs.append(t_python / n)
                same &= c_ours == c_python
            a, b = statistics.median(mine), statistics.median(theirs)
            print(f"{side:>5}x{side:<4} {radius:>6} {threads:>7} {1e3 * a:>12.2f} {1e3 * b:>14.2f} {b / a:>8.1f}x "
                  f"{'identical' if same else 'DIFFER':>9}")
    print("Ctrl-C during a 4000 x 4000 add at radius 60: ms until KeyboardInterrupt (median, max of 7)")
    rng = np.random.default_rng(0)
    preds = [PredLine(rng.uniform(0, 4000, (30, 2)), 0.9, 1 + i % 3) for i in range(60)]
    gts = [GTLine(rng.uniform(0, 4000, (30, 2)), 1 + i % 3) for i in range(40)]
    for threads in THREADS:
        cv2.setNumThreads(threads)
        latencies = []
        for _ in range(7):
            sent = []
            timer = threading.Timer(0.05, lambda: (sent.append(time.perf_counter()), os.kill(os.getpid(), signal.SIGINT)))
            timer.start()
            try:
                PixelPRF(tol_px=60).add(preds, gts, (4000, 4000))
            except KeyboardInterrupt:
                latencies.append(time.perf_counter() - sent[0])
            timer.join()
        print(f"  threads {threads}: {1e3 * statistics.median(latencies):.1f} ms, max {1e3 * max(latencies):.1f} ms"
              f" ({len(latencies)} of 7 interrupted)")
    cv2.setNumThreads(saved)


if __name__ == "__main__":
    main()

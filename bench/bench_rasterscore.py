"""PixelPRF.add throughput on 1024 x 1024 images, and the share of its time
spent outside the OpenCV drawing, dilation and counting calls.

The share comes from the accumulator's private `_opencv_seconds` hook: when
the instance holds that float, `_accumulate` adds to it the wall time of its
OpenCV calls (polylines, the tolerance copy, getStructuringElement, dilate,
bitwise_and, countNonZero), timed in C++. Everything else of `add` (record
conversion, bucket sorting, line conversion, canvas allocation, the Python
calls) is the outside share, which must stay under 20 %.
"""
import time

import numpy as np

from norvex_trakel.evaluation.chamfer_ap import GTLine, PredLine
from norvex_trakel.evaluation.rasterscore import PixelPRF

N_IMAGES = 500
SIZE = (1024, 1024)
N_GT, N_PRED, N_CLASSES = 40, 60, 3
TOL_PX = 5.0


def random_walk(rng, n):
    start = rng.uniform(0, SIZE[0], 2)
    heading = rng.uniform(0, 2 * np.pi) + np.cumsum(rng.normal(0, 0.3, n))
    steps = rng.uniform(8, 25, n)[:, None] * np.stack([np.cos(heading), np.sin(heading)], 1)
    return start + np.cumsum(steps, 0) - steps[0]


def make_images(rng):
    images = []
    for _ in range(N_IMAGES):
        gts = [GTLine(random_walk(rng, int(rng.integers(10, 51))), int(rng.integers(1, N_CLASSES + 1)),
                      bool(rng.random() < 0.05)) for _ in range(N_GT)]
        preds = []
        for j in range(N_PRED):
            if j < N_GT:  # a noisy copy of a ground-truth line
                g = gts[j]
                points, cid = g.points + rng.normal(0, 2.0, g.points.shape), g.category_id
            else:
                points, cid = random_walk(rng, int(rng.integers(10, 51))), int(rng.integers(1, N_CLASSES + 1))
            preds.append(PredLine(points, float(rng.random()), cid))
        images.append((preds, gts))
    return images


def run(images, downsample, timed):
    acc = PixelPRF(tol_px=TOL_PX, downsample=downsample)
    if timed:
        acc._opencv_seconds = 0.0
    start = time.perf_counter()
    for preds, gts in images:
        acc.add(preds, gts, SIZE)
    total = time.perf_counter() - start
    return total, (acc._opencv_seconds if timed else None), acc.summarize()["pixel/f1"]


def main():
    images = make_images(np.random.default_rng(0))
    print(f"PixelPRF.add: {N_IMAGES} images {SIZE[0]}x{SIZE[1]}, {N_GT} gt + {N_PRED} pred lines, "
          f"{N_CLASSES} classes, tol_px {TOL_PX}")
    print(f"{'downsample':>10} {'radius':>6} {'images/s':>10} {'ms/image':>9} {'OpenCV ms':>10} "
          f"{'outside OpenCV':>15} {'f1':>6}")
    worst = 0.0
    for downsample in (1, 4):
        run(images[:20], downsample, False)  # warm-up
        total, _, f1 = min(run(images, downsample, False) for _ in range(2))
        timed_total, opencv, _ = run(images, downsample, True)
        outside = 1.0 - opencv / timed_total
        worst = max(worst, outside)
        radius = PixelPRF(tol_px=TOL_PX, downsample=downsample).radius
        print(f"{downsample:>10} {radius:>6} {N_IMAGES / total:>10.1f} {1e3 * total / N_IMAGES:>9.2f} "
              f"{1e3 * opencv / N_IMAGES:>10.2f} {100 * outside:>14.1f}% {f1:>6.3f}")
    print(f"outside-OpenCV share goal < 20%: {'met' if worst < 0.20 else 'NOT met'}")


if __name__ == "__main__":
    main()

"""Fuzzing of the pixel metric: huge, negative and non-finite coordinates,
sizes, reduction factors and tolerances must give a mask, a count or an
exception, never a crash or a hang."""
import math

import numpy as np
import pytest

from fuzzkit import Case, attempt, check

HUGE = [2**31 - 1, 2**31, 2**32 + 3, 2**62, 2**63, -(2**63), 1e10, 1e18, 1e300, -1e300,
        math.inf, -math.inf, math.nan]
# Sizes stay small in one direction whenever the other is huge, so that an
# accepted size never asks for more than a few MiB of canvas.
SIZES = [(0, 0), (1, 1), (10, 7), (64, 48), (-5, 9), (-(2**40), 3), (3, -1e30)]


def coordinate(rng):
    r = rng.random()
    if r < 0.7:
        return rng.uniform(-20, 90)
    if r < 0.9:
        return rng.choice(HUGE)
    return rng.choice([-0.0, 5e-324, 1e-300, 63.999999999, 64.0])


def polyline(rng):
    n = rng.choice([0, 1, 2, 3, 5, 40])
    kind = rng.randrange(8)
    pts = [[coordinate(rng), coordinate(rng)] for _ in range(n)]
    if kind == 0:
        return np.asarray(pts, dtype=np.float64).reshape(n, 2)
    if kind == 1:
        return [c for p in pts for c in p]  # flat
    if kind == 2:
        a = np.asarray(pts, dtype=np.float64).reshape(n, 2)
        return np.asfortranarray(a)[::-1]
    if kind == 3:
        with np.errstate(all="ignore"):  # huge values overflow to inf in the narrow types
            return np.asarray(pts, dtype=rng.choice([np.float32, np.float16, object]))
    if kind == 4:
        return rng.choice([[], [1.0], [1, 2, 3], [[1, 2], [3]], "ab", None, 5, [["1", "2"]], [[1, 2, 3]],
                           [[[1, 2]]], np.zeros((2, 2, 2)), np.int64(3), [1 + 2j, 3]])
    if kind == 5:
        return np.broadcast_to(np.array([coordinate(rng), coordinate(rng)]), (3, 2))
    if kind == 6:
        return np.asarray(pts, dtype=np.float64).reshape(n, 2).astype(np.int64, casting="unsafe") if all(
            math.isfinite(c) and abs(c) < 2**62 for p in pts for c in p) else pts
    return [tuple(p) for p in pts]


# Canvas widths at the 32-bit limits (a lazily zeroed canvas of a few GiB), and
# sizes no canvas can have.
LIMIT_SIZES = [2**31 - 1, 2**31, 2**32 + 3]
IMPOSSIBLE_SIZES = [2**62, 2**63, -(2**63), 1e18, 1e300, -1e300, math.inf, -math.inf, math.nan]


def size_wh(rng, limits=True):
    r = rng.random()
    if r < 0.6:
        return rng.choice(SIZES)
    if r < 0.85:
        w, h = rng.choice(IMPOSSIBLE_SIZES + (LIMIT_SIZES if limits else [])), rng.choice([0, 1, 2, -3])
        return (w, h) if rng.random() < 0.5 else (h, w)
    return rng.choice([(64,), (), [64, 48], None, (64, 48, 3), ("64", 48), (64.9, 48.2), (True, 2), (1 + 0j, 2)])


def gen_rasterize(rng):
    rs = pytest.importorskip("norvex_trakel.evaluation.rasterscore")
    lines = [polyline(rng) for _ in range(rng.choice([0, 1, 2, 4]))]
    if rng.random() < 0.1:
        lines = rng.choice([None, 5, iter(lines), tuple(lines), (x for x in lines)])
    size = size_wh(rng)
    kw = {}
    if rng.random() < 0.4:
        kw["downsample"] = rng.choice([1, 2, 4, 0, -3, 2**31, 2**63, 1e300, math.nan, math.inf, 2.5, "2", None])

    def call():
        mask = rs.rasterize_lines_mask(lines, size, **kw)
        if isinstance(mask, np.ndarray) and mask.size <= 1 << 22:
            r = rng.choice([0, 1, 3, -2, 50, 2**31, 2**62, 1e300, math.nan, "1"])
            attempt(rs.dilate_mask, mask, r)
        return mask
    return Case(f"rasterize_lines_mask({lines!r}, {size!r}, {kw!r})", call)


def test_rasterize(fuzz):
    pytest.importorskip("norvex_trakel.evaluation.rasterscore")
    check(fuzz, "gen_rasterize", 300)


def gen_dilate(rng):
    rs = pytest.importorskip("norvex_trakel.evaluation.rasterscore")
    shape = rng.choice([(1, 1), (7, 10), (0, 5), (5, 0), (3,), (), (2, 3, 4), (1, 2**20)])
    mask = (np.random.default_rng(rng.getrandbits(32)).random(shape) < 0.1).astype(
        rng.choice([np.uint8, np.uint8, bool, np.float64, np.int32, np.int8]))
    if rng.random() < 0.2 and mask.ndim == 2:
        mask = mask[::2, ::-1]
    if rng.random() < 0.05:
        mask = rng.choice([None, [[0, 1]], "x", np.zeros((2, 2), dtype=object)])
    r = rng.choice([0, 1, 2, 5, -1, 2**31 - 1, 2**31, 2**62, 1e300, math.inf, math.nan, 2.7, None])
    if isinstance(mask, np.ndarray) and mask.size > 4096 and isinstance(r, (int, float)) and not r < 6:
        r = 5  # a radius as wide as a long mask costs seconds per case: not for the short run
    return Case(f"dilate_mask({mask!r}, {r!r})", lambda: rs.dilate_mask(mask, r))


def test_dilate(fuzz):
    pytest.importorskip("norvex_trakel.evaluation.rasterscore")
    check(fuzz, "gen_dilate", 200)


def record(rng, pred):
    pts = polyline(rng)
    cid = rng.choice([1, 2, 3, 0, -1, 2**70, 1.5, "2", None])
    kind = rng.random()
    if kind < 0.8:
        d = {"points": pts, "category_id": cid}
        if pred:
            if rng.random() < 0.95:
                d["score"] = rng.choice([0.9, 0.31, 0.3, 0.1, 0.0, math.nan, math.inf, -1.0, None, "0.5"])
        else:
            d["iscrowd"] = rng.choice([False, True, 0, 1, None, "x"])
        return d
    return rng.choice([None, 3, "x", [], {"points": pts}])


def gen_pixel_prf(rng):
    rs = pytest.importorskip("norvex_trakel.evaluation.rasterscore")
    settings = {}
    if rng.random() < 0.5:
        settings["tol_px"] = rng.choice([5.0, 0.0, -3.0, 1.5, 2.5, 1e300, math.inf, math.nan, 2**70, "5", None])
    if rng.random() < 0.3:
        # Not a factor that brings an impossible size down to a canvas of a
        # billion pixels: a failing allocation of that size is fatal under
        # AddressSanitizer, which cannot throw from operator new.
        settings["downsample"] = rng.choice([1, 2, 0, -4, 2**63, 1e300, math.nan, "2"])
    if rng.random() < 0.3:
        settings["score_thresh"] = rng.choice([0.3, 0.0, -math.inf, math.nan, 1.0, "x"])
    if rng.random() < 0.3:
        settings["per_class"] = rng.choice([True, False, None, 0, "", [1]])
    if rng.random() < 0.2:
        settings["class_names"] = rng.choice([None, {}, {1: "road", "2": "rail", 3.7: 7}, {"x": "a"}, [(1, "a")]])
    images = [([record(rng, True) for _ in range(rng.choice([0, 1, 3]))],
               [record(rng, False) for _ in range(rng.choice([0, 1, 3]))], size_wh(rng, limits=False))
              for _ in range(rng.choice([1, 2]))]

    def call():
        acc = rs.PixelPRF(**settings)
        for preds, gts, size in images:
            attempt(acc.add, preds, gts, size)
        attempt(acc.summarize)
        attempt(lambda: acc.radius)
        if images:
            preds, gts, size = images[0]
            attempt(rs.pixel_prf, preds, gts, size, **settings)
    return Case(f"PixelPRF({settings!r}) over {images!r}", call)


def test_pixel_prf(fuzz):
    pytest.importorskip("norvex_trakel.evaluation.rasterscore")
    check(fuzz, "gen_pixel_prf", 250)


def drawable(rng):
    """A polyline that rasterize_lines_mask accepts: hostile values and layouts."""
    while True:
        line = polyline(rng)
        try:
            np.asarray(line, dtype=np.float64).reshape(-1, 2)
            return line
        except (ValueError, TypeError):
            pass


def gen_counts(rng):
    rs = pytest.importorskip("norvex_trakel.evaluation.rasterscore")
    from norvex_trakel.evaluation.chamfer_ap import GTLine, PredLine
    size = rng.choice([(1, 1), (10, 7), (64, 48), (-5, 9), (130, 3), (3, 200)])
    ds = rng.choice([1, 1, 2, 3])
    radius = rng.randrange(0, 26)
    preds = [PredLine(drawable(rng), rng.choice([0.9, 0.1]), rng.choice([1, 2])) for _ in range(rng.randrange(4))]
    gts = [GTLine(drawable(rng), rng.choice([1, 2, 3]), rng.random() < 0.3) for _ in range(rng.randrange(4))]

    def call():
        acc = rs.PixelPRF(tol_px=radius * ds, downsample=ds)
        acc.add(preds, gts, size)
        kept = [p for p in preds if p.score >= acc.score_thresh]
        for b in [0] + list(dict.fromkeys(r.category_id for r in kept + gts)):
            def mask(records):
                return rs.rasterize_lines_mask([r.points for r in records if b == 0 or r.category_id == b], size, ds)
            pred, gt = mask(kept), mask([g for g in gts if not g.iscrowd])
            tol = np.maximum(gt, mask([g for g in gts if g.iscrowd]))
            want = [int(np.count_nonzero(pred & rs.dilate_mask(tol, radius))), int(np.count_nonzero(pred)),
                    int(np.count_nonzero(gt & rs.dilate_mask(pred, radius))), int(np.count_nonzero(gt))]
            if acc.counts[b] != want:
                raise AssertionError(f"bucket {b}: {acc.counts[b]} != {want} (from whole masks)")
    return Case(f"counts of {preds!r}, {gts!r} on {size!r}, downsample {ds}, radius {radius}", call)


def test_counts_equal_whole_masks(fuzz):
    pytest.importorskip("norvex_trakel.evaluation.rasterscore")
    check(fuzz, "gen_counts", 200)

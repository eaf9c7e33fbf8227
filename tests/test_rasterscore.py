import math
import os
import signal
import threading

import cv2
import numpy as np
import pytest

from norvex_trakel.evaluation import rasterscore as rs
from norvex_trakel.evaluation.chamfer_ap import GTLine, PredLine
from norvex_trakel.evaluation.rasterscore import (
    ALL, PixelPRF, _f1, _ratio, dilate_mask, pixel_prf, rasterize_lines_mask)

NAN = float("nan")


# ---- references built from NumPy and Python's cv2 ---------------------------

def reference_mask(lines, size_wh, downsample=1):
    ds = max(1, int(downsample))
    w, h = int(size_wh[0]), int(size_wh[1])
    canvas = np.zeros((max(1, -(-h // ds)), max(1, -(-w // ds))), np.uint8)
    for line in lines:
        pts = np.asarray(line, dtype=np.float64).reshape(-1, 2)
        if len(pts) == 0 or not np.isfinite(pts).all():
            continue
        cells = np.clip(np.floor(pts / ds), -1e6, 1e6).astype(np.int32)
        if len(cells) == 1:
            cells = np.concatenate([cells, cells], 0)
        cv2.polylines(canvas, [cells.reshape(-1, 1, 2)], False, 1, 1)
    return canvas


def reference_dilate(mask, r):
    if r <= 0:
        return mask
    return cv2.dilate(mask, cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * r + 1, 2 * r + 1)))


def reference_counts(pred_lines, gt_lines, crowd_lines, size_wh, ds, r):
    pred = reference_mask(pred_lines, size_wh, ds)
    gt = reference_mask(gt_lines, size_wh, ds)
    tol = np.maximum(gt, reference_mask(crowd_lines, size_wh, ds)) if crowd_lines else gt
    return [int(np.count_nonzero(pred & reference_dilate(tol, r))), int(np.count_nonzero(pred)),
            int(np.count_nonzero(gt & reference_dilate(pred, r))), int(np.count_nonzero(gt))]


def random_lines(rng, n, size, spread=0.2):
    lines = []
    for _ in range(n):
        k = int(rng.integers(1, 12))
        lo, hi = -spread * size, (1 + spread) * size
        lines.append(rng.uniform(lo, hi, (k, 2)))
    return lines


def pixel(x, y, size_wh=(12, 10), ds=1):
    return np.argwhere(rasterize_lines_mask([[[x, y]]], size_wh, ds)).tolist()


# ---- rasterize_lines_mask -------------------------------------------------------

@pytest.mark.parametrize("size_wh, ds, shape", [
    ((10, 7), 1, (7, 10)), ((10, 7), 4, (2, 3)), ((9, 8), 2, (4, 5)),
    ((0, 0), 1, (1, 1)), ((-5, 7), 1, (7, 1)), ((10, -1), 3, (1, 4)),
    ((10, 7), 0, (7, 10)), ((10, 7), -3, (7, 10)), ((10, 7), 2.9, (4, 5)),
    ((640.9, 480.2), 1, (480, 640)), ((640, 480, 3), 1, (480, 640)),
    ((10**30, 10**30), 10**29, (10, 10)),
])
def test_canvas_shape(size_wh, ds, shape):
    m = rasterize_lines_mask([], size_wh, ds)
    assert type(m) is np.ndarray and m.dtype == np.uint8 and m.shape == shape
    assert not m.any()


@pytest.mark.parametrize("args, kind", [
    (([], [640, 480]), TypeError),
    (([], type("T", (tuple,), {})((640, 480))), TypeError),
    (([], None), TypeError),
    (([], (640,)), IndexError),
    (([], ()), IndexError),
    (([], ("640", 480)), TypeError),
    (([], (640, None)), TypeError),
    (([], (640, 480), "2"), TypeError),
    ((5, (640, 480)), TypeError),
    (([[1.0, 2.0, 3.0]], (10, 10)), ValueError),
    (([[[0, 0], [1]]], (10, 10)), ValueError),
    (([["a", "b"]], (10, 10)), ValueError),
    # canvases whose rows OpenCV's int steps cannot cross
    (([[0, 0], [5, 1]], (2**31 - 1, 2)), ValueError),
    (([], (2**30 + 1, 1)), ValueError),
    (([], (10**30, 10**30)), ValueError),
    (([[0, 0]], (10, 10), 10**400), OverflowError),
])
def test_rasterize_errors(args, kind):
    with pytest.raises(kind):
        rasterize_lines_mask(*args)


def test_list_checked_before_lines_are_read():
    def lines():
        raise AssertionError("lines consumed")
        yield
    with pytest.raises(TypeError):
        rasterize_lines_mask(lines(), [4, 4])


@pytest.mark.parametrize("ds, x, y, cell", [
    (1, 2.5, 3.9, [3, 2]), (1, 0.0, 0.0, [0, 0]), (1, 11.999, 9.999, [9, 11]),
    (2, 3.99, 0.0, [0, 1]), (2, 4.0, 0.0, [0, 2]), (2, 5.0, 7.9, [3, 2]),
    (4, 3.99, 4.0, [1, 0]), (4, 11.0, 8.5, [2, 2]),
])
def test_cell_rule_one_vertex(ds, x, y, cell):
    assert pixel(x, y, ds=ds) == [cell]


@pytest.mark.parametrize("x, y", [(-0.01, 0.0), (0.0, -0.01), (12.0, 0.0), (0.0, 10.0), (-1e300, 3.0)])
def test_vertex_off_canvas_sets_nothing(x, y):
    assert pixel(x, y) == []


def test_paths_are_open_and_clipped():
    tri = rasterize_lines_mask([[[0, 0], [8, 0], [8, 8]]], (10, 10))
    assert tri[0, :9].all() and tri[:9, 8].all() and tri.sum() == 17  # no diagonal back to A
    row = rasterize_lines_mask([[[-5, 0], [5, 0]]], (10, 3))
    assert row[0].tolist() == [1] * 6 + [0] * 4 and row[1:].sum() == 0
    huge = rasterize_lines_mask([[[-1e300, 5], [1e300, 5]], [[3, -1e18], [3, 1e18]]], (10, 10))
    assert huge[5].all() and huge[:, 3].all() and huge.sum() == 19


def test_nonfinite_and_empty_lines_are_skipped():
    good = [[1, 1], [6, 1]]
    for bad in ([[0, 0], [NAN, 4]], [[0, 0], [4, math.inf]], [[-math.inf, 0], [4, 4]], np.zeros((0, 2)), []):
        m = rasterize_lines_mask([bad, good], (8, 8))
        assert np.array_equal(m, rasterize_lines_mask([good], (8, 8)))
    # a skipped line is not an error even when the factor is too large for a float
    assert not rasterize_lines_mask([[NAN, 0]], (8, 8), 10**400).any()


def test_line_forms_draw_alike():
    nested = rasterize_lines_mask([[[1, 2], [7, 5], [3, 6]]], (9, 9))
    for form in ([1, 2, 7, 5, 3, 6], (1.0, 2.0, 7.0, 5.0, 3.0, 6.0), np.array([[1, 2, 7, 5, 3, 6]], np.float32),
                 np.array([[1, 2], [7, 5], [3, 6]], order="F"), np.array([[1, 9, 2], [7, 9, 5], [3, 9, 6]])[:, ::2],
                 np.array([[1, 2], [7, 5], [3, 6]]).astype(">f8")):
        assert np.array_equal(rasterize_lines_mask([form], (9, 9)), nested)
    assert nested.any()


@pytest.mark.parametrize("ds", [1, 2, 3, 4])
def test_matches_opencv_on_random_lines(ds):
    rng = np.random.default_rng(ds)
    for size_wh in [(64, 48), (31, 77), (5, 3)]:
        lines = random_lines(rng, 25, max(size_wh))
        lines[3][0, 0] = NAN
        got = rasterize_lines_mask(iter(lines), size_wh, ds)
        assert np.array_equal(got, reference_mask(lines, size_wh, ds))


def test_lines_hit_twice_stay_one():
    m = rasterize_lines_mask([[[0, 0], [5, 0], [0, 0]], [[0, 0], [5, 0]]], (6, 2))
    assert m.max() == 1 and m.sum() == 6


# ---- dilate_mask ---------------------------------------------------------------------

def test_dilate_identity_for_radius_at_most_zero():
    m = rasterize_lines_mask([[[1, 1], [4, 3]]], (6, 6))
    before = m.copy()
    for r in (0, -2, 0.9, False, -10**30):
        assert dilate_mask(m, r) is m
    sentinel = object()
    assert dilate_mask(sentinel, 0) is sentinel
    out = dilate_mask(m, 1)
    assert out is not m and out.dtype == np.uint8 and out.shape == m.shape
    assert np.array_equal(m, before)


@pytest.mark.parametrize("r", [1, 2, 3, 5, 8])
def test_dilate_matches_opencv(r):
    rng = np.random.default_rng(r)
    m = (rng.random((40, 53)) < 0.02).astype(np.uint8)
    m[0, 0] = m[-1, -1] = 1
    got = dilate_mask(m, r)
    assert np.array_equal(got, reference_dilate(m, r)) and set(np.unique(got)) <= {0, 1}
    # strided views are read as they are
    big = np.zeros((80, 106), np.uint8)
    big[::2, ::2] = m
    assert np.array_equal(dilate_mask(big[::2, ::2], r), reference_dilate(m, r))
    assert np.array_equal(dilate_mask(np.asfortranarray(m), r), reference_dilate(m, r))


def test_single_pixel_becomes_the_element_cut_at_the_edge():
    m = np.zeros((9, 9), np.uint8)
    m[4, 4] = 1
    assert np.array_equal(dilate_mask(m, 4), cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (9, 9)))
    corner = np.zeros((9, 9), np.uint8)
    corner[0, 0] = 1
    cut = dilate_mask(corner, 4)
    assert np.array_equal(cut[:5, :5], cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (9, 9))[4:, 4:])
    assert cut.sum() == cut[:5, :5].sum()


@pytest.mark.parametrize("shape, r", [((7, 30), 12), ((30, 7), 40), ((1, 25), 9), ((3, 3), 60)])
def test_radius_reaching_past_the_canvas(shape, r):
    rng = np.random.default_rng(r)
    m = (rng.random(shape) < 0.1).astype(np.uint8)
    m[0, -1] = 1
    assert np.array_equal(dilate_mask(m, r), reference_dilate(m, r))


def test_huge_radius_fills_the_canvas():
    m = np.zeros((5, 7), np.uint8)
    m[2, 3] = 1
    assert dilate_mask(m, 10**30).all()
    assert not dilate_mask(np.zeros((5, 7), np.uint8), 10**30).any()
    assert dilate_mask(np.zeros((0, 4), np.uint8), 3).shape == (0, 4)


@pytest.mark.parametrize("mask, radius", [
    (np.zeros((4, 4), np.uint8), "2"), (np.zeros((4, 4), np.uint8), None),
    (np.zeros((4, 4), np.float32), 1), (np.zeros((4, 4), bool), 1),
    (np.zeros((4, 4, 1), np.uint8), 1), ([[0, 1], [1, 0]], 1),
])
def test_dilate_errors(mask, radius):
    with pytest.raises(TypeError):
        dilate_mask(mask, radius)


def test_dilate_truncates_a_float_radius():
    m = np.zeros((9, 9), np.uint8)
    m[4, 4] = 1
    assert np.array_equal(dilate_mask(m, 2.9), reference_dilate(m, 2))


# ---- _ratio and _f1 ---------------------------------------------------------------------

@pytest.mark.parametrize("num, den, want", [
    (3, 4, 0.75), (0, 0, NAN), (5, -1, NAN), (0, 7, 0.0), (True, 2, 0.5), (3.9, 4, 0.75), (10**400, 0, NAN),
])
def test_ratio(num, den, want):
    got = _ratio(num, den)
    assert type(got) is float and (got == want or (math.isnan(got) and math.isnan(want)))


@pytest.mark.parametrize("p, r, want", [
    (0.0, 0.0, 0.0), (0.5, 1.0, 0.6666666666666666), (NAN, 0.5, NAN), (0.5, NAN, NAN),
    (math.inf, -math.inf, 0.0), (-0.5, 0.2, 0.0), (1, 1, 1.0),
])
def test_f1(p, r, want):
    got = _f1(p, r)
    assert type(got) is float and (got == want or (math.isnan(got) and math.isnan(want)))


@pytest.mark.parametrize("fn, args", [(_ratio, (None, 1)), (_ratio, (1, "2")), (_f1, ("0.5", 0.5)), (_f1, (0.5, None))])
def test_helpers_reject_non_numbers(fn, args):
    with pytest.raises(TypeError):
        fn(*args)


# ---- PixelPRF: construction, radius, reset, summarize -------------------------------

def test_constructor_settings():
    names = {3: "road", 1: "rail"}
    acc = PixelPRF(5, 1, 2.9, [], names)
    assert list(vars(acc)) == ["tol_px", "score_thresh", "downsample", "per_class", "class_names", "counts", "n_images"]
    assert type(acc.tol_px) is float and acc.tol_px == 5.0 and type(acc.score_thresh) is float
    assert acc.downsample == 2 and acc.per_class is False and acc.n_images == 0
    assert acc.class_names == names and acc.class_names is not names
    assert list(acc.counts.items()) == [(0, [0, 0, 0, 0]), (3, [0, 0, 0, 0]), (1, [0, 0, 0, 0])]
    names[9] = "new"
    names[3] = "changed"
    assert list(acc.counts) == [0, 3, 1] and acc._name(3) == "road"
    for ds in (0, -3):
        assert PixelPRF(downsample=ds).downsample == 1
    assert PixelPRF(class_names=None).class_names == {} and PixelPRF(class_names={}).class_names == {}
    d = PixelPRF()
    assert (d.tol_px, d.score_thresh, d.downsample, d.per_class, d.class_names) == (5.0, 0.3, 1, True, {})


@pytest.mark.parametrize("kwargs", [
    {"tol_px": None}, {"tol_px": "5"}, {"score_thresh": None}, {"downsample": "1"}, {"downsample": None},
    {"class_names": [(1, "a")]}, {"class_names": type("D", (dict,), {})()},
])
def test_constructor_rejects_kinds(kwargs):
    with pytest.raises(TypeError):
        PixelPRF(**kwargs)


@pytest.mark.parametrize("tol, ds, radius", [
    (5.0, 1, 5), (2.5, 1, 2), (3.5, 1, 4), (5.0, 2, 2), (7.0, 2, 4), (1.5, 1, 2), (1.0, 2, 0), (-3.0, 1, -3),
    (0.5, 1, 0), (5.0, 4, 1),
])
def test_radius_ties_to_even(tol, ds, radius):
    r = PixelPRF(tol_px=tol, downsample=ds).radius
    assert type(r) is int and r == radius


def test_radius_follows_attributes_and_rejects_nonfinite():
    acc = PixelPRF()
    acc.tol_px = 9.0
    acc.downsample = 2
    assert acc.radius == 4
    with pytest.raises(AttributeError):
        acc.radius = 3
    acc.tol_px = NAN
    with pytest.raises(ValueError):
        acc.radius
    acc.tol_px = math.inf
    with pytest.raises(OverflowError):
        acc.radius


def test_reset_rules():
    acc = PixelPRF(class_names={"4": "a", 2.7: "b", 0: "all", 5: "c", 4: "again"})
    assert list(acc.counts) == [0, 4, 2, 5]
    lists = list(acc.counts.values())
    assert all(c == [0, 0, 0, 0] for c in lists) and len({id(c) for c in lists}) == 4
    acc.counts[2][1] = 9
    acc.counts[11] = [1, 1, 1, 1]
    acc.n_images = 3
    acc.reset()
    assert list(acc.counts) == [0, 4, 2, 5] and acc.counts[2] == [0, 0, 0, 0] and acc.n_images == 0
    with pytest.raises(ValueError):
        PixelPRF(class_names={"x": "bad"})
    acc = PixelPRF(class_names={1: "a"})
    acc.class_names = {1: "a", 6: "b", "x": "bad", 8: "c"}
    acc.n_images = 2
    with pytest.raises(ValueError):
        acc.reset()
    assert list(acc.counts) == [0, 1, 6] and acc.n_images == 2
    acc.class_names = {None: "bad"}
    with pytest.raises(TypeError):
        acc.reset()


def test_subclass_methods_are_used():
    calls = []

    class Logged(PixelPRF):
        def reset(self):
            calls.append("reset")
            super().reset()

        def _name(self, bucket):
            return "cls%d" % bucket

        def _accumulate(self, bucket, pred_lines, gt_lines, crowd_lines, size_wh):
            calls.append((bucket, len(pred_lines), len(gt_lines), len(crowd_lines)))
            super()._accumulate(bucket, pred_lines, gt_lines, crowd_lines, size_wh)

    acc = Logged()
    acc.add([PredLine(np.array([[0.0, 0.0], [4.0, 0.0]]), 0.9, 3)], [], (8, 8))
    assert calls == ["reset", (ALL, 1, 0, 0), (3, 1, 0, 0)]
    assert list(acc.summarize())[3:] == ["pixel/cls3/precision", "pixel/cls3/recall", "pixel/cls3/f1"]


def nan_or(x):
    return "nan" if isinstance(x, float) and math.isnan(x) else x


def summary(acc):
    return {k: nan_or(v) for k, v in acc.summarize().items()}


def test_summarize_keys_order_and_nan_rules():
    assert summary(PixelPRF()) == {"pixel/precision": "nan", "pixel/recall": "nan", "pixel/f1": "nan"}
    acc = PixelPRF(class_names={3: "road", 1: "rail"})
    acc.counts[0][:] = [30, 40, 10, 20]
    acc.counts[3][:] = [0, 12, 0, 0]
    acc.counts[1][:] = [0, 0, 0, 9]
    acc.counts[7] = [1, 2, 3, 4]
    out = acc.summarize()
    assert all(type(v) is float for v in out.values())
    assert summary(acc) == {
        "pixel/precision": 0.75, "pixel/recall": 0.5, "pixel/f1": 0.6,
        "pixel/rail/precision": "nan", "pixel/rail/recall": 0.0, "pixel/rail/f1": "nan",
        "pixel/road/precision": 0.0, "pixel/road/recall": "nan", "pixel/road/f1": "nan",
        "pixel/7/precision": 0.5, "pixel/7/recall": 0.75, "pixel/7/f1": 0.6,
    }
    assert list(out) == list(summary(acc))
    assert summary(acc) == summary(acc) and acc.counts[0] == [30, 40, 10, 20]
    acc.per_class = 0
    assert list(acc.summarize()) == ["pixel/precision", "pixel/recall", "pixel/f1"]


def test_summarize_same_names_and_failures():
    acc = PixelPRF(class_names={2: "x", 1: "x", 3: "a/b"})
    acc.counts[1][:] = [1, 4, 1, 4]
    acc.counts[2][:] = [1, 2, 1, 2]
    out = acc.summarize()
    assert list(out) == ["pixel/precision", "pixel/recall", "pixel/f1", "pixel/x/precision", "pixel/x/recall",
                         "pixel/x/f1", "pixel/a/b/precision", "pixel/a/b/recall", "pixel/a/b/f1"]
    assert out["pixel/x/precision"] == 0.5
    acc.counts["k"] = [0, 0, 0, 0]
    with pytest.raises(TypeError):
        acc.summarize()
    del acc.counts["k"]
    acc.counts[0] = [1, 2, 3]
    with pytest.raises(ValueError):
        acc.summarize()


def test_name_rules():
    acc = PixelPRF(class_names={1: 7, 2: "rail"})
    assert acc._name(1) == "7" and acc._name(2.9) == "rail" and acc._name(5) == "5" and acc._name(True) == "7"
    with pytest.raises(TypeError):
        acc._name("2")


# ---- PixelPRF.add and _accumulate ----------------------------------------------------

def seg(x0, y0, x1, y1):
    return np.array([[x0, y0], [x1, y1]], dtype=np.float64)


def P(points, score=0.9, cid=1):
    return PredLine(points, score, cid)


def G(points, cid=1, crowd=False):
    return GTLine(points, cid, crowd)


class Recorder(PixelPRF):
    def _accumulate(self, bucket, pred_lines, gt_lines, crowd_lines, size_wh):
        self.calls.append((bucket, pred_lines, gt_lines, crowd_lines, size_wh))
        super()._accumulate(bucket, pred_lines, gt_lines, crowd_lines, size_wh)


def recorder(**kwargs):
    acc = Recorder(**kwargs)
    acc.calls = []
    return acc


def test_score_threshold():
    acc = recorder(score_thresh=0.5)
    line = seg(0, 0, 9, 0)
    acc.add([P(line, 0.5, 4), P(line, 0.49, 5), P(line, NAN, 6)], [], (10, 10))
    assert [c[0] for c in acc.calls] == [ALL, 4] and list(acc.counts) == [0, 4]
    assert acc.counts[0] == [0, 10, 0, 0]


def test_empty_image_and_per_class_off():
    acc = PixelPRF(per_class=False)
    acc.add([], [], (10, 10))
    assert acc.n_images == 1 and acc.counts == {0: [0, 0, 0, 0]}
    acc.add([P(seg(0, 0, 9, 0), cid=3)], [G(seg(0, 0, 9, 0), cid=3)], (10, 10))
    assert acc.n_images == 2 and acc.counts == {0: [10, 10, 10, 10]}


def test_bucket_order_and_line_lists():
    acc = recorder()
    p5, p2 = P(seg(0, 0, 5, 0), cid=5), P(seg(0, 2, 5, 2), cid=2)
    g2, g7, c7 = G(seg(0, 4, 5, 4), cid=2), G(seg(0, 6, 5, 6), cid=7), G(seg(0, 8, 5, 8), cid=7, crowd=True)
    acc.add([p5, p2], [g2, g7, c7], (10, 10))
    assert [c[0] for c in acc.calls] == [ALL, 5, 2, 7] and list(acc.counts) == [0, 5, 2, 7]
    b, pred, gt, crowd, size = acc.calls[0]
    assert [type(x) for x in (pred, gt, crowd)] == [list] * 3 and size == (10, 10)
    assert [x is y for x, y in zip(pred + gt + crowd, [p5.points, p2.points, g2.points, g7.points, c7.points])] == [True] * 5
    assert acc.calls[3][1:4] == ([], [g7.points], [c7.points])
    assert len({id(c[1]) for c in acc.calls}) == 4


def test_category_zero_counts_only_in_all():
    acc = recorder(class_names={4: "x"})
    acc.add([P(seg(0, 0, 4, 0), cid=0)], [G(seg(0, 0, 4, 0), cid=0)], (10, 10))
    assert [c[0] for c in acc.calls] == [ALL] and list(acc.counts) == [0, 4]
    assert acc.counts[0] == [5, 5, 5, 5] and acc.counts[4] == [0, 0, 0, 0]


def test_crowd_lines_widen_tolerance_only():
    acc = PixelPRF(tol_px=0)
    line = seg(0, 3, 9, 3)
    acc.add([P(line, cid=2)], [G(line, cid=2, crowd=True)], (10, 10))
    assert acc.counts == {0: [10, 10, 0, 0], 2: [10, 10, 0, 0]}
    acc.add([P(line, cid=2)], [G(line, cid=5, crowd=True)], (10, 10))
    assert acc.counts == {0: [20, 20, 0, 0], 2: [10, 20, 0, 0], 5: [0, 0, 0, 0]}


def test_exact_overlap_and_class_mismatch():
    acc = PixelPRF(tol_px=0.4)  # radius 0: exact overlaps
    line = np.array([[0.0, 0.0], [7.0, 5.0], [9.0, 9.0]])
    n = int(rasterize_lines_mask([line], (10, 10)).sum())
    acc.add([P(line, cid=1)], [G(line, cid=1)], (10, 10))
    assert acc.counts[0] == [n] * 4 and acc.counts[1] == [n] * 4
    acc.reset()
    acc.add([P(line, cid=5)], [G(line, cid=7)], (10, 10))
    assert acc.counts == {0: [n] * 4, 5: [0, n, 0, 0], 7: [0, 0, 0, n]}


def test_tolerance_reaches_neighbours():
    acc = PixelPRF(tol_px=2.0)
    acc.add([P(seg(0, 2, 9, 2))], [G(seg(0, 4, 9, 4))], (10, 10))
    assert acc.counts[0] == [10, 10, 10, 10]
    acc = PixelPRF(tol_px=1.0)
    acc.add([P(seg(0, 2, 9, 2))], [G(seg(0, 4, 9, 4))], (10, 10))
    assert acc.counts[0] == [0, 10, 0, 10]


def reference_add(want, preds, gts, size_wh, ds, r, score_thresh=0.3):
    """What one add contributes to counts, bucket by bucket, from cv2 masks."""
    kept = [p for p in preds if p.score >= score_thresh]
    for b in [ALL] + list(dict.fromkeys([r.category_id for r in kept + gts])):
        def mine(rec):
            return b == ALL or rec.category_id == b
        got = reference_counts([p.points for p in kept if mine(p)],
                               [g.points for g in gts if mine(g) and not g.iscrowd],
                               [g.points for g in gts if mine(g) and g.iscrowd], size_wh, ds, r)
        want[b] = [a + c for a, c in zip(want.get(b, [0, 0, 0, 0]), got)]


def random_image(rng, size_wh, n_pred=12, n_gt=10):
    side = max(size_wh)
    preds = [P(p, float(rng.random()), int(rng.integers(1, 4))) for p in random_lines(rng, n_pred, side)]
    gts = [G(g, int(rng.integers(1, 4)), bool(rng.random() < 0.3)) for g in random_lines(rng, n_gt, side)]
    return preds, gts


@pytest.mark.parametrize("ds, tol", [(1, 5.0), (1, 0.0), (2, 3.0), (4, 5.0), (3, 7.0)])
def test_counts_match_reference(ds, tol):
    rng = np.random.default_rng(int(10 * tol) + ds)
    size_wh = (97, 61)
    acc = PixelPRF(tol_px=tol, downsample=ds)
    want = {ALL: [0, 0, 0, 0]}
    for _ in range(3):
        preds, gts = random_image(rng, size_wh)
        acc.add(preds, gts, size_wh)
        reference_add(want, preds, gts, size_wh, ds, acc.radius)
    assert acc.counts == want and acc.n_images == 3


def edge_lines(rng, w, h):
    """Lines along, across and just outside the borders of a w x h image."""
    x, y = rng.uniform(0, w), rng.uniform(0, h)
    return [seg(0, y, x, 0), seg(w - 0.5, 0, w - 0.5, h), seg(-3, h - 0.5, w + 3, h - 0.5),
            seg(0, 0, w, h), np.array([[w - 1e-9, h - 1e-9]]), seg(-1e-9, 0, -1e-9, h), seg(x, -4, x, h + 4)]


@pytest.mark.parametrize("seed", range(8))
def test_counts_equal_whole_canvas_dilation(seed):
    # Radii 0..25 with and without downsampling, small and flat canvases,
    # lines on and across the edges.
    rng = np.random.default_rng(1000 + seed)
    for _ in range(8):
        size_wh = (int(rng.integers(1, 160)), int(rng.choice([1, 2, 7, 90, 150])))
        ds = int(rng.choice([1, 1, 2, 3, 5]))
        radius = int(rng.integers(0, 26))
        acc = PixelPRF(tol_px=radius * ds, downsample=ds)
        assert acc.radius == radius
        preds, gts = random_image(rng, size_wh)
        preds += [P(line, 0.9, int(rng.integers(1, 4))) for line in edge_lines(rng, *size_wh)]
        gts += [G(line, int(rng.integers(1, 4)), bool(rng.random() < 0.2)) for line in edge_lines(rng, *size_wh)]
        want = {ALL: [0, 0, 0, 0]}
        acc.add(preds, gts, size_wh)
        reference_add(want, preds, gts, size_wh, ds, radius)
        assert acc.counts == want, (size_wh, ds, radius)


def test_counts_are_the_same_at_every_thread_count():
    rng = np.random.default_rng(5)
    size_wh = (1500, 900)
    images = [random_image(rng, size_wh, 60, 40) for _ in range(2)]
    want = {ALL: [0, 0, 0, 0]}
    for preds, gts in images:
        reference_add(want, preds, gts, size_wh, 1, 7)
    saved = cv2.getNumThreads()
    try:
        for threads in (1, 2, 4, 8):
            cv2.setNumThreads(threads)
            acc = PixelPRF(tol_px=7)
            for preds, gts in images:
                acc.add(preds, gts, size_wh)
            assert acc.counts == want, threads
    finally:
        cv2.setNumThreads(saved)


class ThroughList(PixelPRF):
    # An overriding _accumulate makes add hand every bucket over as lists.
    def _accumulate(self, bucket, pred_lines, gt_lines, crowd_lines, size_wh):
        super()._accumulate(bucket, pred_lines, gt_lines, crowd_lines, size_wh)


class Shrinking(PixelPRF):
    # Reading the radius switches to downsample 2: later buckets use another grid.
    @property
    def radius(self):
        r = round(self.tol_px / self.downsample)
        self.downsample = 2
        return r


class ShrinkingThroughList(Shrinking, ThroughList):
    pass


@pytest.mark.parametrize("fast, listed", [(PixelPRF, ThroughList), (Shrinking, ShrinkingThroughList)])
def test_add_counts_alike_with_or_without_an_override(fast, listed):
    rng = np.random.default_rng(7)
    a, b = fast(tol_px=3), listed(tol_px=3)
    for _ in range(3):
        preds = [P(p, float(rng.random()), int(rng.integers(1, 4))) for p in random_lines(rng, 12, 60)]
        gts = [G(g, int(rng.integers(1, 4)), bool(rng.random() < 0.3)) for g in random_lines(rng, 10, 60)]
        a.downsample = b.downsample = 1
        a.add(preds, gts, (60, 50))
        b.add(preds, gts, (60, 50))
    assert a.counts == b.counts and a.counts[0][1] > 0 and len(a.counts) == 4


def test_records_are_converted_from_dicts():
    acc = PixelPRF(tol_px=0)
    acc.add([{"points": [[0, 1], [3, 1]], "score": 1.0, "category_id": 2.0}],
            [{"points": [0, 1, 3, 1], "category_id": "2", "iscrowd": 0}], (5, 5))
    assert acc.counts == {0: [4, 4, 4, 4], 2: [4, 4, 4, 4]}


def test_failures_before_counting_change_nothing():
    acc = PixelPRF()

    def never():
        raise AssertionError("consumed")
        yield
    with pytest.raises(TypeError):
        acc.add(never(), never(), [10, 10])
    with pytest.raises(TypeError):
        acc.add([], [], type("T", (tuple,), {})((10, 10)))
    with pytest.raises(ValueError):
        acc.add([P(seg(0, 0, 1, 1)), {"points": [0, 0], "category_id": 1}], [], (10, 10))
    with pytest.raises(TypeError):
        acc.add([P(seg(0, 0, 1, 1), score="high")], [], (10, 10))
    with pytest.raises(TypeError):
        acc.add([], [object()], (10, 10))
    assert acc.n_images == 0 and acc.counts == {0: [0, 0, 0, 0]}


def test_failures_while_counting_keep_earlier_work():
    acc = PixelPRF()
    good = P(seg(0, 0, 4, 0), cid=3)
    text = G(seg(0, 0, 4, 0), cid="road")
    with pytest.raises(TypeError):
        acc.add([good], [text], (10, 10))
    assert acc.n_images == 1 and list(acc.counts) == [0, 3, "road"]
    assert acc.counts[0] == [5, 5, 5, 5] and acc.counts[3] == [0, 5, 0, 0] and acc.counts["road"] == [0, 0, 0, 0]
    acc = PixelPRF()
    with pytest.raises(ValueError):
        acc.add([good, P(np.array([1.0, 2.0, 3.0]), cid=4)], [], (10, 10))
    assert acc.n_images == 1 and acc.counts == {0: [0, 0, 0, 0], 3: [0, 0, 0, 0], 4: [0, 0, 0, 0]}


def test_accumulate_direct():
    acc = PixelPRF(tol_px=0)
    line = seg(0, 0, 4, 0)
    acc._accumulate(0, [line], [line], [], (8, 8))
    acc._accumulate(False, [], [], [line], (8, 8))
    assert acc.counts == {0: [5, 5, 5, 5]}
    acc.counts[2] = [0, 0, 0, 0]
    acc._accumulate(2.7, [line], [], [line], (8, 8))
    assert acc.counts[2] == [5, 5, 0, 0]
    with pytest.raises(KeyError):
        acc._accumulate(9, [line], [line], [], (8, 8))
    for args in [(None, [], [], [], (8, 8)), ("0", [], [], [], (8, 8)), (0, (line,), [], [], (8, 8)),
                 (0, [], type("L", (list,), {})(), [], (8, 8)), (0, [], [], None, (8, 8)), (0, [], [], [], [8, 8])]:
        with pytest.raises(TypeError):
            acc._accumulate(*args)
    assert acc.counts == {0: [5, 5, 5, 5], 2: [5, 5, 0, 0]}
    acc.counts[0] = (0, 0, 0, 0)
    with pytest.raises(TypeError):
        acc._accumulate(0, [line], [], [], (8, 8))


def test_huge_or_odd_sizes_raise_or_count():
    acc = PixelPRF()
    with pytest.raises(ValueError):
        acc.add([P(seg(0, 0, 4, 0))], [], (2**33, 2))
    acc = PixelPRF(downsample=2)
    acc.add([P(seg(-4, -4, 40, 40))], [], (0, -7))
    assert acc.counts[0] == [0, 1, 0, 0]


# ---- pixel_prf and the module --------------------------------------------------------

def test_pixel_prf():
    out = pixel_prf([], [], (10, 10), class_names={2: "rail", 1: "road"})
    assert list(out) == ["pixel/precision", "pixel/recall", "pixel/f1", "pixel/road/precision",
                         "pixel/road/recall", "pixel/road/f1", "pixel/rail/precision", "pixel/rail/recall",
                         "pixel/rail/f1"]
    assert all(math.isnan(v) for v in out.values())
    assert list(pixel_prf([], [], (10, 10), per_class=False, class_names={2: "rail"})) == [
        "pixel/precision", "pixel/recall", "pixel/f1"]
    preds, gts = [P(seg(0, 2, 9, 2), 0.4, 3)], [G(seg(0, 3, 9, 3), 3)]
    acc = PixelPRF(tol_px=1, score_thresh=0.4, downsample=1)
    acc.add(preds, gts, (10, 10))
    assert pixel_prf(preds, gts, (10, 10), 1, 0.4, 1, True, None) == acc.summarize()
    assert pixel_prf(preds, gts, (10, 10), score_thresh=0.5)["pixel/precision"] != 1.0


@pytest.mark.parametrize("kwargs", [
    {"size_wh": [10, 10]}, {"size_wh": None}, {"class_names": [(1, "a")]}, {"tol_px": None}, {"downsample": "2"},
])
def test_pixel_prf_rejects_kinds_before_counting(kwargs):
    def never():
        raise AssertionError("consumed")
        yield
    args = {"preds": never(), "gts": never(), "size_wh": (10, 10), **kwargs}
    with pytest.raises(TypeError):
        pixel_prf(**args)


def test_module_names():
    assert ALL == 0 and type(ALL) is int
    assert rs.GTLine is GTLine and rs.PredLine is PredLine
    assert PixelPRF.__bases__ == (object,) and PixelPRF.__module__ == "norvex_trakel.evaluation.rasterscore"
    assert PixelPRF.__doc__ and isinstance(PixelPRF.__dict__["radius"], property)


# ---- interrupts -------------------------------------------------------------------------

def long_image(seed=0, side=4000):
    """An add that takes a second or more on one core."""
    rng = np.random.default_rng(seed)
    preds = [P(rng.uniform(0, side, (30, 2)), 0.9, 1 + i % 3) for i in range(60)]
    gts = [G(rng.uniform(0, side, (30, 2)), 1 + i % 3) for i in range(40)]
    return preds, gts, (side, side)


class Timeout(Exception):
    pass


def raise_timeout(signum, frame):
    raise Timeout


@pytest.mark.parametrize("signum, handler, kind", [
    (signal.SIGINT, signal.default_int_handler, KeyboardInterrupt),
    (signal.SIGUSR1, raise_timeout, Timeout),
])
@pytest.mark.parametrize("direct", [False, True])
def test_an_interrupted_add_counts_nothing(signum, handler, kind, direct):
    preds, gts, size_wh = long_image()
    acc = PixelPRF(tol_px=60, class_names={2: "rail"})
    acc.add([P(seg(0, 0, 4, 0), cid=1)], [], (10, 10))
    before = {k: list(v) for k, v in acc.counts.items()}
    old = signal.signal(signum, handler)
    timer = threading.Timer(0.05, os.kill, (os.getpid(), signum))
    try:
        timer.start()
        with pytest.raises(kind):
            if direct:
                acc._accumulate(0, [p.points for p in preds], [g.points for g in gts], [], size_wh)
            else:
                acc.add(preds, gts, size_wh)
    finally:
        timer.join()
        signal.signal(signum, old)
    assert acc.n_images == 1 and acc.counts == before and list(acc.counts) == [0, 2, 1]
    acc.add([P(seg(0, 0, 4, 0), cid=1)], [], (10, 10))
    assert acc.n_images == 2 and acc.counts[1] == [0, 10, 0, 0]

"""Fuzzing of the package's platform modules (label space, point arrays,
chip frames, geo-references through PROJ, evaluation records, environment
snapshot): odd kinds, shapes, strings and numbers must give an exception or
a result, never a crash or a hang."""
import math
import os

import numpy as np
import pytest

from fuzzkit import Case, attempt, check, workdir

ODD = [None, 0, -1, 1, 2, 2.9, -0.0, 2**63, 2**70, -(2**63), 1e300, math.nan, math.inf, -math.inf, True, "",
       "3", "x", b"b", [], {}, (), [1], object(), 1 + 2j, np.int64(3), np.float32(2.5), np.array([2])]


def odd(rng):
    return rng.choice(ODD)


def points_value(rng):
    """Something for a points parameter: mostly a float array of some layout."""
    n = rng.choice([0, 1, 2, 5])
    base = np.random.default_rng(rng.getrandbits(32)).uniform(-1e3, 1e3, (n, 2))
    kind = rng.randrange(10)
    if kind == 0:
        return base
    if kind == 1:
        with np.errstate(all="ignore"):
            return base.astype(rng.choice([np.float32, np.float16, np.int32, np.uint8, object, bool, np.complex64]))
    if kind == 2:
        return np.asfortranarray(np.hstack([base, base]))[:, ::2]
    if kind == 3:
        return base[::-1]
    if kind == 4:
        bad = base.copy()
        if n:
            bad.flat[rng.randrange(bad.size)] = rng.choice([np.nan, np.inf, -np.inf, 1e308, -1e308])
        return bad
    if kind == 5:
        return np.zeros(rng.choice([(3,), (2, 3), (1, 2, 2), (0,), (), (4, 1)]))
    if kind == 6:
        return base.ravel().tolist()
    if kind == 7:
        return rng.choice([None, "12", [[1, "2"]], [[1], [2, 3]], [1, 2, 3], iter([1.0, 2.0]), {"a": 1}, 5])
    if kind == 8:
        return np.broadcast_to(base[:1], (3, 2)) if n else base
    ro = base.copy()
    ro.setflags(write=False)
    return ro


def gen_labelspace(rng):
    from norvex_trakel.labelspace import LabelSpace

    names = rng.choice([["road", "rail"], ("a",), [], ["a", "a"], ["", "b"], ["a", 1], "ab", None, ["\ud800"],
                        ["x" * 10000], [f"c{i}" for i in range(300)], {"a": 1}, iter(["a"])])
    kw = {"p_max": odd(rng)} if rng.random() < 0.5 else {}

    def call():
        ls = LabelSpace(names, **kw)
        attempt(repr, ls)
        for cid in (odd(rng), 1, ls.num_classes, ls.num_classes + 1):
            attempt(ls.spec, cid)
    return Case(f"LabelSpace({names!r:.200}, {kw!r})", call)


def test_labelspace(fuzz):
    pytest.importorskip("norvex_trakel.labelspace")
    check(fuzz, "gen_labelspace", 200)


def gen_geometry(rng):
    from norvex_trakel import geometry as G

    x = points_value(rng)
    return Case(f"as_points / dedupe of {x!r:.300}",
                lambda: (attempt(G.as_points, x), attempt(G.dedupe, x)))


def test_geometry(fuzz):
    pytest.importorskip("norvex_trakel.geometry")
    check(fuzz, "gen_geometry", 200)


def gen_tiling(rng):
    from norvex_trakel.data.tiling import chip_to_parent

    args = [points_value(rng)] + [odd(rng) if rng.random() < 0.3 else rng.uniform(-1e3, 1e3) for _ in range(3)]
    return Case(f"chip_to_parent{tuple(args)!r:.300}", lambda: chip_to_parent(*args))


def test_tiling(fuzz):
    pytest.importorskip("norvex_trakel.data.tiling")
    check(fuzz, "gen_tiling", 200)


CRS_TEXTS = ["EPSG:32633", "EPSG:4326", "EPSG:3857", "epsg:4326", "EPSG:-1", "EPSG:0", "EPSG:99999999999999999999",
             "EPSG:", "EPSG", "", " ", "\x00", "EPSG:4326\x00junk", "\ud800", "\u00e9", "x" * 100000,
             "+proj=utm +zone=33 +datum=WGS84", "+proj=longlat", "+proj=pipeline +step +proj=unitconvert",
             "+proj=ortho +lat_0=1e308", "+proj=merc +k=0", "+init=epsg:4326", "urn:ogc:def:crs:EPSG::4326",
             'GEOGCS["x"', 'PROJCS["x",GEOGCS["y"]]', "{", '{"type": "GeographicCRS"}', "ESRI:102100",
             "IAU_2015:30100", "+proj=geos +h=-1", "+proj=tmerc +lat_0=91"]


def crs_text(rng):
    return rng.choice(CRS_TEXTS) if rng.random() < 0.9 else odd(rng)


def transform_value(rng):
    r = rng.random()
    if r < 0.6:
        return [rng.choice([0.0, 500000.0, 1e308, -1e308, 1e-308, 0.5]) for _ in range(6)]
    if r < 0.8:
        return [odd(rng) if rng.random() < 0.3 else 1.0 for _ in range(rng.choice([5, 6, 6, 7]))]
    return odd(rng)


def gen_geo(rng):
    from norvex_trakel.data import geo

    kind = rng.randrange(3)
    if kind == 0:
        d = {"crs": crs_text(rng), "transform": transform_value(rng)}
        if rng.random() < 0.15:
            d = rng.choice([{}, {"crs": "EPSG:4326"}, {"transform": [0] * 6}, None, [], "x"])
        pts = points_value(rng)

        def call():
            g = geo.GeoRef.from_json(d)
            attempt(g.pixel_to_world, pts)
            attempt(repr, g)
        return Case(f"GeoRef.from_json({d!r:.300}).pixel_to_world({pts!r:.200})", call)
    if kind == 1:
        a, b = crs_text(rng), crs_text(rng)
        return Case(f"crs_equal({a!r:.200}, {b!r:.200})", lambda: geo.crs_equal(a, b))
    src, dst = crs_text(rng), crs_text(rng) if rng.random() < 0.5 else "EPSG:4326"
    pts = [points_value(rng) for _ in range(rng.choice([1, 2]))]

    def call():
        fn = geo.reproject_fn(src, dst)
        for p in pts:
            attempt(fn, p)
        attempt(repr, fn)
    return Case(f"reproject_fn({src!r:.200}, {dst!r:.200}) on {pts!r:.300}", call)


def test_geo(fuzz):
    pytest.importorskip("norvex_trakel.data.geo")
    check(fuzz, "gen_geo", 250)


class Record:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def gen_chamfer_records(rng):
    from norvex_trakel.evaluation import chamfer_ap as C

    fields = {"points": points_value(rng), "category_id": odd(rng) if rng.random() < 0.3 else 1}
    for name in ("score", "iscrowd", "image_id"):
        if rng.random() < 0.6:
            fields[name] = odd(rng) if rng.random() < 0.5 else rng.choice([0.5, False, 3])
    if rng.random() < 0.2:
        del fields[rng.choice(sorted(fields))]
    x = rng.choice([fields, Record(**fields), fields, None, 5, "x", [fields]])
    return Case(f"as_gt / as_pred of {x!r:.300}", lambda: (attempt(C.as_gt, x), attempt(C.as_pred, x)))


def test_chamfer_records(fuzz):
    pytest.importorskip("norvex_trakel.evaluation.chamfer_ap")
    check(fuzz, "gen_chamfer_records", 200)


def gen_runprofile(rng):
    from norvex_trakel.utils import runprofile as R

    wd = workdir()
    root = rng.choice([None, wd, os.path.join(wd, "missing"), os.path.join(wd, "plain.txt"), "", "-c", "--help",
                       "--exec-path=/bin", "a\x00b", b"/tmp", 5, ["/tmp"], "x" * 5000, "/"])

    def call():
        with open(os.path.join(wd, "plain.txt"), "w"):
            pass
        attempt(R.git_sha, root)
        if rng.random() < 0.1:
            attempt(R.collect_env)
    return Case(f"git_sha({root!r:.200})", call)


def test_runprofile(fuzz):
    pytest.importorskip("norvex_trakel.utils.runprofile")
    check(fuzz, "gen_runprofile", 60)

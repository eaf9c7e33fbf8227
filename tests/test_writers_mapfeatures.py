import json
import math
import types
from pathlib import Path

import numpy as np
import pytest
from pyproj import Transformer

from norvex_trakel.data.geo import GeoRef
from norvex_trakel.data.trakel_json import TrakelAnnotation, TrakelDoc, TrakelImage
from norvex_trakel.infer.writers import mapfeatures
from norvex_trakel.infer.writers.mapfeatures import WGS84, write_mapfeatures
from norvex_trakel.labelspace import LabelSpace

from helpers import DictSub, StrSub

UTM33 = "EPSG:32633"
UTM34 = "EPSG:32634"
CATEGORIES = [{"id": 1, "name": "road", "n_points": 2}, {"id": 2, "name": "rail", "n_points": 2}]


def geo(crs=UTM33, a=500000.0, d=4500000.0, px=0.5):
    # X = a + px*x, Y = d - px*y
    return {"crs": crs, "transform": [a, px, 0.0, d, 0.0, -px]}


def image(iid, name="t.png", geo_ref="default", parent=None):
    return TrakelImage(iid, name, 100, 100, parent=parent, geo=geo() if geo_ref == "default" else geo_ref)


def ann(aid, image_id, points, cid=1, score=None):
    return TrakelAnnotation(aid, image_id, cid, points, score=score)


def document(images, annotations):
    return TrakelDoc(list(CATEGORIES), list(images), list(annotations))


def features(path):
    return json.loads(Path(path).read_text())["features"]


def test_module_names():
    assert WGS84 == "EPSG:4326"
    assert mapfeatures.__all__ == ["write_mapfeatures"]


@pytest.fixture
def small_doc():
    images = [
        image(1, "tile_\u00e9.png"),
        image(2, "chip.png", geo(a=500010.0), parent={"image": "scene.tif", "x0": 4, "y0": 0}),
    ]
    annotations = [
        ann(10, 1, [[0, 0], [2, 4]], cid=1, score=0.123456),
        ann(11, 2, [[1, 1]], cid=2),
        ann(12, 1, np.zeros((0, 2)), cid=7, score=1),
    ]
    return document(images, annotations)


PROPERTIES = [
    '{"class": "road", "category_id": 1, "score": 0.12346, "image_id": 1, "n_vertices": 2, "image": "tile_\\u00e9.png"}',
    '{"class": "rail", "category_id": 2, "image_id": 2, "n_vertices": 1, "image": "chip.png", '
    '"parent_image": "scene.tif"}',
    '{"class": "7", "category_id": 7, "score": 1.0, "image_id": 1, "n_vertices": 0, "image": "tile_\\u00e9.png"}',
]


def test_native_crs_text(small_doc, tmp_path):
    out = write_mapfeatures(small_doc, str(tmp_path / "lines.json"), to_wgs84=False)
    assert out == tmp_path / "lines.json" and isinstance(out, Path)
    coordinates = ["[[500000.0, 4500000.0], [500001.0, 4499998.0]]", "[[500010.5, 4499999.5]]", "[]"]
    feats = ", ".join(
        '{"type": "Feature", "geometry": {"type": "LineString", "coordinates": %s}, "properties": %s}' % (c, p)
        for c, p in zip(coordinates, PROPERTIES))
    assert out.read_text() == ('{"type": "FeatureCollection", "features": [%s], '
                               '"crs": {"type": "name", "properties": {"name": "EPSG:32633"}}}' % feats)
    assert not (tmp_path / "lines.json.tmp").exists()


def test_reprojected_text(small_doc, tmp_path):
    out = write_mapfeatures(small_doc, tmp_path / "lines.json")
    text = out.read_text()
    collection = json.loads(text)
    assert text == json.dumps(collection) and list(collection) == ["type", "features"]
    to_lonlat = Transformer.from_crs(UTM33, "EPSG:4326", always_xy=True)
    world = [[(500000.0, 4500000.0), (500001.0, 4499998.0)], [(500010.5, 4499999.5)], []]
    for feature, props, points in zip(collection["features"], PROPERTIES, world):
        assert list(feature) == ["type", "geometry", "properties"]
        assert feature["geometry"]["type"] == "LineString"
        got = feature["geometry"]["coordinates"]
        assert len(got) == len(points)
        for (lon, lat), (x, y) in zip(got, points):
            want = to_lonlat.transform(x, y)
            assert lon == pytest.approx(want[0], abs=1e-9) and lat == pytest.approx(want[1], abs=1e-9)
        assert json.dumps(feature["properties"]) == props


@pytest.mark.parametrize("to_wgs84", [True, False])
def test_empty_documents(tmp_path, to_wgs84):
    out = write_mapfeatures(document([], []), tmp_path / "e.json", to_wgs84=to_wgs84)
    assert out.read_text() == '{"type": "FeatureCollection", "features": []}'
    out = write_mapfeatures(document([image(1), image(2)], []), tmp_path / "i.json", to_wgs84=to_wgs84)
    crs = ', "crs": {"type": "name", "properties": {"name": "EPSG:32633"}}' if not to_wgs84 else ""
    assert out.read_text() == '{"type": "FeatureCollection", "features": []%s}' % crs


class LaxGeoRef:
    """GeoRef that also accepts a geo without a CRS, so the writer's own CRS check is reached."""

    @staticmethod
    def from_json(d):
        if d.get("crs"):
            return GeoRef.from_json(d)
        return types.SimpleNamespace(crs=d.get("crs"))


NO_CRS = {"crs": "", "transform": [0, 1, 0, 0, 0, 1]}


@pytest.mark.parametrize("images, annotations, to_wgs84, message", [
    ([image(1, geo_ref=NO_CRS), image(7, "tile_3.png", geo_ref=None)], [ann(1, 99, [[0, 0]])], True,
     "image 7 ('tile_3.png') has no 'geo' - cannot write MapFeatures"),
    ([image(1), image(7, "tile_3.png", geo_ref={})], [], False,
     "image 7 ('tile_3.png') has no 'geo' - cannot write MapFeatures"),
    ([image(1), image(3, "it's.png", geo_ref=NO_CRS), image(4, geo_ref=geo(UTM34))], [ann(1, 99, [[0, 0]])], False,
     "image 3 (\"it's.png\") has a 'geo' without a CRS"),
    ([image(1), image(2), image(3, geo_ref=geo(UTM34))], [ann(1, 99, [[0, 0]])], False,
     "images use different CRSs ('EPSG:32633' vs 'EPSG:32634'); use to_wgs84=True"),
    ([image(1), image(2, geo_ref=geo(UTM34))], [ann(4, 1, [[0, 0]]), ann(5, 99, [[0, 0]])], True,
     "annotation 5: unknown image_id 99"),
], ids=["no-geo", "empty-geo", "no-crs", "different-crs", "unknown-image"])
def test_checks_in_order_and_nothing_written(tmp_path, monkeypatch, images, annotations, to_wgs84, message):
    monkeypatch.setattr(mapfeatures, "GeoRef", LaxGeoRef)
    with pytest.raises(ValueError) as err:
        write_mapfeatures(document(images, annotations), tmp_path / "new" / "lines.json", to_wgs84=to_wgs84)
    assert str(err.value) == message
    assert list(tmp_path.iterdir()) == []


def test_non_string_crs(tmp_path, monkeypatch):
    monkeypatch.setattr(mapfeatures, "GeoRef", types.SimpleNamespace(
        from_json=lambda d: types.SimpleNamespace(crs=32633, pixel_to_world=lambda p: p)))
    d = document([image(1)], [ann(1, 1, [[0, 0]])])
    for to_wgs84 in (False, True):
        with pytest.raises(TypeError):
            write_mapfeatures(d, tmp_path / "x.json", to_wgs84=to_wgs84)
    assert list(tmp_path.iterdir()) == []


class Recorder:
    def __init__(self, fn):
        self.fn, self.calls = fn, []

    def __call__(self, *args):
        self.calls.append(args)
        return self.fn(*args)


def test_shared_crs_compared_with_crs_equal(tmp_path, monkeypatch):
    crs_equal = Recorder(mapfeatures.crs_equal)
    reproject_fn = Recorder(mapfeatures.reproject_fn)
    monkeypatch.setattr(mapfeatures, "crs_equal", crs_equal)
    monkeypatch.setattr(mapfeatures, "reproject_fn", reproject_fn)
    d = document([image(1), image(2, geo_ref=geo("epsg:32633")), image(3)], [ann(1, 2, [[2, 2]])])
    out = write_mapfeatures(d, tmp_path / "x.json", to_wgs84=False)
    collection = json.loads(out.read_text())
    assert collection["crs"]["properties"]["name"] == UTM33
    assert collection["features"][0]["geometry"]["coordinates"] == [[500001.0, 4499999.0]]
    assert crs_equal.calls == [(UTM33, "epsg:32633"), (UTM33, UTM33)] and reproject_fn.calls == []

    crs_equal.calls.clear()
    d = document([image(1), image(2, geo_ref=geo(UTM34)), image(3)], [])
    with pytest.raises(ValueError):
        write_mapfeatures(d, tmp_path / "y.json", to_wgs84=False)
    assert crs_equal.calls == [(UTM33, UTM34)]  # stops at the first difference
    crs_equal.calls.clear()
    write_mapfeatures(d, tmp_path / "y.json", to_wgs84=True)
    assert crs_equal.calls == []


def test_one_transform_per_crs(tmp_path, monkeypatch):
    reproject_fn = Recorder(mapfeatures.reproject_fn)
    monkeypatch.setattr(mapfeatures, "reproject_fn", reproject_fn)
    d = document([image(1, geo_ref=geo(UTM34)), image(2), image(3, geo_ref=geo(UTM34))],
                 [ann(i, i % 3 + 1, [[i, i], [i + 1, i]]) for i in range(9)])
    write_mapfeatures(d, tmp_path / "x.json")
    assert reproject_fn.calls == [(UTM34, WGS84), (UTM33, WGS84)]  # in order of first use
    reproject_fn.calls.clear()
    write_mapfeatures(d, tmp_path / "x.json")
    assert len(reproject_fn.calls) == 2  # nothing outlives a call


@pytest.mark.parametrize("flag", [None, 0, "", False])
def test_false_to_wgs84_keeps_the_native_crs(tmp_path, flag):
    d = document([image(1)], [ann(1, 1, [[0, 0]])])
    collection = json.loads(write_mapfeatures(d, tmp_path / "x.json", None, flag).read_text())
    assert collection["crs"] == {"type": "name", "properties": {"name": UTM33}}
    assert collection["features"][0]["geometry"]["coordinates"] == [[500000.0, 4500000.0]]


def test_argument_errors(tmp_path):
    d = document([image(1)], [])

    class BadFlag:
        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(RuntimeError, match="no truth"):
        write_mapfeatures(d, tmp_path / "x.json", to_wgs84=BadFlag())
    with pytest.raises(TypeError):
        write_mapfeatures(d, tmp_path / "x.json", None, True, False, 1)
    with pytest.raises(TypeError):
        write_mapfeatures(d, tmp_path / "x.json", crs=UTM33)
    with pytest.raises(TypeError):
        write_mapfeatures(d, 3.5)
    assert list(tmp_path.iterdir()) == []


SCENE = {"image": "scene.tif", "x0": 100.0, "y0": 50.0}
ORIGIN = {"image": "scene.tif", "x0": 0.0, "y0": 0.0, "scale": 1.0}
FIRST = [[0, 0], [10, 5]]  # in SCENE: parent frame [[100, 50], [110, 55]]


@pytest.mark.parametrize("parent_a, parent_b, points_b, cid_b, duplicate", [
    (SCENE, ORIGIN, [[100.0004, 50], [110, 54.9996]], 1, True),      # equal after rounding to 3 decimals
    (SCENE, ORIGIN, [[100.0005, 50], [110, 55]], 1, True),           # NumPy rounds 100000.5 to even
    (SCENE, ORIGIN, [[100.0006, 50], [110, 55]], 1, False),
    (SCENE, {"image": "scene.tif", "x0": 90, "y0": 45, "scale": 2.0}, [[5, 2.5], [10, 5]], 1, True),
    (SCENE, ORIGIN, [[110, 55], [100, 50]], 1, False),               # reversed
    (SCENE, ORIGIN, [[100, 50], [110, 55]], 2, False),               # another class
    (SCENE, ORIGIN, [[100, 50], [110, 55], [110, 55]], 1, False),    # another vertex count
    (SCENE, dict(ORIGIN, image="other.tif"), [[100, 50], [110, 55]], 1, False),
    ({"x0": 100.0, "y0": 50.0}, {"image": None}, [[100, 50], [110, 55]], 1, True),  # both "None"
    (None, None, FIRST, 1, False),                                     # whole images
    ({}, {}, FIRST, 1, False),
])
def test_dissolve_chips(tmp_path, parent_a, parent_b, points_b, cid_b, duplicate):
    d = document([image(1, parent=parent_a), image(2, parent=parent_b)],
                 [ann(1, 1, FIRST, score=0.1), ann(2, 2, points_b, cid=cid_b, score=0.2)])
    kept = features(write_mapfeatures(d, tmp_path / "d.json", to_wgs84=False, dissolve_chips=True))
    assert [f["properties"]["score"] for f in kept] == ([0.1] if duplicate else [0.1, 0.2])
    assert len(features(write_mapfeatures(d, tmp_path / "k.json", to_wgs84=False))) == 2


def test_dissolve_chips_nan_and_cost(tmp_path, monkeypatch):
    calls = []

    class CountingGeoRef:
        @staticmethod
        def from_json(d):
            g = GeoRef.from_json(d)
            return types.SimpleNamespace(crs=g.crs, pixel_to_world=lambda p: calls.append(len(p)) or
                                         g.pixel_to_world(p))

    own_parent_frame_points = mapfeatures._parent_frame_points
    monkeypatch.setattr(mapfeatures, "GeoRef", CountingGeoRef)
    monkeypatch.setattr(mapfeatures, "_parent_frame_points",
                        lambda a, im: [[math.nan, 0], [10, 5]] if a.id > 3 else own_parent_frame_points(a, im))
    d = document([image(1, parent=SCENE), image(2, parent=SCENE)],
                 [ann(1, 1, FIRST), ann(2, 2, FIRST), ann(3, 1, FIRST + [[1, 1]]),
                  ann(4, 1, FIRST), ann(5, 2, FIRST)])
    kept = features(write_mapfeatures(d, tmp_path / "d.json", to_wgs84=False, dissolve_chips=True))
    assert [f["properties"]["n_vertices"] for f in kept] == [2, 3, 2, 2]  # a NaN key equals no other
    assert calls == [2, 3, 2, 2]  # a skipped duplicate is never converted


@pytest.mark.parametrize("points, score, what", [
    ([[0, 0], [math.nan, 5]], None, "coordinate"),
    ([[0, 0], [math.inf, 5]], 0.5, "coordinate"),
    (FIRST, math.nan, "score"),
    (FIRST, -math.inf, "score"),
])
def test_non_finite_values_are_refused_before_anything_is_written(tmp_path, points, score, what):
    d = document([image(1), image(7)], [ann(1, 1, FIRST), ann(3, 7, points, score=score)])
    out = tmp_path / "sub" / "out.json"
    with pytest.raises(ValueError, match=rf"^annotation 3 \(image 7\): non-finite {what} "):
        write_mapfeatures(d, out)
    assert not (tmp_path / "sub").exists()


@pytest.mark.parametrize("score, written", [
    (0.123456, 0.12346), (0.0, 0.0), (1, 1.0), (0.999995, 0.99999), (1.000005, 1.00001),
    (1e-05, 1e-05), (2.5e-06, 0.0), (np.float32(0.5), 0.5), ("0.25", 0.25),
])
def test_score_rounding(tmp_path, score, written):
    d = document([image(1)], [ann(1, 1, [[0, 0]], score=score)])
    text = write_mapfeatures(d, tmp_path / "s.json").read_text()
    assert '"score": %r,' % written in text


def test_properties(tmp_path):
    d = document(
        [image(1, "a.png"), image(2, "b.png", parent={"image": 5}), image(3, "c.png", parent={"image": None}),
         image(4, "d.png", parent={})],
        [ann(1, 1, [[0, 0]], cid=2.9), ann(2, 2, [[0, 0]]), ann(3, 3, [[0, 0]]), ann(4, 4, [[0, 0]], score=None)])
    props = [f["properties"] for f in features(write_mapfeatures(d, tmp_path / "p.json", dissolve_chips=True))]
    assert props == [
        {"class": "rail", "category_id": 2, "image_id": 1, "n_vertices": 1, "image": "a.png"},
        {"class": "road", "category_id": 1, "image_id": 2, "n_vertices": 1, "image": "b.png", "parent_image": "5"},
        {"class": "road", "category_id": 1, "image_id": 3, "n_vertices": 1, "image": "c.png"},
        {"class": "road", "category_id": 1, "image_id": 4, "n_vertices": 1, "image": "d.png"},
    ]


def test_labelspace_names(tmp_path):
    d = document([image(1)], [ann(1, 1, [[0, 0]], cid=2), ann(2, 1, [[0, 0]], cid=9)])
    space = LabelSpace(["Road", "Rail"])
    props = [f["properties"] for f in features(write_mapfeatures(d, tmp_path / "l.json", space))]
    assert [p["class"] for p in props] == ["Rail", "9"]


def test_duplicate_image_ids_use_the_last(tmp_path):
    d = document([image(1, "old.png", geo(a=0.0)), image(1, "new.png", geo(a=1000.0))], [ann(1, 1, [[2, 0]])])
    [f] = features(write_mapfeatures(d, tmp_path / "x.json", to_wgs84=False))
    assert f["properties"]["image"] == "new.png" and f["geometry"]["coordinates"] == [[1001.0, 4500000.0]]


@pytest.mark.parametrize("name, temp", [("lines.json", "lines.json.tmp"), ("lines", "lines.tmp")])
def test_atomic_replacement(tmp_path, name, temp):
    target = tmp_path / "deep" / "er" / name
    target.parent.mkdir(parents=True)
    target.write_text("old")
    (tmp_path / "deep" / "er" / temp).write_text("stale " * 10000)
    d = document([image(1)], [ann(1, 1, [[0, 0]])])
    write_mapfeatures(d, target)
    assert len(features(target)) == 1 and not (target.parent / temp).exists()

    d.images[0].file_name = object()  # the JSON writer cannot render it
    with pytest.raises(TypeError):
        write_mapfeatures(d, target)
    assert len(features(target)) == 1  # untouched
    assert (target.parent / temp).exists()


def test_missing_parent_directories_are_created(tmp_path):
    out = write_mapfeatures(document([], []), tmp_path / "a" / "b" / "c.json")
    assert out.read_text() == '{"type": "FeatureCollection", "features": []}'


def test_builders_are_looked_up_at_each_use(tmp_path, monkeypatch):
    d = document([image(1, parent=SCENE), image(2, parent=ORIGIN)],
                 [ann(1, 1, [[0, 0], [1, 1]], cid=2.5), ann(2, 2, [[5, 5]], cid=1), ann(3, 2, [[7, 7]], cid=1)])
    monkeypatch.setattr(mapfeatures, "_class_name", lambda doc, ls, cid: "c%r" % (cid,))
    monkeypatch.setattr(mapfeatures, "_parent_frame_points", lambda a, im: np.zeros((1, 2)))
    monkeypatch.setattr(mapfeatures, "_feature", lambda coords, props: {"n": len(coords), "class": props["class"]})
    out = write_mapfeatures(d, tmp_path / "x.json", dissolve_chips=True)
    assert out.read_text() == ('{"type": "FeatureCollection", "features": '
                               '[{"n": 2, "class": "c2.5"}, {"n": 1, "class": "c1"}]}')
    monkeypatch.delattr(mapfeatures, "_feature")
    with pytest.raises(NameError, match="_feature"):
        write_mapfeatures(d, tmp_path / "y.json")
    assert not (tmp_path / "y.json").exists()


# ---- the builders on their own ---------------------------------------------

class CategoryDoc:
    def __init__(self, result=None):
        self.calls, self.result = [], result

    def category_name(self, cid):
        self.calls.append(cid)
        if self.result is not None:
            return self.result
        return {1: "road", 3: "rail"}.get(cid, str(cid))


class Space:
    def __init__(self, name=None, error=None):
        self.name, self.error = name, error

    def spec(self, cid):
        if self.error is not None:
            raise self.error
        return types.SimpleNamespace(name=self.name)


@pytest.mark.parametrize("space, cid, expected, doc_calls", [
    (None, 3, "rail", [3]),
    (None, 3.9, "rail", [3]),
    (None, True, "road", [1]),
    (None, np.int64(3), "rail", [3]),
    (None, 7, "7", [7]),
    (Space("Road!"), 1, "Road!", []),
    (Space(None), 1, None, []),
    (Space(error=KeyError(1)), 1, "road", [1]),
    (Space(error=LookupError()), 1, "road", [1]),
    (Space(error=ValueError()), 1, "road", [1]),
    (types.SimpleNamespace(), 1, "road", [1]),      # no spec at all
    (Space(5), 1, "road", [1]),
    (Space(np.str_("x")), 1, "road", [1]),
    (Space(StrSub("x")), 1, "road", [1]),
])
def test_class_name(space, cid, expected, doc_calls):
    d = CategoryDoc()
    assert mapfeatures._class_name(d, space, cid) == expected
    assert d.calls == doc_calls and all(type(c) is int for c in d.calls)


def test_class_name_failures():
    d = CategoryDoc()
    for space in (None, Space("x")):
        with pytest.raises(TypeError):
            mapfeatures._class_name(d, space, "3")
    assert d.calls == []
    with pytest.raises(KeyboardInterrupt):
        mapfeatures._class_name(d, Space(error=KeyboardInterrupt()), 1)
    for result in (5, StrSub("x")):
        with pytest.raises(TypeError):
            mapfeatures._class_name(CategoryDoc(result), None, 1)
    with pytest.raises(AttributeError):
        mapfeatures._class_name(object(), None, 1)
    assert mapfeatures._class_name(doc=d, labelspace=LabelSpace(["a", "b"]), cid=2) == "b"


@pytest.mark.parametrize("parent, args", [
    (None, (0.0, 0.0, 1.0)),
    ({}, (0.0, 0.0, 1.0)),
    ({"x0": "10"}, (10.0, 0.0, 1.0)),
    ({"image": "p", "x0": 1, "y0": np.float32(2.5), "scale": 3}, (1.0, 2.5, 3.0)),
])
def test_parent_frame_points_arguments(monkeypatch, parent, args):
    chip_to_parent = Recorder(lambda *a: "result")
    monkeypatch.setattr(mapfeatures, "chip_to_parent", chip_to_parent)
    a = types.SimpleNamespace(points=np.zeros((1, 2)))
    assert mapfeatures._parent_frame_points(a, types.SimpleNamespace(parent=parent)) == "result"
    [(points, *rest)] = chip_to_parent.calls
    assert points is a.points and tuple(rest) == args and all(type(v) is float for v in rest)


def test_parent_frame_points_values_and_failures():
    a = types.SimpleNamespace(points=np.array([[1.0, 2.0], [3.0, 4.0]]))
    got = mapfeatures._parent_frame_points(a, types.SimpleNamespace(parent={"x0": 5, "y0": 7, "scale": 2}))
    np.testing.assert_array_equal(got, [[7.0, 11.0], [11.0, 15.0]])
    with pytest.raises(TypeError):
        mapfeatures._parent_frame_points(a, types.SimpleNamespace(parent={"scale": None}))
    with pytest.raises(AttributeError):
        mapfeatures._parent_frame_points(a, types.SimpleNamespace(parent=[1]))  # truthy, no get
    with pytest.raises(AttributeError):
        mapfeatures._parent_frame_points(a, object())


@pytest.mark.parametrize("coords, positions", [
    (np.array([[0.1 + 0.2, 1.0], [2.5, -3.0]]), [[0.30000000000000004, 1.0], [2.5, -3.0]]),
    (np.zeros((0, 2)), []),
    (np.array([[1.0, 2.0]]), [[1.0, 2.0]]),
    (np.arange(6.0).reshape(2, 3).T, [[0.0, 3.0], [1.0, 4.0], [2.0, 5.0]]),  # strided rows
    (np.array([[1.5, 2.5]], dtype=np.float32), [[1.5, 2.5]]),
    ([(1, 2), [3, 4.5]], [[1.0, 2.0], [3.0, 4.5]]),
    ([("1.5", "2")], [[1.5, 2.0]]),
    (((x, x) for x in range(2)), [[0.0, 0.0], [1.0, 1.0]]),
    ([iter([7, 8])], [[7.0, 8.0]]),
])
def test_feature(coords, positions):
    props = {"k": 1}
    f = mapfeatures._feature(coords, props)
    assert list(f) == ["type", "geometry", "properties"] and f["type"] == "Feature"
    assert list(f["geometry"]) == ["type", "coordinates"] and f["geometry"]["type"] == "LineString"
    got = f["geometry"]["coordinates"]
    assert got == positions and all(type(v) is float for row in got for v in row)
    assert all(type(row) is list for row in got)
    assert f["properties"] is props
    props["more"] = 2
    assert f["properties"]["more"] == 2


@pytest.mark.parametrize("coords, props, error", [
    (np.zeros((2, 3)), {}, ValueError),
    ([(1,)], {}, ValueError),
    ([(1, 2, 3)], {}, ValueError),
    ([iter([1, 2, 3])], {}, ValueError),
    ([("a", 1)], {}, ValueError),
    ([(None, 1)], {}, TypeError),
    ([1.0], {}, TypeError),
    (np.zeros(3), {}, TypeError),
    (5, {}, TypeError),
    (np.zeros((1, 2)), DictSub(), TypeError),
    (np.zeros((1, 2)), None, TypeError),
])
def test_feature_failures(coords, props, error):
    with pytest.raises(error):
        mapfeatures._feature(coords, props)

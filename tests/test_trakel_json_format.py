import collections
import json
import math
import os
import random
import time

import numpy as np
import pytest

from norvex_trakel.data import trakel_json as tj
from norvex_trakel.data.trakel_json import TrakelAnnotation, TrakelDoc, TrakelImage

CATEGORIES = [{"id": 1, "name": "road", "n_points": 20}, {"id": 2, "name": "rail"}]


def write_json(tmp_path, value, name="in.json"):
    path = tmp_path / name
    path.write_text(json.dumps(value), encoding="utf-8")
    return path


def sample_doc():
    doc = TrakelDoc.new(CATEGORIES, source="unit", labelspace="roads-v1", run="r1")
    doc.add_image(TrakelImage(1, "a/ümlaut.png", 640, 480, source="cam", group="g",
                              parent={"image": "big.tif", "x0": 10.0, "y0": 20.0, "scale": 2.0},
                              geo={"crs": "EPSG:32633", "transform": [500000.0, 0.5, 0.0, 4e6, 0.0, -0.5]},
                              extra={"tag": "x"}))
    doc.add_image(TrakelImage(2, "b.png", 100, 100))
    doc.add_annotation(TrakelAnnotation(1, 1, 1, [[1.0625, 2.0], [3.5, 4.25], [600.0001, 470.0]],
                                        iscrowd=True, occluded=1, attributes={"lanes": 2},
                                        parent_annotation_id=0, cut_ends=(0, 1), score=0.1234567))
    doc.add_annotation(TrakelAnnotation(2, 2, 2, [[0, 0], [1, 1]], attributes={}, score=0.0))
    doc.add_annotation(TrakelAnnotation(3, 2, 2, np.zeros((0, 2))))
    return doc


# ---- new ------------------------------------------------------------------------

def test_new_builds_info_and_normalises_categories():
    doc = TrakelDoc.new([{"id": "3", "name": 7, "colour": "red"}, {"id": 4.9, "name": "rail", "n_points": "5"}],
                        source="conv", labelspace="ls", zeta=1, alpha=2)
    assert list(doc.info.items()) == [
        ("format", "trakel-json"), ("version", "1.0"), ("source", "conv"), ("labelspace", "ls"),
        ("generator", "norvex_trakel 0.1.0"), ("zeta", 1), ("alpha", 2)]
    assert doc.categories == [{"id": 3, "name": "7", "n_points": 2}, {"id": 4, "name": "rail", "n_points": 5}]
    assert [list(c) for c in doc.categories] == [["id", "name", "n_points"]] * 2
    assert doc.images == [] and doc.annotations == []


def test_new_keywords_replace_members_in_place():
    doc = TrakelDoc.new([], format="other", version=2, generator="me")
    assert list(doc.info.items()) == [("format", "other"), ("version", 2), ("source", ""), ("labelspace", ""),
                                      ("generator", "me")]


def test_new_reads_module_values_at_call_time(monkeypatch):
    monkeypatch.setattr(tj, "__version__", 3.5)
    assert TrakelDoc.new([]).info["generator"] == "norvex_trakel 3.5"


@pytest.mark.parametrize("args, kwargs, error", [
    (((),), {}, TypeError),
    ((None,), {}, TypeError),
    ((collections.UserList(),), {}, TypeError),
    (([],), {"source": None}, TypeError),
    (([], "", b"ls"), {}, TypeError),
    (([{"id": 1, "name": "a"}, None],), {}, TypeError),
    (([collections.OrderedDict(id=1, name="a")],), {}, TypeError),
    (([{"name": "a"}],), {}, KeyError),
    (([{"id": 1}],), {}, KeyError),
    (([{"id": "one", "name": "a"}],), {}, ValueError),
    (([{"id": 1, "name": "a", "n_points": None}],), {}, TypeError),
])
def test_new_argument_errors(args, kwargs, error):
    with pytest.raises(error):
        TrakelDoc.new(*args, **kwargs)


def test_new_and_load_return_the_class_they_are_called_on(tmp_path):
    class MyDoc(TrakelDoc):
        pass

    doc = MyDoc.new(CATEGORIES)
    assert type(doc) is MyDoc
    doc.save(tmp_path / "d.json")
    loaded = MyDoc.load(tmp_path / "d.json")
    assert type(loaded) is MyDoc and loaded.categories == doc.categories


# ---- to_dict --------------------------------------------------------------------

def test_record_dictionaries():
    doc = sample_doc()
    im, bare = (r.to_dict() for r in doc.images)
    assert list(im) == ["id", "file_name", "width", "height", "source", "group", "parent", "geo", "tag"]
    assert im["geo"] is doc.images[0].geo and im["parent"] is doc.images[0].parent
    assert bare == {"id": 2, "file_name": "b.png", "width": 100, "height": 100}
    a = doc.annotations[0].to_dict()
    assert list(a.items()) == [
        ("id", 1), ("image_id", 1), ("category_id", 1), ("iscrowd", 1),
        ("points", [[1.062, 2.0], [3.5, 4.25], [600.0, 470.0]]), ("occluded", True),
        ("attributes", {"lanes": 2}), ("parent_annotation_id", 0), ("cut_ends", [False, True]),
        ("score", 0.12346)]
    assert doc.annotations[1].to_dict() == {"id": 2, "image_id": 2, "category_id": 2, "iscrowd": 0,
                                            "points": [[0.0, 0.0], [1.0, 1.0]], "score": 0.0}
    assert doc.annotations[2].to_dict()["points"] == []


def test_image_extra_is_merged_last():
    im = TrakelImage(1, "a", 2, 3, group="g", extra={"zz": 1, "id": 99, "width": None})
    assert list(im.to_dict().items()) == [("id", 99), ("file_name", "a"), ("width", None), ("height", 3),
                                          ("group", "g"), ("zz", 1)]


@pytest.mark.parametrize("ndigits, x, expected", [
    (3, 1.0625, 1.062),
    (2, 2.675, 2.67),
    (2, 0.125, 0.12),
    (2, 0.375, 0.38),
    (0, 2.5, 2.0),
    (0, 3.7, 4.0),
    (-1, 15.0, 20.0),
    (-1, 25.0, 20.0),
    (-2, 1250.0, 1200.0),
    (2.9, 1.23456, 1.23),
    (True, 0.25, 0.2),
    (400, 0.1, 0.1),
    (-400, 123.0, 0.0),
])
def test_coordinates_are_rounded_like_the_host(ndigits, x, expected):
    points = TrakelAnnotation(1, 1, 1, [[x, -x]]).to_dict(ndigits)["points"]
    assert points == [[expected, -expected]]
    assert points[0][0] == round(x, int(ndigits)) and all(type(v) is float for v in points[0])


def test_rounding_agrees_with_round_on_random_values():
    rng = random.Random(5)
    xs = [rng.uniform(-5000, 5000) for _ in range(3000)]
    xs += [round(rng.uniform(-100, 100), 3) + 0.0005 for _ in range(3000)]
    xs += [rng.choice([-1, 1]) * 10 ** rng.uniform(-30, 30) for _ in range(3000)]
    for ndigits in (3, 0, 2, 5, -1, -3, 17, 25):
        a = TrakelAnnotation(1, 1, 1, np.array(xs).reshape(-1, 2))
        got = [v for row in a.to_dict(ndigits)["points"] for v in row]
        want = [round(x, ndigits) for x in xs]
        assert [v.hex() for v in got] == [v.hex() for v in want]


def test_non_finite_values_pass_rounding():
    a = TrakelAnnotation(1, 1, 1, [[math.nan, math.inf], [-math.inf, 1.0]], score=math.nan)
    d = a.to_dict()
    assert math.isnan(d["points"][0][0]) and d["points"][0][1] == math.inf and math.isnan(d["score"])
    with pytest.raises(OverflowError, match="rounded value too large to represent"):
        TrakelAnnotation(1, 1, 1, [[1.7e308, 0]]).to_dict(-308)


def test_annotation_to_dict_errors():
    a = TrakelAnnotation(1, 1, 1, [[0, 0]])
    with pytest.raises(TypeError):
        a.to_dict("3")
    a.points = np.zeros((2, 3))
    with pytest.raises(ValueError, match="too many values to unpack"):
        a.to_dict()
    a.points = [[1.0]]
    with pytest.raises(ValueError, match="not enough values to unpack"):
        a.to_dict()
    a.points = [[1, "2.5"], (3, np.float32(4.5))]
    assert a.to_dict()["points"] == [[1.0, 2.5], [3.0, 4.5]]
    a.points = [[1, None]]
    with pytest.raises(TypeError):
        a.to_dict()
    a.points, a.iscrowd = [], "x"
    with pytest.raises(ValueError):
        a.to_dict()


def test_doc_to_dict_shares_info_and_categories():
    doc = sample_doc()
    d = doc.to_dict()
    assert list(d) == ["info", "categories", "images", "annotations"]
    assert d["info"] is doc.info and d["categories"] is doc.categories
    assert d["images"] == [im.to_dict() for im in doc.images]
    assert d["annotations"] == [a.to_dict() for a in doc.annotations]


# ---- save ---------------------------------------------------------------------------

@pytest.mark.parametrize("indent", [None, 2, 0, -3, 1, 7])
def test_saved_bytes_are_the_host_writers(tmp_path, indent):
    doc = sample_doc()
    path = tmp_path / "doc.json"
    assert doc.save(path, indent=indent) is None
    data = path.read_bytes()
    assert data.decode("ascii") == json.dumps(doc.to_dict(), indent=indent)
    assert not (tmp_path / "doc.json.tmp").exists()
    assert (b"\n" in data) == (indent is not None) and not data.endswith(b"\n")


def test_save_writes_pure_ascii_with_escapes(tmp_path):
    doc = TrakelDoc.new([{"id": 1, "name": "Straße 🚗"}], source="\"q\"\\\n")
    doc.save(tmp_path / "d.json")
    text = (tmp_path / "d.json").read_text(encoding="ascii")
    assert '"name": "Stra\\u00dfe \\ud83d\\ude97"' in text and '"source": "\\"q\\"\\\\\\n"' in text


def test_save_of_a_new_document(tmp_path):
    TrakelDoc.new([{"id": 1, "name": "road"}]).save(tmp_path / "d.json", indent=2.9)
    text = (tmp_path / "d.json").read_text()
    assert text == json.dumps({
        "info": {"format": "trakel-json", "version": "1.0", "source": "", "labelspace": "",
                 "generator": "norvex_trakel 0.1.0"},
        "categories": [{"id": 1, "name": "road", "n_points": 2}], "images": [], "annotations": []}, indent=2)


def test_non_finite_numbers_are_written_as_tokens(tmp_path):
    doc = TrakelDoc([], annotations=[TrakelAnnotation(1, 1, 1, [[math.nan, math.inf]], score=-math.inf)])
    doc.save(tmp_path / "d.json")
    text = (tmp_path / "d.json").read_text()
    assert '"points": [[NaN, Infinity]], "score": -Infinity}' in text
    back = TrakelDoc.load(tmp_path / "d.json").annotations[0]
    assert math.isnan(back.points[0, 0]) and back.points[0, 1] == math.inf and back.score == -math.inf


def test_save_creates_parents_and_replaces_the_target(tmp_path):
    target = tmp_path / "a" / "b" / "doc"
    TrakelDoc([{"id": 1}]).save(str(target))
    TrakelDoc([{"id": 2}]).save(target)
    assert json.loads(target.read_text())["categories"] == [{"id": 2}]
    assert sorted(os.listdir(target.parent)) == ["doc"]


@pytest.mark.parametrize("name, temp", [("doc.json", "doc.json.tmp"), ("doc", "doc.tmp"), ("a.b.c", "a.b.c.tmp")])
def test_failed_write_leaves_the_temporary_file(tmp_path, name, temp):
    target = tmp_path / name
    target.write_text("old")
    doc = TrakelDoc([], info={"when": object()})
    with pytest.raises(TypeError, match="^Object of type object is not JSON serializable$"):
        doc.save(target)
    assert target.read_text() == "old"
    assert (tmp_path / temp).exists()
    doc.info = {}
    doc.save(target)
    assert json.loads(target.read_text())["info"] == {} and not (tmp_path / temp).exists()


@pytest.mark.parametrize("value, error, message", [
    ({1j: 2}, TypeError, "keys must be str, int, float, bool or None, not complex"),
    ({"v": np.int64(3)}, TypeError, "Object of type int64 is not JSON serializable"),
    ({"v": {1, 2}}, TypeError, "Object of type set is not JSON serializable"),
])
def test_writer_errors_are_the_hosts(tmp_path, value, error, message):
    with pytest.raises(error, match="^" + message + "$"):
        json.dumps(value)
    with pytest.raises(error, match="^" + message + "$"):
        TrakelDoc([], info=value).save(tmp_path / "d.json")


def test_circular_reference_is_the_hosts_error(tmp_path):
    loop = {}
    loop["self"] = [loop]
    with pytest.raises(ValueError, match="Circular reference detected"):
        TrakelDoc([], info=loop).save(tmp_path / "d.json")


def test_record_errors_come_before_writer_errors(tmp_path):
    # The whole dictionary is built before anything is written.
    bad = TrakelAnnotation(1, 1, 1, [[0, 0]])
    bad.points = [[1, 2, 3]]
    doc = TrakelDoc([], info={"x": object()}, annotations=[bad])
    with pytest.raises(ValueError, match="too many values"):
        doc.save(tmp_path / "d.json")
    assert (tmp_path / "d.json.tmp").read_bytes() == b""


def test_save_argument_errors_come_first(tmp_path):
    with pytest.raises(TypeError):
        TrakelDoc([]).save(tmp_path / "new" / "d.json", indent="2")
    assert not (tmp_path / "new").exists()
    with pytest.raises(TypeError):
        TrakelDoc([]).save(5)
    with pytest.raises(ValueError, match="empty name"):
        TrakelDoc([]).save("/")
    (tmp_path / "file").write_text("")
    with pytest.raises(FileExistsError):
        TrakelDoc([]).save(tmp_path / "file" / "d.json")


def test_values_beyond_the_plain_kinds_are_written_by_the_host(tmp_path):
    info = {"np": np.float64(0.1), "od": collections.OrderedDict(b=[1, (2, 3)], a={}), 5: True,
            2.5: None, None: "n", False: [], "tuple": (), "big": 10 ** 30, "sub": type("S", (str,), {})("s")}
    doc = TrakelDoc([], info=info)
    doc.images.append(TrakelImage(1, "a", 2, 3, geo=collections.OrderedDict(crs="EPSG:4326")))
    for indent in (None, 3):
        doc.save(tmp_path / "d.json", indent=indent)
        assert (tmp_path / "d.json").read_text() == json.dumps(doc.to_dict(), indent=indent)


def test_overridden_to_dict_is_used(tmp_path):
    class Tagged(TrakelImage):
        def to_dict(self):
            return {"tagged": self.id}

    class MyDoc(TrakelDoc):
        def to_dict(self):
            return {"mine": True}

    doc = TrakelDoc([], images=[Tagged(4, "a", 1, 1)])
    doc.save(tmp_path / "d.json")
    assert json.loads((tmp_path / "d.json").read_text())["images"] == [{"tagged": 4}]
    MyDoc([]).save(tmp_path / "e.json", indent=1)
    assert (tmp_path / "e.json").read_text() == '{\n "mine": true\n}'


# ---- from_dict and load -----------------------------------------------------------

def test_image_from_dict_conversions():
    im = TrakelImage.from_dict({"zz": 0, "id": "5", "file_name": 12, "width": 640.9, "height": True,
                                "source": None, "geo": {"crs": "x"}, "other": [1]})
    assert (im.id, im.file_name, im.width, im.height) == (5, "12", 640, 1)
    assert im.source is None and im.group is None and im.geo == {"crs": "x"}
    assert list(im.extra.items()) == [("zz", 0), ("other", [1])]


@pytest.mark.parametrize("d, error", [
    (None, TypeError), ([], TypeError), (collections.OrderedDict(id=1), TypeError),
    ({"file_name": "a", "width": 1, "height": 1}, KeyError),
    ({"id": 1, "file_name": "a", "width": "wide", "height": 1}, ValueError),
    ({"id": 1, "file_name": "a", "width": 1, "height": None}, TypeError),
    ({"id": math.inf, "file_name": "a", "width": 1, "height": 1}, OverflowError),
])
def test_image_from_dict_errors(d, error):
    with pytest.raises(error):
        TrakelImage.from_dict(d)


def test_annotation_from_dict_conversions():
    a = TrakelAnnotation.from_dict({"id": 1.7, "image_id": "2", "category_id": True, "points": [1, 2, 3, 4],
                                    "iscrowd": True, "occluded": 1, "score": 1, "extra_member": 5,
                                    "cut_ends": [0, 1, 1], "attributes": {}})
    assert (a.id, a.image_id, a.category_id, a.iscrowd, a.occluded) == (1, 2, 1, 1, True)
    assert a.points.tolist() == [[1.0, 2.0], [3.0, 4.0]] and a.cut_ends == (False, True)
    assert a.score == 1 and type(a.score) is int and a.attributes == {}
    assert a.to_dict()["score"] == 1.0 and "attributes" not in a.to_dict()
    empty = TrakelAnnotation.from_dict({"id": 1, "image_id": 1, "category_id": 1, "points": []})
    assert empty.points.shape == (0, 2) and empty.points.dtype == np.float64 and empty.cut_ends == (False, False)
    mixed = TrakelAnnotation.from_dict({"id": 1, "image_id": 1, "category_id": 1, "points": [[1, 2.5], [2 ** 60, -0.0]]})
    assert mixed.points.tolist() == [[1.0, 2.5], [float(2 ** 60), -0.0]]


@pytest.mark.parametrize("cut_ends, expected", [
    (None, (False, False)), ([], (False, False)), (0, (False, False)), ([0, 1], (False, True)),
    ("ab", (True, True)),
])
def test_annotation_from_dict_cut_ends(cut_ends, expected):
    d = {"id": 1, "image_id": 1, "category_id": 1, "points": [], "cut_ends": cut_ends}
    assert TrakelAnnotation.from_dict(d).cut_ends == expected


@pytest.mark.parametrize("extra, error", [
    ({"cut_ends": [True]}, IndexError),
    ({"cut_ends": True}, TypeError),
    ({"cut_ends": 3}, TypeError),
    ({"cut_ends": {"a": 1}}, KeyError),
    ({"points": [1, 2, 3]}, ValueError),
    ({"points": [[1, 2], [3]]}, ValueError),
    ({"points": [["x", 1]]}, ValueError),
    ({"points": None}, ValueError),
    ({"id": None}, TypeError),
    ({"iscrowd": "yes"}, ValueError),
])
def test_annotation_from_dict_errors(extra, error):
    d = {"id": 1, "image_id": 1, "category_id": 1, "points": [[0, 0]]}
    d.update(extra)
    with pytest.raises(error):
        TrakelAnnotation.from_dict(d)


def test_annotation_from_dict_reads_in_order():
    with pytest.raises(KeyError, match="image_id"):
        TrakelAnnotation.from_dict({"id": 1, "category_id": 1})
    with pytest.raises(KeyError, match="points"):
        TrakelAnnotation.from_dict({"id": 1, "image_id": 1, "category_id": 1})
    with pytest.raises(TypeError):
        TrakelAnnotation.from_dict([("id", 1)])


def test_save_and_load_round_trip(tmp_path):
    doc = sample_doc()
    for indent in (None, 2):
        doc.save(tmp_path / "d.json", indent=indent)
        back = TrakelDoc.load(tmp_path / "d.json")
        assert back.info == doc.info and back.categories == doc.categories
        assert back.images[0].extra == {"tag": "x"} and back.images[1] == doc.images[1]
        a, b, c = back.annotations
        assert a.points.tolist() == [[1.062, 2.0], [3.5, 4.25], [600.0, 470.0]]
        assert (a.iscrowd, a.occluded, a.cut_ends, a.score, a.parent_annotation_id) == (1, True, (False, True),
                                                                                         0.12346, 0)
        assert b.attributes is None and b.score == 0.0 and c.points.shape == (0, 2)
        assert back.to_dict() == doc.to_dict()


def test_load_keeps_foreign_entries_and_drops_unknown_members(tmp_path):
    path = write_json(tmp_path, {
        "info": {"format": "trakel-json", "version": "9", "note": "n"},
        "categories": [{"id": 1, "name": "road", "colour": "red"}],
        "images": [{"note": 1, "id": 1, "file_name": "a", "width": 2, "height": 3, "source": None}],
        "annotations": [{"id": 1, "image_id": 1, "category_id": 1, "points": [[0, 0]], "segmentation": []}],
        "licenses": []})
    doc = TrakelDoc.load(path)
    assert doc.categories == [{"id": 1, "name": "road", "colour": "red"}]
    assert doc.n_points_of(1) == 2
    doc.save(tmp_path / "out.json")
    out = json.loads((tmp_path / "out.json").read_text())
    assert list(out) == ["info", "categories", "images", "annotations"]
    assert out["info"] == {"format": "trakel-json", "version": "9", "note": "n"}
    assert out["categories"] == [{"id": 1, "name": "road", "colour": "red"}]
    assert list(out["images"][0]) == ["id", "file_name", "width", "height", "note"]
    assert out["annotations"] == [{"id": 1, "image_id": 1, "category_id": 1, "iscrowd": 0, "points": [[0.0, 0.0]]}]


@pytest.mark.parametrize("info", [None, {}, [], {"version": 3}, "absent"])
def test_files_without_a_format_tag_load(tmp_path, info):
    value = {"categories": [{"id": 1, "name": "a"}]}
    if info != "absent":
        value["info"] = info
    doc = TrakelDoc.load(write_json(tmp_path, value))
    assert doc.info == ({"version": 3} if info == {"version": 3} else {}) and doc.images == []
    doc.save(tmp_path / "out.json")
    assert json.loads((tmp_path / "out.json").read_text())["info"] == doc.info


@pytest.mark.parametrize("fmt, shown", [
    (None, "None"), (1, "1"), ("coco", "'coco'"), ("it's", '"it\'s"'), (["trakel-json"], "['trakel-json']"),
])
def test_format_tag_test(tmp_path, monkeypatch, fmt, shown):
    # "images": 5 would fail later: the tag is tested first.
    path = write_json(tmp_path, {"info": {"format": fmt}, "images": 5})
    with pytest.raises(ValueError) as err:
        TrakelDoc.load(path)
    assert str(err.value) == f"{path}: not a trakel-json file (format={shown})"
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match=r"^in\.json: not a trakel-json file \(format="):
        TrakelDoc.load("in.json")


def test_new_with_another_format_fails_on_load(tmp_path):
    TrakelDoc.new([], format="x").save(tmp_path / "d.json")
    with pytest.raises(ValueError, match=r"\(format='x'\)$"):
        TrakelDoc.load(tmp_path / "d.json")
    TrakelDoc.new([], version="2.0").save(tmp_path / "e.json")
    assert TrakelDoc.load(tmp_path / "e.json").info["version"] == "2.0"


@pytest.mark.parametrize("content, error", [
    (b"[]", AttributeError),
    (b'"text"', AttributeError),
    (b'{"info": [1]}', AttributeError),
    (b'{"info": "x"}', AttributeError),
    (b'{"images": 5}', TypeError),
    (b'{"images": {"a": 1}}', TypeError),
    (b'{"annotations": "ab"}', TypeError),
    (b'{"categories": 5}', TypeError),
    (b'{"images": [{"id": 1}]}', KeyError),
    (b'\xef\xbb\xbf{}', ValueError),
    (b'{"info": \xff}', ValueError),
    (b'{"info": {}', ValueError),
    (b'{} {}', ValueError),
    (b'', ValueError),
])
def test_malformed_files_raise(tmp_path, content, error):
    path = tmp_path / "bad.json"
    path.write_bytes(content)
    with pytest.raises(error):
        TrakelDoc.load(path)


def test_reader_errors_are_the_readers(tmp_path):
    for content in (b'{"info": {}', b'\xef\xbb\xbf{}', b'{"a": [1, 2,]}\r\n'):
        path = tmp_path / "bad.json"
        path.write_bytes(content)
        with pytest.raises(ValueError) as ours:
            TrakelDoc.load(path)
        with pytest.raises(ValueError) as host:
            with open(path, encoding="utf-8") as f:
                json.load(f)
        assert type(ours.value) is type(host.value) and str(ours.value) == str(host.value)
    with pytest.raises(FileNotFoundError):
        TrakelDoc.load(tmp_path / "missing.json")


def test_reader_semantics(tmp_path):
    path = tmp_path / "d.json"
    path.write_text('  {"categories": {"a": 1, "b": 2}, "images": [], '
                    '"annotations": [{"id": 1, "id": 123456789012345678901234567890, "image_id": 1, '
                    '"category_id": 1, "points": [[NaN, -Infinity]], "score": 1e400}]}\n')
    doc = TrakelDoc.load(path)
    assert doc.categories == ["a", "b"]
    a = doc.annotations[0]
    assert a.id == 123456789012345678901234567890 and math.isnan(a.points[0, 0]) and a.score == math.inf


def test_truncated_and_wrongly_typed_documents_never_crash(tmp_path):
    doc = sample_doc()
    doc.save(tmp_path / "d.json")
    text = (tmp_path / "d.json").read_bytes()
    path = tmp_path / "cut.json"
    for end in range(0, len(text), max(1, len(text) // 60)):
        path.write_bytes(text[:end])
        with pytest.raises(ValueError):
            TrakelDoc.load(path)
    value = json.loads(text)
    rng = random.Random(3)
    junk = [None, 1, -2.5, "s", [], {}, [1, 2], {"k": []}, True]
    for _ in range(300):
        v = json.loads(text)
        section = rng.choice(["images", "annotations"])
        record = rng.choice(v[section])
        record[rng.choice(list(record))] = rng.choice(junk)
        path.write_text(json.dumps(v))
        try:
            TrakelDoc.load(path)
        except (TypeError, ValueError, KeyError, IndexError, AttributeError, OverflowError):
            pass
    assert value["info"]["format"] == "trakel-json"


def random_doc(rng):
    doc = TrakelDoc.new([{"id": i, "name": f"c{i}"} for i in range(1, rng.randint(1, 4) + 1)],
                        source=rng.choice(["", "conv", "ünï"]))
    for i in range(rng.randint(0, 6)):
        doc.add_image(TrakelImage(i, f"img{i}.png", rng.randint(1, 2000), rng.randint(1, 2000),
                                  source=rng.choice([None, "s"]), group=rng.choice([None, "g"]),
                                  parent=rng.choice([None, {"image": "p.tif", "x0": rng.random()}]),
                                  extra=rng.choice([{}, {"k": rng.random(), "ß": [1, None]}])))
    for j in range(rng.randint(0, 12)):
        n = rng.randint(0, 8)
        pts = [[rng.uniform(-10, 2000) * rng.choice([1, 1e-6, 1e6]), rng.uniform(-10, 2000)] for _ in range(n)]
        doc.add_annotation(TrakelAnnotation(
            j, rng.randint(0, 6), rng.randint(1, 4), pts, iscrowd=rng.randint(0, 1), occluded=rng.random() < 0.3,
            attributes=rng.choice([None, {}, {"a": rng.random()}]), parent_annotation_id=rng.choice([None, 0, 3]),
            cut_ends=(rng.random() < 0.3, rng.random() < 0.3), score=rng.choice([None, rng.random(), 1e-7])))
    return doc


def test_random_documents_save_load_save_to_the_same_bytes(tmp_path):
    rng = random.Random(11)
    for _ in range(60):
        doc = random_doc(rng)
        indent = rng.choice([None, 2, 0])
        doc.save(tmp_path / "a.json", indent=indent)
        first = (tmp_path / "a.json").read_bytes()
        assert first.decode("ascii") == json.dumps(doc.to_dict(), indent=indent)
        TrakelDoc.load(tmp_path / "a.json").save(tmp_path / "b.json", indent=indent)
        assert (tmp_path / "b.json").read_bytes() == first


def _read_so_far():
    with open("/proc/self/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="needs the process's I/O counters")
def test_an_interrupt_stops_a_long_load(tmp_path):
    import signal
    import threading

    row = '{"id": 1, "image_id": 1, "category_id": 1, "points": [' + ", ".join(["[1.5, 2.5]"] * 200) + "]}"
    path = tmp_path / "big.json"
    path.write_text('{"annotations": [' + ", ".join([row] * 20000) + "]}")
    size = path.stat().st_size
    fds = sorted(os.listdir("/proc/self/fd"))
    start = _read_so_far()
    main = threading.get_ident()

    def interrupt_once_reading():  # a Ctrl-C while the reader is in the middle of the file
        deadline = time.monotonic() + 60
        while _read_so_far() - start < 4 << 20 and time.monotonic() < deadline:
            time.sleep(0.001)
        signal.pthread_kill(main, signal.SIGINT)

    watcher = threading.Thread(target=interrupt_once_reading)
    watcher.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            TrakelDoc.load(path)
        read = _read_so_far() - start
    finally:
        watcher.join()
    assert read < size // 2
    assert sorted(os.listdir("/proc/self/fd")) == fds


def test_files_that_are_not_regular_load_as_the_host_reads_them(tmp_path):
    import threading

    text = json.dumps(sample_doc().to_dict())
    path = tmp_path / "pipe"
    os.mkfifo(path)
    writer = threading.Thread(target=lambda: path.write_text(text))
    writer.start()
    doc = TrakelDoc.load(path)
    writer.join()
    assert doc.to_dict() == json.loads(text)
    # A descriptor is read from its own offset on, as open() reads it.
    plain = tmp_path / "d.json"
    plain.write_text("xx" + text)
    fd = os.open(plain, os.O_RDONLY)
    os.lseek(fd, 2, os.SEEK_SET)
    assert TrakelDoc.load(fd).to_dict() == json.loads(text)

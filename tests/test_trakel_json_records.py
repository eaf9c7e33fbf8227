import dataclasses

import numpy as np
import pytest

from norvex_trakel.data import trakel_json as tj
from norvex_trakel.data.trakel_json import TrakelAnnotation, TrakelDoc, TrakelImage


def test_constants_and_public_names():
    assert tj.FORMAT == "trakel-json"
    assert tj.FORMAT_VERSION == "1.0" and tj.FORMAT_VERSION != 1.0
    from norvex_trakel import geometry
    assert tj.as_points is geometry.as_points and tj.dedupe is geometry.dedupe
    assert tj.np is np


@pytest.mark.parametrize("cls, fields", [
    (TrakelImage, [("id", "int"), ("file_name", "str"), ("width", "int"), ("height", "int"),
                   ("source", "str | None"), ("group", "str | None"), ("parent", "dict | None"),
                   ("geo", "dict | None"), ("extra", "dict")]),
    (TrakelAnnotation, [("id", "int"), ("image_id", "int"), ("category_id", "int"),
                        ("points", "np.ndarray"), ("iscrowd", "int"), ("occluded", "bool"),
                        ("attributes", "dict | None"), ("parent_annotation_id", "int | None"),
                        ("cut_ends", "tuple[bool, bool]"), ("score", "float | None")]),
    (TrakelDoc, [("categories", "list[dict]"), ("images", "list[TrakelImage]"),
                 ("annotations", "list[TrakelAnnotation]"), ("info", "dict")]),
])
def test_records_are_data_classes_with_declared_fields(cls, fields):
    assert dataclasses.is_dataclass(cls) and cls.__bases__ == (object,)
    assert [(f.name, f.type) for f in dataclasses.fields(cls)] == fields
    assert cls.__module__ == "norvex_trakel.data.trakel_json"


def test_annotation_normalises_points_and_cut_ends():
    a = TrakelAnnotation(1, 2, 3, [(0, 1), (2, 3)])
    assert a.points.dtype == np.float64 and a.points.shape == (2, 2)
    assert a.points.tolist() == [[0.0, 1.0], [2.0, 3.0]]
    assert a.n_vertices == 2
    assert a.cut_ends == (False, False) and a.iscrowd == 0 and a.occluded is False
    assert TrakelAnnotation(1, 2, 3, [1, 2, 3, 4]).n_vertices == 2
    with pytest.raises(AttributeError):
        a.n_vertices = 5


@pytest.mark.parametrize("cut_ends, expected", [
    ([1, 0], (True, False)),
    ((0, "x", 0), (False, True)),
    (np.array([1.0, 0.0]), (True, False)),
])
def test_cut_ends_become_a_pair_of_booleans(cut_ends, expected):
    a = TrakelAnnotation(1, 2, 3, [[0, 0], [1, 1]], cut_ends=cut_ends)
    assert type(a.cut_ends) is tuple and a.cut_ends == expected
    assert all(type(c) is bool for c in a.cut_ends)


@pytest.mark.parametrize("cut_ends, error", [
    (None, TypeError), (5, TypeError), ([True], IndexError),
    ([np.array([1, 2]), 0], ValueError),
])
def test_bad_cut_ends_fail_the_construction(cut_ends, error):
    with pytest.raises(error):
        TrakelAnnotation(1, 2, 3, [[0, 0], [1, 1]], cut_ends=cut_ends)


def test_post_init_runs_only_at_construction_or_when_called():
    a = TrakelAnnotation(1, 2, 3, [[0, 0], [1, 1]])
    a.cut_ends = [1, 1]
    a.points = [[5, 6]]
    assert a.cut_ends == [1, 1] and a.points == [[5, 6]]
    assert a.__post_init__() is None
    assert a.cut_ends == (True, True) and a.points.shape == (1, 2)
    a.points = 3
    with pytest.raises(TypeError):
        a.n_vertices


def test_points_go_through_the_bound_as_points(monkeypatch):
    seen = []
    marker = object()

    def fake(x):
        seen.append(x)
        return marker

    monkeypatch.setattr(tj, "as_points", fake)
    given = [[1, 2]]
    a = TrakelAnnotation(1, 2, 3, given)
    assert a.points is marker and seen == [given]


def test_as_points_errors_propagate():
    with pytest.raises(ValueError):
        TrakelAnnotation(1, 2, 3, [1, 2, 3])
    with pytest.raises(ValueError):
        TrakelAnnotation(1, 2, 3, [["a", "b"]])


@pytest.mark.parametrize("make", [
    lambda: TrakelImage(1, "a.png", 4),
    lambda: TrakelImage(1, "a.png", 4, 5, None, None, None, None, {}, "surplus"),
    lambda: TrakelImage(1, "a.png", 4, 5, colour="red"),
    lambda: TrakelAnnotation(1, 2, 3),
    lambda: TrakelDoc(),
    lambda: TrakelDoc([], info={}, title="x"),
])
def test_constructor_argument_errors(make):
    with pytest.raises(TypeError):
        make()


def test_values_are_stored_unchanged_and_defaults_are_fresh():
    im = TrakelImage("7", 12, None, 4.5)
    assert (im.id, im.file_name, im.width, im.height) == ("7", 12, None, 4.5)
    assert TrakelImage(1, "a", 1, 1).extra is not TrakelImage(1, "a", 1, 1).extra
    a, b = TrakelDoc([]), TrakelDoc([])
    a.images.append(1)
    a.annotations.append(2)
    a.info["k"] = 3
    assert b.images == [] and b.annotations == [] and b.info == {}
    c1 = TrakelAnnotation(1, 2, 3, [[0, 0]])
    assert c1.cut_ends == (False, False)


def test_repr_lists_every_field():
    im = TrakelImage(1, "a.png", 640, 480, geo={"crs": "EPSG:4326"})
    assert repr(im) == ("TrakelImage(id=1, file_name='a.png', width=640, height=480, source=None, "
                        "group=None, parent=None, geo={'crs': 'EPSG:4326'}, extra={})")
    assert repr(TrakelDoc([])) == "TrakelDoc(categories=[], images=[], annotations=[], info={})"


def test_equality_hashing_and_ordering():
    a, b = TrakelImage(1, "a", 2, 3), TrakelImage(1, "a", 2, 3)
    assert a == b and a != TrakelImage(2, "a", 2, 3)
    assert a != dataclasses.asdict(a) and a != tuple(dataclasses.astuple(a))
    with pytest.raises(TypeError):
        {a}
    with pytest.raises(TypeError):
        a < b
    pts = np.array([[0.0, 0.0], [1.0, 1.0]])
    first, second = TrakelAnnotation(1, 2, 3, pts), TrakelAnnotation(1, 2, 3, pts.copy())
    assert first != TrakelAnnotation(9, 2, 3, pts.copy())  # decided before points
    with pytest.raises(ValueError):
        first == second  # two arrays have no single truth value
    second.points = first.points
    assert first == second


def test_len_and_add_operations():
    doc = TrakelDoc([{"id": 1, "name": "road"}],
                    annotations=[TrakelAnnotation(1, 1, 1, [[0, 0], [1, 1]])])
    assert len(doc) == 0 and not doc
    im = TrakelImage(1, "a", 2, 3)
    images = doc.images
    assert doc.add_image(im) is im and doc.add_image(image=im) is im
    assert len(doc) == 2 and images == [im, im] and doc
    ann = TrakelAnnotation(5, 1, 1, [[0, 0]])
    assert doc.add_annotation(ann=ann) is ann and doc.annotations[-1] is ann
    with pytest.raises(TypeError):
        doc.add_image(im, im)
    doc.images = ()
    with pytest.raises(AttributeError):
        doc.add_image(im)

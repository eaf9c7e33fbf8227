import dataclasses
from types import SimpleNamespace

import numpy as np
import pytest

from norvex_trakel.evaluation.chamfer_ap import GTLine, PredLine, as_gt, as_pred


def test_records_are_data_classes():
    assert [f.name for f in dataclasses.fields(GTLine)] == [
        "points", "category_id", "iscrowd", "image_id"]
    assert [f.name for f in dataclasses.fields(PredLine)] == [
        "points", "score", "category_id", "image_id"]
    g = GTLine(np.zeros((2, 2)), 3)
    assert (g.iscrowd, g.image_id) == (False, None)
    assert PredLine(np.zeros((2, 2)), 0.5, 1).image_id is None
    assert GTLine.__module__ == "norvex_trakel.evaluation.chamfer_ap"


def test_records_pass_through_unchanged():
    g, p = GTLine([1, 2], "x"), PredLine([1, 2], None, "x")
    assert as_gt(g) is g and as_pred(p) is p


class Annotation:
    def __init__(self, **kw):
        self.__dict__.update(kw)


@pytest.mark.parametrize("make", [dict, Annotation], ids=["dict", "object"])
def test_as_gt_converts(make):
    g = as_gt(make(points=[0, 0, 3, 4], category_id=2.9, iscrowd=1, image_id="img"))
    assert type(g) is GTLine
    np.testing.assert_array_equal(g.points, [[0, 0], [3, 4]])
    assert g.points.dtype == np.float64
    assert g.category_id == 2 and type(g.category_id) is int
    assert g.iscrowd is True and g.image_id == "img"
    minimal = as_gt(make(points=[[1, 1], [2, 2]], category_id="4"))
    assert (minimal.category_id, minimal.iscrowd, minimal.image_id) == (4, False, None)


@pytest.mark.parametrize("make", [dict, Annotation], ids=["dict", "object"])
def test_as_pred_converts(make):
    p = as_pred(make(points=np.array([[1.0, 2.0]]), score=1, category_id=np.int64(3), image_id=7))
    assert type(p) is PredLine and p.score == 1.0 and type(p.score) is float
    assert p.category_id == 3 and type(p.category_id) is int and p.image_id == 7
    assert p.points.shape == (1, 2)
    assert as_pred(make(points=[1, 2], score="0.25", category_id=1)).score == 0.25


def test_points_already_float64_are_not_copied():
    pts = np.array([[0.0, 0.0], [1.0, 1.0]])
    assert np.shares_memory(as_gt({"points": pts, "category_id": 1}).points, pts)
    assert np.shares_memory(as_pred(Annotation(points=pts, score=0.5, category_id=1)).points, pts)


@pytest.mark.parametrize("x", [
    {"points": [1, 2], "category_id": 1},
    {"points": [1, 2], "category_id": 1, "score": None},
    Annotation(points=[1, 2], category_id=1),
    Annotation(points=[1, 2], category_id=1, score=None),
])
def test_prediction_without_a_score(x):
    with pytest.raises(ValueError, match="^prediction without a score$"):
        as_pred(x)


@pytest.mark.parametrize("convert", [as_gt, as_pred])
@pytest.mark.parametrize("x", [5, None, "abc", [[0, 0]], Annotation(points=[1, 2]),
                               Annotation(category_id=1, score=1.0)])
def test_other_kinds_are_type_errors(convert, x):
    with pytest.raises(TypeError):
        convert(x)


@pytest.mark.parametrize("convert", [as_gt, as_pred])
@pytest.mark.parametrize("x, kind", [
    ({"category_id": 1, "score": 1.0}, KeyError),
    ({"points": [1, 2], "score": 1.0}, KeyError),
    ({"points": [1, 2, 3], "category_id": 1, "score": 1.0}, ValueError),
    ({"points": [1, 2], "category_id": "road", "score": 1.0}, ValueError),
    ({"points": [1, 2], "category_id": None, "score": 1.0}, TypeError),
], ids=["no-points", "no-category", "odd-points", "text-category", "none-category"])
def test_field_conversion_errors(convert, x, kind):
    with pytest.raises(kind):
        convert(x)


def test_score_that_is_not_a_number():
    with pytest.raises(ValueError):
        as_pred({"points": [1, 2], "category_id": 1, "score": "high"})
    with pytest.raises(TypeError):
        as_pred({"points": [1, 2], "category_id": 1, "score": [0.5]})


def test_attribute_errors_other_than_missing_propagate():
    class Broken:
        points = [1, 2]
        category_id = 1

        @property
        def iscrowd(self):
            raise RuntimeError("broken")

    with pytest.raises(RuntimeError, match="broken"):
        as_gt(Broken())
    assert as_gt(SimpleNamespace(points=[1, 2], category_id=1)).iscrowd is False

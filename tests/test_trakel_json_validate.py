import math

import numpy as np
import pytest

from norvex_trakel.data import trakel_json as tj
from norvex_trakel.data.trakel_json import TrakelAnnotation, TrakelDoc, TrakelImage

CATS = [{"id": 1, "name": "road"}]


def doc_with(images=(), annotations=(), categories=CATS):
    return TrakelDoc(list(categories), images=list(images), annotations=list(annotations))


def line(i, points, image_id=7, category_id=1):
    return TrakelAnnotation(i, image_id, category_id, points)


def test_documentation_and_the_empty_cases():
    assert TrakelDoc.validate.__doc__ == "Return a list of problems (empty list == valid)."
    assert TrakelDoc([]).validate() == ["no categories"]
    assert doc_with().validate() == []


def test_a_valid_document():
    doc = doc_with([TrakelImage(7, "a.png", 640, 480)], [line(1, [[-1, -1], [641, 481]]), line(2, [[0, 0], [5, 5]])])
    assert doc.validate() == []


def test_messages_in_step_order():
    images = [TrakelImage(7, "a.png", 0, 480), TrakelImage(7, "b.png", 640, -1), TrakelImage(8, "c.png", 10, 10)]
    anns = [line(12, [[3.5, 2.0], [1, 1]]),
            line(12, [[1, 1]], image_id=99, category_id=5),
            line(13, [[1, 1]], image_id=8, category_id=5),
            line(14, [[1, 1], [1, 1], [np.nan, 2]], image_id=8),
            line(15, [[1, 1], [np.inf, 2]], image_id=8)]
    doc = TrakelDoc([], images=images, annotations=anns)
    assert doc.validate() == [
        "no categories",
        "duplicate image ids",
        "duplicate annotation ids",
        "image 7: non-positive size 0x480",
        "image 7: non-positive size 640x-1",
        "annotation 12: unknown category_id 1",
        "annotation 12: coordinates outside image 7 (640x-1)",
        "annotation 12: unknown image_id 99",
        "annotation 13: unknown category_id 5",
        "annotation 13: fewer than 2 distinct vertices",
        "annotation 14: unknown category_id 1",
        "annotation 14: non-finite coordinates",
        "annotation 15: unknown category_id 1",
        "annotation 15: non-finite coordinates",
        "annotation 15: coordinates outside image 8 (10x10)",
    ]


@pytest.mark.parametrize("points, outside", [
    ([[-1, -1], [641, 481]], False),
    ([[-1.001, 0], [1, 1]], True),
    ([[0, -1.5], [1, 1]], True),
    ([[641.5, 0], [1, 1]], True),
    ([[0, 481.01], [1, 1]], True),
    (np.zeros((0, 2)), False),
])
def test_position_test_has_a_one_pixel_margin(points, outside):
    doc = doc_with([TrakelImage(7, "a", 640, 480)], [line(3, points)])
    problems = [p for p in doc.validate() if "outside" in p]
    assert problems == (["annotation 3: coordinates outside image 7 (640x480)"] if outside else [])


def test_annotation_without_vertices_gets_only_the_vertex_message():
    doc = doc_with([TrakelImage(7, "a", 640, 480)], [line(3, [])])
    assert doc.validate() == ["annotation 3: fewer than 2 distinct vertices"]


def test_unknown_image_gives_one_message_only():
    doc = doc_with([], [line(3, [[np.nan, 1]], image_id=1, category_id=42)])
    assert doc.validate() == ["annotation 3: unknown image_id 1"]


def test_values_print_as_plain_text():
    doc = TrakelDoc([{"id": "1", "name": "x"}], images=[TrakelImage("im", "a", 640.0, 0)],
                    annotations=[TrakelAnnotation("a1", "im", 1.0, [[0, 0], [1, 1]]),
                                 TrakelAnnotation(None, "im", "1", [[0, 0], [1, 1]])])
    # The float category id 1.0 matches the id 1; the string "1" does not.
    assert doc.validate() == ["image im: non-positive size 640.0x0", "annotation None: unknown category_id 1"]


def test_file_checks(tmp_path, monkeypatch):
    (tmp_path / "there.png").write_bytes(b"")
    (tmp_path / "sub").mkdir()
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    images = [TrakelImage(1, "there.png", 0, 5), TrakelImage(2, "missing.png", 5, 5), TrakelImage(3, "sub", 5, 5),
              TrakelImage(4, "dangling", 5, 5), TrakelImage(5, str(tmp_path / "there.png"), 5, 5)]
    doc = doc_with(images)
    assert doc.validate(tmp_path, True) == [
        "image 1: non-positive size 0x5",
        "image 2: file not found missing.png",
        "image 4: file not found dangling",
    ]
    assert doc.validate(str(tmp_path), check_files=0) == ["image 1: non-positive size 0x5"]
    assert doc.validate(None, True) == ["image 1: non-positive size 0x5"]
    monkeypatch.chdir(tmp_path)
    assert doc.validate("", check_files=[1]) == doc.validate(tmp_path, True)
    assert doc.validate("/nonexistent", True)[-1] == "image 4: file not found dangling"
    with pytest.raises(TypeError):
        doc.validate(5, True)


def test_argument_errors_come_before_any_test():
    doc = TrakelDoc([{"name": "no id"}])
    with pytest.raises(TypeError):
        doc.validate(None, False, 1)
    with pytest.raises(TypeError):
        doc.validate(root=None)
    with pytest.raises(ValueError, match="truth value"):
        doc.validate(check_files=np.array([1, 2]))
    with pytest.raises(KeyError):
        doc.validate()


@pytest.mark.parametrize("edit, error", [
    (lambda d: setattr(d.images[0], "id", [1]), TypeError),
    (lambda d: setattr(d.annotations[0], "id", {}), TypeError),
    (lambda d: setattr(d.annotations[0], "image_id", [7]), TypeError),
    (lambda d: setattr(d.annotations[0], "category_id", [1]), TypeError),
    (lambda d: setattr(d.images[0], "width", None), TypeError),
    (lambda d: setattr(d.images[0], "height", "tall"), TypeError),
    (lambda d: setattr(d.annotations[0], "points", [[1, 2, 3]]), ValueError),  # from dedupe
])
def test_kind_errors_propagate(edit, error):
    doc = doc_with([TrakelImage(7, "a", 640, 480)], [line(1, [[0, 0], [1, 1]])])
    edit(doc)
    with pytest.raises(error):
        doc.validate()


@pytest.mark.parametrize("points, error", [
    (np.array([["a", "b"], ["c", "d"]], dtype=object), TypeError),
    (np.array([1.0, 2.0, 3.0]), IndexError),
    (np.array([[1.0], [2.0]]), IndexError),
    ([[0.0, 1.0], [2.0, 3.0]], TypeError),
])
def test_vertex_test_errors_propagate(monkeypatch, points, error):
    monkeypatch.setattr(tj, "dedupe", lambda p: [0, 1])
    doc = doc_with([TrakelImage(7, "a", 640, 480)], [line(1, [[0, 0], [1, 1]])])
    doc.annotations[0].points = points
    with pytest.raises(error):
        doc.validate()


def test_dimensions_are_read_only_when_needed():
    im = TrakelImage(7, "a", 640, 480)
    doc = doc_with([im], [line(1, [[-5, 0], [1, 1]])])
    im.height = "tall"
    with pytest.raises(TypeError):
        doc.validate()
    im.height, im.width = 480, 0
    im_width_text = doc.validate()
    assert im_width_text == ["image 7: non-positive size 0x480",
                             "annotation 1: coordinates outside image 7 (0x480)"]
    im.width = "wide"
    with pytest.raises(TypeError):
        doc.validate()


def test_points_of_other_kinds_go_through_numpy():
    doc = doc_with([TrakelImage(7, "a", 640, 480)], [line(1, [[0, 0], [1, 1]])])
    a = doc.annotations[0]
    for points in (np.array([[0, 0], [700, 1]], dtype=np.int32), np.array([[0, 0], [700, 1]], dtype=">f8"),
                   np.asfortranarray([[0.0, 0.0], [700.0, 1.0]]), np.array([[0.0, 0.0, 0.0], [700.0, 1.0, 0.0]])):
        a.points = points
        assert doc.validate() == ["annotation 1: coordinates outside image 7 (640x480)"]
    a.points = np.array([[0.0, 0.0], [1.0, 1.0]])[::-1]
    assert doc.validate() == []
    doc.images[0].width = np.float32(0.5)
    a.points = np.array([[0.0, 0.0], [1.6, 1.0]])
    assert doc.validate() == ["annotation 1: coordinates outside image 7 (0.5x480)"]


def test_validate_reads_the_documents_members(monkeypatch):
    calls = []

    class Watched(TrakelDoc):
        @property
        def category_ids(self):
            calls.append("category_ids")
            return {1}

        def image_by_id(self):
            calls.append("image_by_id")
            return {7: TrakelImage(7, "substitute", 10, 10)}

    def counting_dedupe(points):
        calls.append("dedupe")
        return [0]

    monkeypatch.setattr(tj, "dedupe", counting_dedupe)
    doc = Watched([{"bad": "entry"}], images=[TrakelImage(7, "a", 640, 480)],
                  annotations=[line(1, [[0, 0], [100, 1]]), line(2, [[0, 0], [1, 1]], image_id=8)])
    assert doc.validate() == ["annotation 1: fewer than 2 distinct vertices",
                              "annotation 1: coordinates outside image 7 (10x10)",
                              "annotation 2: unknown image_id 8"]
    assert calls == ["category_ids", "image_by_id", "dedupe"]


def test_validate_changes_nothing_and_repeats():
    doc = doc_with([TrakelImage(7, "a", 0, 480)], [line(1, [[math.inf, 0], [1, 1]])])
    before = repr(doc)
    assert doc.validate() == doc.validate() and repr(doc) == before

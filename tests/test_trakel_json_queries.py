import numpy as np
import pytest

from norvex_trakel.data.trakel_json import TrakelAnnotation, TrakelDoc, TrakelImage


def image(i, **kw):
    return TrakelImage(i, f"{i}.png", 100, 100, **kw)


def ann(i, image_id, category_id=1, **kw):
    return TrakelAnnotation(i, image_id, category_id, [[0, 0], [1, 1]], **kw)


def test_empty_document():
    doc = TrakelDoc([])
    assert doc.category_ids == set()
    assert doc.next_image_id() == 0 and doc.next_annotation_id() == 0
    assert doc.image_by_id() == {} and doc.anns_by_image() == {} and doc.per_class_counts() == {}
    doc.info["k"] = [1]
    sub = doc.subset([1, 2])
    assert sub.images == [] and sub.info == {"k": [1]} and sub.info is not doc.info
    assert sub.info["k"] is doc.info["k"]


def test_category_lookups_convert_ids():
    doc = TrakelDoc([{"id": "2", "name": "road"}, {"id": 5, "name": "rail"}, {"id": 2.0, "name": "dup"}])
    assert doc.category_ids == {2, 5}
    assert doc.category_name(2) == "road" and doc.category_name(2.9) == "road"
    assert doc.category_name(True + 1) == "road"
    assert doc.category_name(7) == "7" and doc.category_name(7.9) == "7"
    assert doc.n_points_of(5) == 2 and doc.n_points_of(cid=np.int64(2)) == 2
    with pytest.raises(KeyError) as err:
        doc.n_points_of(7.5)
    assert err.value.args == (7,)
    for bad in ("2", None, [2]):
        with pytest.raises(TypeError):
            doc.category_name(bad)


@pytest.mark.parametrize("categories, call, error", [
    ([{"name": "a"}], lambda d: d.category_ids, KeyError),
    ([{"id": "x", "name": "a"}], lambda d: d.category_name(1), ValueError),
    ([{"id": None, "name": "a"}], lambda d: d.n_points_of(1), TypeError),
    ([{"id": 1}], lambda d: d.category_name(1), KeyError),
    ([{"id": 1, "name": "a", "n_points": "four"}], lambda d: d.n_points_of(1), ValueError),
    ([{"id": 1, "name": "a"}, {"name": "b"}], lambda d: d.per_class_counts(), KeyError),
])
def test_category_errors(categories, call, error):
    with pytest.raises(error):
        call(TrakelDoc(categories))


def test_category_name_is_text_and_n_points_converts():
    doc = TrakelDoc([{"id": 1, "name": None, "n_points": "4"}, {"id": 3, "name": 8, "n_points": 4.0}])
    assert doc.category_name(1) == "None" and doc.category_name(3) == "8"
    assert doc.n_points_of(1) == 4 and doc.n_points_of(3) == 4


def test_image_by_id_keeps_the_last_record_at_the_first_position():
    first, second, other = image(1), image(1), image(2)
    doc = TrakelDoc([], images=[first, other, second])
    by_id = doc.image_by_id()
    assert list(by_id) == [1, 2] and by_id[1] is second and by_id.get(9) is None
    assert doc.image_by_id() is not by_id
    mixed = TrakelDoc([], images=[image("3"), image(3.0), image(3)]).image_by_id()
    assert list(mixed) == ["3", 3.0] and mixed[3] is not mixed["3"]


def test_anns_by_image_order_and_keys():
    anns = [ann(1, 3), ann(2, 1), ann(3, 3), ann(4, 9)]
    doc = TrakelDoc([], images=[image(1), image(2), image(3)], annotations=anns)
    groups = doc.anns_by_image()
    assert type(groups) is dict and list(groups) == [3, 1, 9, 2]
    assert groups[3] == [anns[0], anns[2]] and groups[1] == [anns[1]] and groups[9] == [anns[3]]
    assert groups[2] == [] and all(a is b for a, b in zip(groups[3], [anns[0], anns[2]]))
    with pytest.raises(KeyError):
        groups[5]


@pytest.mark.parametrize("ids, expected", [([4, 9, 2], 10), ([-5, -3], -2), ([2.5, 1], 3), ([True], 2), ([], 0)])
def test_next_ids(ids, expected):
    doc = TrakelDoc([], images=[image(i) for i in ids], annotations=[ann(i, 0) for i in ids])
    assert doc.next_image_id() == expected and doc.next_annotation_id() == expected
    assert type(doc.next_image_id()) is int


def test_next_id_errors():
    with pytest.raises(TypeError):
        TrakelDoc([], images=[image(1), image("2")]).next_image_id()
    with pytest.raises(TypeError):
        TrakelDoc([], annotations=[ann("7", 0)]).next_annotation_id()


def test_per_class_counts():
    doc = TrakelDoc([{"id": 1, "name": "road"}, {"id": 2, "name": "rail"}],
                    annotations=[ann(1, 0, 2), ann(2, 0, 2), ann(3, 0, 5), ann(4, 0, 1.0)])
    counts = doc.per_class_counts()
    assert list(counts.items()) == [("road", 1), ("rail", 2), ("5", 1)]
    shared = TrakelDoc([{"id": 1, "name": "x"}, {"id": 1, "name": "y"}, {"id": 2, "name": "x"},
                        {"id": 3, "name": "9"}], annotations=[ann(1, 0, 9), ann(2, 0, 2)])
    assert list(shared.per_class_counts().items()) == [("x", 1), ("9", 1)]
    with pytest.raises(TypeError):
        TrakelDoc([], annotations=[ann(1, 0, "road")]).per_class_counts()


def test_per_class_counts_asks_the_document_for_names():
    class Renamed(TrakelDoc):
        def category_name(self, cid):
            return f"class-{cid}"

    doc = Renamed([{"id": 1, "name": "road"}], annotations=[ann(1, 0, 1), ann(2, 0, 4)])
    assert doc.per_class_counts() == {"class-1": 1, "class-4": 1}


def test_subset_matches_converted_requests_against_stored_ids():
    images = [image(1), image(2), image(3.0), image("3")]
    anns = [ann(1, 2), ann(2, 3), ann(3, 1), ann(4, 7), ann(5, "2")]
    doc = TrakelDoc([{"id": 1, "name": "a"}], images=images, annotations=anns, info={"x": 1})
    sub = doc.subset(iter(["2", 3.0, 7]))
    assert type(sub) is TrakelDoc
    assert sub.images == [images[1], images[2]] and sub.images[0] is images[1]
    assert sub.annotations == [anns[0], anns[1], anns[3]]
    assert sub.categories == doc.categories and sub.categories is not doc.categories
    assert sub.categories[0] is doc.categories[0] and sub.info == {"x": 1} and sub.info is not doc.info
    with pytest.raises(ValueError):
        doc.subset(["two"])
    with pytest.raises(TypeError):
        doc.subset([None])
    with pytest.raises(TypeError):
        doc.subset(5)


def test_subset_result_is_always_a_plain_document():
    class MyDoc(TrakelDoc):
        pass

    assert type(MyDoc([]).subset([])) is TrakelDoc


def merge_pair():
    cats = [{"id": 1, "name": "road"}, {"id": 2, "name": "rail"}]
    receiver = TrakelDoc(cats, images=[image(i) for i in range(5)], annotations=[ann(i, i % 5) for i in range(10)],
                         info={"who": "receiver"})
    geo = {"crs": "EPSG:4326"}
    other = TrakelDoc([{"id": 7, "name": "road", "n_points": 9}, {"id": 8, "name": "rail"}],
                      images=[image(7, geo=geo), image(3)],
                      annotations=[ann(0, 3, category_id=8, parent_annotation_id=4, score=0.5),
                                   ann(1, 7, cut_ends=(True, False))],
                      info={"who": "other"})
    return receiver, other


def test_merge_renumbers_the_other_documents_records():
    receiver, other = merge_pair()
    before = (list(receiver.images), list(receiver.annotations), list(other.images), list(other.annotations))
    out = receiver.merge(other)
    assert out.images[:5] == receiver.images and out.images[0] is receiver.images[0]
    assert [im.id for im in out.images[5:]] == [5, 6]
    assert [im.file_name for im in out.images[5:]] == ["7.png", "3.png"]
    assert out.images[5].geo is other.images[0].geo and out.images[5].extra is other.images[0].extra
    new = out.annotations[10:]
    assert [(a.id, a.image_id) for a in new] == [(10, 6), (11, 5)]
    assert new[0].category_id == 8 and new[0].parent_annotation_id == 4 and new[0].score == 0.5
    assert new[1].cut_ends == (True, False) and new[0].points is not None
    assert out.categories == receiver.categories and out.info == {"who": "receiver"}
    assert out.info is not receiver.info
    assert (receiver.images, receiver.annotations, other.images, other.annotations) == before
    assert [im.id for im in other.images] == [7, 3] and [a.id for a in other.annotations] == [0, 1]


def test_merge_uses_the_last_image_of_a_repeated_id_and_runs_post_init():
    receiver = TrakelDoc([])
    other = TrakelDoc([], images=[image(4), image(4)], annotations=[ann(0, 4)])
    other.annotations[0].cut_ends = [1, 1]
    out = receiver.merge(other)
    assert [im.id for im in out.images] == [0, 1]
    assert out.annotations[0].image_id == 1 and out.annotations[0].cut_ends == (True, True)


@pytest.mark.parametrize("names", [["rail", "road"], ["road"], ["road", "rail", "bike"]])
def test_merge_refuses_other_category_names(names):
    receiver, other = merge_pair()
    other.categories = [{"id": i, "name": n} for i, n in enumerate(names)]
    with pytest.raises(ValueError, match="^cannot merge docs with different categories$"):
        receiver.merge(other)


def test_merge_failures_leave_both_documents_alone():
    receiver, other = merge_pair()
    other.annotations.append(ann(2, 99))
    images, anns = list(receiver.images), list(receiver.annotations)
    with pytest.raises(KeyError) as err:
        receiver.merge(other)
    assert err.value.args == (99,)
    assert receiver.images == images and receiver.annotations == anns
    receiver, other = merge_pair()
    other.images[1].colour = "red"
    with pytest.raises(TypeError):
        receiver.merge(other)
    other.categories = [{"id": 1}]
    with pytest.raises(KeyError):
        receiver.merge(other)

import pickle

import pytest

from norvex_trakel.labelspace import LabelSpace


def test_ids_follow_the_order_of_names():
    ls = LabelSpace(["road", "rail", "river"], p_max=8)
    assert (ls.num_classes, ls.p_max, ls.names) == (3, 8, ("road", "rail", "river"))
    assert [(ls.spec(i).id, ls.spec(i).name) for i in (1, 2, 3)] == [
        (1, "road"), (2, "rail"), (3, "river")]
    assert type(ls.num_classes) is int and type(ls.p_max) is int


@pytest.mark.parametrize("names", [["a", "b"], ("a", "b")])
def test_defaults_and_declared_int_conversions(names):
    ls = LabelSpace(names)
    assert ls.p_max == 20 and ls.names == ("a", "b")
    assert LabelSpace(names, p_max=7.9).p_max == 7
    assert ls.spec(2.9).name == "b" and ls.spec(True).name == "a"


@pytest.mark.parametrize("names, p_max, kind", [
    ("ab", 20, TypeError),
    (None, 20, TypeError),
    ({"a", "b"}, 20, TypeError),
    (["a", "a"], 20, ValueError),
    (["a", ""], 20, ValueError),
    (["a", 1], 20, ValueError),
    (["a", None], 20, ValueError),
    (["a"], "3", TypeError),
    (["a"], None, TypeError),
    (["a"], 1, ValueError),
    (["a"], 1.9, ValueError),
    (["a"], -5, ValueError),
])
def test_construction_errors(names, p_max, kind):
    with pytest.raises(kind):
        LabelSpace(names, p_max)


@pytest.mark.parametrize("cid", [0, 3, -1, 10**30])
def test_spec_outside_ids_is_key_error_of_the_id(cid):
    with pytest.raises(KeyError) as info:
        LabelSpace(["a", "b"]).spec(cid)
    assert info.value.args == (cid,)


@pytest.mark.parametrize("cid", ["1", None, [1]])
def test_spec_non_number_is_type_error(cid):
    with pytest.raises(TypeError):
        LabelSpace(["a"]).spec(cid)


def test_every_construction_runs_init():
    # A native __init__ that pybind11 mistook for its own constructor skipped
    # or corrupted some constructions, depending on the heap layout.
    spaces = [LabelSpace([f"c{i}", "x"], p_max=2 + i % 5) for i in range(300)]
    assert all(vars(s) == {"names": (f"c{i}", "x"), "num_classes": 2, "p_max": 2 + i % 5}
               for i, s in enumerate(spaces))
    for _ in range(100):
        with pytest.raises(TypeError):
            LabelSpace("ab")


def test_repr_and_pickle():
    ls = LabelSpace(["a", "b"], p_max=4)
    assert repr(ls) == "LabelSpace(names=('a', 'b'), p_max=4)"
    back = pickle.loads(pickle.dumps(ls))
    assert (back.names, back.p_max, back.spec(2).name) == (("a", "b"), 4, "b")

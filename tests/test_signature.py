"""The binding of public callables: signatures, annotations and call errors
compared with Python functions of the same declarations."""
import copy
import inspect
import os
import pickle
import sys
import weakref

import pytest

sys.path.insert(0, os.path.join(os.environ.get("NT_BUILD_DIR", "build"), "testmodules"))
import signature_probe as probe  # noqa: E402


# Python functions declared as the probe's are.
def none():
    return ()


def one(a):
    return (a,)


def three(a: "int", b: "str | None", c=3) -> "tuple":
    return (a, b, c)


def kinds(a, /, b=2, *, c, d=4):
    return (a, b, c, d)


def two_posonly(a, b, /):
    return (a, b)


def variadic(a, *args, k=1, **kw):
    return (a, args, k, kw)


def kwonly_required(a, *, b, c=0, d):
    return (a, b, c, d)


class Thing:
    def __init__(self, n: "int", *, flag: "bool" = False) -> "None":
        self.n = (n, flag)

    def method(self, x, y=None):
        return (self, x, y)

    @classmethod
    def make(cls, n):
        return cls(n)

    @staticmethod
    def static(p):
        return (p,)


PAIRS = {
    "none": (probe.none, none),
    "one": (probe.one, one),
    "three": (probe.three, three),
    "kinds": (probe.kinds, kinds),
    "two_posonly": (probe.two_posonly, two_posonly),
    "variadic": (probe.variadic, variadic),
    "kwonly_required": (probe.kwonly_required, kwonly_required),
    "Thing": (probe.Thing, Thing),
    "Thing.method": (probe.Thing.method, Thing.method),
    "Thing.make": (probe.Thing.make, Thing.make),
    "Thing.static": (probe.Thing.static, Thing.static),
}

# (callable, args, kwargs): good calls and every kind of bad one.
CALLS = [
    ("none", (), {}),
    ("none", (1,), {}),
    ("none", (), {"x": 1}),
    ("none", (1, 2), {"x": 1}),
    ("one", (), {}),
    ("one", (1,), {}),
    ("one", (), {"a": 1}),
    ("one", (1, 2), {}),
    ("one", (1,), {"a": 2}),
    ("one", (1,), {"b": 2}),
    ("three", (), {}),
    ("three", (1,), {}),
    ("three", (1, 2), {}),
    ("three", (1, 2, 4), {}),
    ("three", (1, 2, 3, 4), {}),
    ("three", (1, 2, 3, 4, 5), {}),
    ("three", (), {"c": 1}),
    ("three", (), {"b": 1, "a": 2}),
    ("three", (1,), {"a": 2}),
    ("three", (1, 2), {"c": 5, "d": 6}),
    ("three", (1, 2, 3, 4), {"x": 1}),
    ("three", (1, 2, 3, 4), {"a": 1}),
    ("kinds", (), {}),
    ("kinds", (1,), {}),
    ("kinds", (1,), {"c": 3}),
    ("kinds", (1, 2), {"c": 3, "d": 5}),
    ("kinds", (), {"a": 1, "c": 2}),
    ("kinds", (1,), {"a": 1, "c": 2}),
    ("kinds", (1, 2, 3), {}),
    ("kinds", (1, 2, 3), {"c": 1}),
    ("kinds", (1, 2, 3), {"c": 1, "d": 2}),
    ("kinds", (1,), {"b": 1, "e": 2}),
    ("two_posonly", (), {"a": 1, "b": 2}),
    ("two_posonly", (1,), {"b": 2}),
    ("two_posonly", (1,), {"a": 2, "z": 3}),
    ("two_posonly", (1, 2, 3), {}),
    ("variadic", (), {}),
    ("variadic", (1,), {}),
    ("variadic", (1, 2, 3), {"k": 4, "z": 5}),
    ("variadic", (1,), {"a": 2}),
    ("variadic", (), {"a": 1, "args": 2, "kw": 3}),
    ("kwonly_required", (1,), {}),
    ("kwonly_required", (1, 2), {}),
    ("kwonly_required", (1, 2), {"b": 1}),
    ("kwonly_required", (1,), {"b": 1, "d": 2}),
    ("kwonly_required", (), {"d": 1}),
    ("Thing", (), {}),
    ("Thing", (1, 2), {}),
    ("Thing", (1,), {"flag": True, "other": 1}),
    ("Thing", (), {"self": 1, "n": 2}),
    ("Thing.make", (), {}),
    ("Thing.make", (1, 2), {}),
    ("Thing.static", (), {}),
    ("Thing.static", (1,), {"p": 2}),
    ("Thing.method", (), {}),
]


def outcome(fn, args, kwargs):
    try:
        return "ok", fn(*args, **kwargs)
    except TypeError as e:
        return "TypeError", str(e)


def comparable(result):
    """Instances of the two Thing classes compare by their state."""
    kind, value = result
    if isinstance(value, (probe.Thing, Thing)):
        return kind, value.n
    return kind, value


@pytest.mark.parametrize("name, args, kwargs", CALLS)
def test_calls_bind_and_fail_like_python_functions(name, args, kwargs):
    native, python = PAIRS[name]
    assert comparable(outcome(native, args, kwargs)) == comparable(outcome(python, args, kwargs))


def test_methods_bound_to_an_instance_fail_like_python_methods():
    for args, kwargs in [((), {}), ((1, 2, 3), {}), ((1,), {"x": 2}), ((), {"self": 1})]:
        native = outcome(probe.Thing(1).method, args, kwargs)
        python = outcome(Thing(1).method, args, kwargs)
        assert native[0] == python[0] == "TypeError"
        assert native[1] == python[1]


def test_keywords_that_are_not_strings_fail_like_python():
    for native, python in [(probe.one, one), (probe.variadic, variadic)]:
        with pytest.raises(TypeError) as n:
            native(1, **{1: 2})
        with pytest.raises(TypeError) as p:
            python(1, **{1: 2})
        assert str(n.value) == str(p.value)


@pytest.mark.parametrize("name", sorted(PAIRS))
def test_signatures_and_annotations_match_python(name):
    native, python = PAIRS[name]
    assert inspect.signature(native) == inspect.signature(python)
    assert str(inspect.signature(native)) == str(inspect.signature(python))
    assert inspect.get_annotations(getattr(native, "__init__", native)) == inspect.get_annotations(
        getattr(python, "__init__", python))


def test_function_attributes():
    f = probe.three
    assert (f.__name__, f.__qualname__, f.__module__) == ("three", "three", "signature_probe")
    assert f.__doc__ == "Three parameters, the last with a default."
    assert probe.one.__doc__ is None
    assert f.__defaults__ == (3,) and f.__kwdefaults__ is None
    assert probe.kinds.__defaults__ == (2,) and probe.kinds.__kwdefaults__ == {"d": 4}
    assert probe.Thing.method.__qualname__ == "Thing.method"
    assert repr(f).startswith("<function three at 0x")
    assert f.__globals__ is vars(probe)
    assert inspect.isroutine(f) and callable(f)
    f.note = 1
    assert f.__dict__ == {"note": 1}
    del f.note
    assert weakref.ref(f)() is f


def test_functions_pickle_and_copy_by_reference():
    for f in (probe.three, probe.Thing.method, probe.Thing.static):
        assert pickle.loads(pickle.dumps(f)) is f
        assert copy.deepcopy(f) is f


def test_methods_bind_like_python_functions():
    t = probe.Thing(5, flag=True)
    assert t.n == (5, True)
    assert t.method(1) == (t, 1, None)
    assert probe.Thing.method(t, x=2, y=3) == (t, 2, 3)
    assert probe.Thing.make(7).n == (7, False)
    assert probe.Thing.static(1) == (1,)
    assert t.twice == (5, True)
    assert probe.Thing.twice.__doc__ == "The constructor's arguments."
    assert inspect.signature(t.method) == inspect.signature(Thing(1).method)


def test_help_shows_python_signatures():
    import pydoc

    text = pydoc.render_doc(probe.Thing, renderer=pydoc.plaintext)
    assert "method(self, x, y=None)" in text
    assert "__init__(self, n: 'int', *, flag: 'bool' = False) -> 'None'" in text
    assert "make(n) from builtins.type" in text
    assert "three(a: 'int', b: 'str | None', c=3) -> 'tuple'" in pydoc.render_doc(
        probe.three, renderer=pydoc.plaintext)


def test_errors_of_the_implementation_reach_python():
    with pytest.raises(ValueError, match="^bad value$"):
        probe.raises_value_error()
    with pytest.raises(IndexError, match="^out of range$"):
        probe.raises_cpp_error()
    assert probe.returns_none(1) is None


def test_function_objects_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        type(probe.one)()

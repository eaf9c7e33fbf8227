"""The document writer's text against json.dumps on random values of the plain kinds."""
import enum
import json
import math
import random
import struct
import sys

import pytest

from norvex_trakel.data.trakel_json import TrakelDoc, TrakelImage


def saved_text(tmp_path, info, indent, images=()):
    path = tmp_path / "d.json"
    TrakelDoc([], images=list(images), info=info).save(path, indent=indent)
    return path.read_bytes().decode("ascii")


def random_float(rng):
    kind = rng.randrange(6)
    if kind == 0:
        return struct.unpack("d", struct.pack("Q", rng.getrandbits(64)))[0]  # NaNs, infinities, subnormals
    if kind == 1:
        return rng.choice([0.0, -0.0, 1e16, 1e15, 9999999999999998.0, 1e-5, 1e-4, 0.1, 5e-324, 1e308,
                           2.2250738585072014e-308, math.inf, -math.inf, math.nan, 1e22, 1e23, 123456.789])
    if kind == 2:
        return rng.uniform(-1e6, 1e6)
    if kind == 3:
        return float(rng.randint(-2 ** 60, 2 ** 60))
    if kind == 4:
        return rng.choice([-1, 1]) * 10 ** rng.uniform(-320, 308)
    return round(rng.uniform(-1000, 1000), rng.randint(0, 6))


def random_text(rng):
    alphabet = ["a", "Z", " ", "~", '"', "\\", "/", "\b", "\f", "\n", "\r", "\t", "\x00", "\x1f", "\x7f", "\x80",
                "é", "ß", "\u20ac", "\uffff", "\ud800", "\udfff", "\U0001f600", "\U0010ffff"]
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 8)))


def random_int(rng):
    return rng.choice([0, 1, -1, 2 ** 63 - 1, -2 ** 63, 2 ** 63, -2 ** 63 - 1, 10 ** 30, -10 ** 40,
                       rng.randint(-10 ** 6, 10 ** 6), rng.getrandbits(200)])


def random_key(rng):
    return rng.choice([random_text, random_int, random_float,
                       lambda r: r.choice([True, False, None])])(rng)


def random_value(rng, depth=0):
    kinds = ["none", "bool", "int", "float", "str"]
    if depth < 4:
        kinds += ["list", "tuple", "dict"] * 2
    kind = rng.choice(kinds)
    if kind == "none":
        return None
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "int":
        return random_int(rng)
    if kind == "float":
        return random_float(rng)
    if kind == "str":
        return random_text(rng)
    items = [random_value(rng, depth + 1) for _ in range(rng.choice([0, 0, 1, 2, 5]))]
    if kind == "list":
        return items
    if kind == "tuple":
        return tuple(items)
    return {random_key(rng): v for v in items}


@pytest.mark.parametrize("indent", [None, 0, 2, -2, 1, 4])
def test_random_plain_values_match_json_dumps(tmp_path, indent):
    rng = random.Random(1000 + (indent or 0) + (indent is None))
    for _ in range(12):
        info = {random_key(rng): random_value(rng) for _ in range(rng.randint(0, 40))}
        images = [TrakelImage(random_int(rng), random_text(rng), random_float(rng), random_value(rng),
                              extra={random_text(rng): random_value(rng) for _ in range(rng.randint(0, 3))})
                  for _ in range(rng.randint(0, 8))]
        expected = json.dumps(TrakelDoc([], images=images, info=info).to_dict(), indent=indent)
        assert saved_text(tmp_path, info, indent, images) == expected


class Colour(enum.IntEnum):
    RED = 1


class Text(str):
    def __str__(self):
        return "other"


class Number(float):
    def __repr__(self):
        return "other"


def test_subclasses_of_the_scalar_kinds_are_written_by_value(tmp_path):
    info = {"enum": Colour.RED, Text("k"): Text("v"), "f": Number(2.5), Colour.RED: Number(math.inf)}
    for indent in (None, 2):
        assert saved_text(tmp_path, info, indent) == json.dumps({"info": info, "categories": [], "images": [],
                                                                 "annotations": []}, indent=indent)


@pytest.mark.parametrize("depth", [5, 99, 100, 101, 300])
def test_deep_nesting(tmp_path, depth):
    value = []
    for _ in range(depth):
        value = [{"k": value}, 1]
    for indent in (None, 1):
        expected = json.dumps({"info": {"v": value}, "categories": [], "images": [], "annotations": []},
                              indent=indent)
        assert saved_text(tmp_path, {"v": value}, indent) == expected


def test_nesting_beyond_the_hosts_limit_is_the_hosts_error(tmp_path):
    value = []
    for _ in range(sys.getrecursionlimit() + 10):
        value = [value]
    with pytest.raises(RecursionError):
        saved_text(tmp_path, {"v": value}, None)


def test_empty_containers_and_large_indents(tmp_path):
    info = {"a": [], "b": {}, "c": (), "d": [[]], "e": [{}], "f": ""}
    for indent in (None, 0, 3, -1, 70000, True):
        expected = json.dumps({"info": info, "categories": [], "images": [], "annotations": []}, indent=indent)
        assert saved_text(tmp_path, info, indent) == expected

"""Broken annotation documents for the document harnesses: a valid TrakelJSON
tree with members replaced by values of every wrong kind, deleted or added,
then serialised and mutated at the byte level (flips, truncation, invalid
UTF-8, byte-order marks, huge numbers, deep nesting)."""
import copy
import json
import math

GEO = {"crs": "EPSG:32633", "transform": [500000.0, 0.5, 0.0, 5000000.0, 0.0, -0.5]}

BASE = {
    "info": {"format": "trakel-json", "version": "1.0", "source": "fuzz", "labelspace": "roads",
             "generator": "norvex_trakel 0.1.0", "note": "caf\u00e9"},
    "categories": [{"id": 1, "name": "road", "n_points": 20}, {"id": 2, "name": "rail"},
                   {"id": 3, "name": "river", "n_points": 5, "colour": "blue"}],
    "images": [
        {"id": 1, "file_name": "a.png", "width": 64, "height": 48, "geo": GEO},
        {"id": 2, "file_name": "tiles/b.png", "width": 32, "height": 32, "source": "s", "group": "g",
         "parent": {"image": "big.tif", "x0": 100.0, "y0": 50.5, "scale": 2.0}, "geo": dict(GEO), "shot": 7},
        {"id": 3, "file_name": "c \u6f22.png", "width": 10, "height": 10,
         "parent": {"image": "big.tif"}, "geo": {"crs": "EPSG:4326", "transform": [10, 1e-5, 0, 50, 0, -1e-5]}},
    ],
    "annotations": [
        {"id": 1, "image_id": 1, "category_id": 1, "points": [[1.5, 2.25], [10, 20], [30.125, 40.0]]},
        {"id": 2, "image_id": 2, "category_id": 2, "points": [0, 0, 5, 5], "iscrowd": 1, "occluded": True,
         "attributes": {"lanes": 2}, "parent_annotation_id": 1, "cut_ends": [True, False], "score": 0.75},
        {"id": 3, "image_id": 2, "category_id": 2, "points": [0, 0, 5, 5], "score": 0.5,
         "cut_ends": [0, 1]},
        {"id": 4, "image_id": 3, "category_id": 3, "points": [[2, 2]], "score": 1},
        {"id": 5, "image_id": 1, "category_id": 1, "points": []},
    ],
}

DEEP = 200


def _deep(n):
    v = []
    for _ in range(n):
        v = [v]
    return v


WEIRD = [None, True, False, 0, -1, 1, 2.5, -0.0, 2**63, -(2**63) - 1, 2**64 + 1, 10**300, 1e308, -1e308,
         math.nan, math.inf, -math.inf, "", "x", "1", "caf\u00e9", "\ud800", "\x00", "a" * 5000,
         [], {}, [[]], [None], [1], [1, 2, 3], [[1, 2], [3]], [["1", "2"]], [[1, 2, 3]], [[[1, 2]]],
         {"a": 1}, {"image": None}, {"crs": 1, "transform": "x"}, {"crs": "EPSG:32633", "transform": [1] * 6},
         {"crs": "not a crs", "transform": [0, 1, 0, 0, 0, 1]}, {"crs": "EPSG:4326", "transform": [math.nan] * 6},
         [[1e308, 1e308], [-1e308, 1e308]], [[math.nan, 0], [1, 1]], [True, False], [0.5] * 2001,
         _deep(DEEP), {"k": _deep(DEEP // 2)}]


def _slots(tree, path=()):
    """Every (container, key, path) in the tree."""
    if isinstance(tree, dict):
        items = tree.items()
    elif isinstance(tree, list):
        items = enumerate(tree)
    else:
        return
    for k, v in list(items):
        yield tree, k, path + (k,)
        yield from _slots(v, path + (k,))


def mutate_tree(rng, tree=None, n=None):
    """A copy of tree (BASE by default) with 1 to 3 members replaced, deleted
    or added; returns (tree, list of edits)."""
    tree = copy.deepcopy(BASE if tree is None else tree)
    edits = []
    for _ in range(n if n is not None else rng.choice([1, 1, 2, 3])):
        slots = list(_slots(tree))
        if not slots:
            break
        container, key, path = rng.choice(slots)
        kind = rng.random()
        if kind < 0.7:
            value = copy.deepcopy(rng.choice(WEIRD))
            container[key] = value
            edits.append(f"{path!r} = {value!r}"[:200])
        elif kind < 0.85:
            del container[key]
            edits.append(f"del {path!r}")
        elif isinstance(container, dict):
            container[rng.choice(["extra", "id", "points", "info", "\u2603"])] = copy.deepcopy(rng.choice(WEIRD))
            edits.append(f"add to {path[:-1]!r}")
        else:
            container.append(copy.deepcopy(rng.choice(WEIRD)))
            edits.append(f"append to {path[:-1]!r}")
    return tree, edits


def serialise(rng, tree):
    return json.dumps(tree, indent=rng.choice([None, None, 2]), ensure_ascii=rng.random() < 0.5).encode(
        "utf-8", "surrogatepass")


BYTE_INSERTS = [b"\x00", b"\xff", b"\xc3", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xc0\xaf", b"\"", b"{",
                b"[", b"]", b",", b"NaN", b"-Infinity", b"1e999999", b"1" * 5000, b"-" + b"9" * 400,
                b"\\ud800", b"\\u", b"\\", b"\r\n", b"\t", b"tru", b"nul", b"0x10", b"01", b"1.", b".5"]


def mutate_bytes(rng, data):
    """data with one to four byte-level edits; returns (bytes, list of edits)."""
    data = bytearray(data)
    edits = []
    for _ in range(rng.choice([1, 1, 2, 4])):
        kind = rng.randrange(8)
        pos = rng.randrange(len(data) + 1)
        if kind == 0 and data:
            pos = min(pos, len(data) - 1)
            bit = 1 << rng.randrange(8)
            data[pos] ^= bit
            edits.append(f"flip bit {bit} at {pos}")
        elif kind == 1:
            del data[pos:]
            edits.append(f"truncate at {pos}")
        elif kind == 2:
            ins = rng.choice(BYTE_INSERTS)
            data[pos:pos] = ins
            edits.append(f"insert {bytes(ins[:20])!r} at {pos}")
        elif kind == 3:
            n = rng.randrange(1, 40)
            del data[pos:pos + n]
            edits.append(f"delete {n} at {pos}")
        elif kind == 4:
            bom = rng.choice([b"\xef\xbb\xbf", b"\xff\xfe", b"\xfe\xff"])
            data[0:0] = bom
            edits.append(f"prefix {bytes(bom)!r}")
        elif kind == 5:
            depth = rng.choice([1000, 20000, 200000])
            opener = rng.choice([b"[", b'{"a":'])
            data[pos:pos] = opener * depth
            edits.append(f"insert {opener!r} x {depth} at {pos}")
        elif kind == 6:
            data = bytearray(rng.choice([b"", b" ", b"null", b"[]", b"{}", b"1", b'"x"', b"[1,2]",
                                         b'{"info": []}', b'{"info": {"format": null}}', b'{"images": 3}',
                                         b'{"annotations": "ab"}', b'{"categories": 7}', b'{"categories": "ab"}',
                                         b'{"info": 0, "images": [{}]}', b'{"a": 1, "a": 2}']))
            edits.append(f"replace by {bytes(data)!r}")
        else:
            n = rng.randrange(1, 8)
            chunk = bytes(rng.randrange(256) for _ in range(n))
            data[pos:pos] = chunk
            edits.append(f"insert {chunk!r} at {pos}")
    return bytes(data), edits


def broken_document_bytes(rng):
    """(bytes, description) of a document file broken in one or more ways."""
    tree, edits = mutate_tree(rng) if rng.random() < 0.7 else (copy.deepcopy(BASE), [])
    data = serialise(rng, tree)
    if not edits or rng.random() < 0.25:
        data, more = mutate_bytes(rng, data)
        edits += more
    return data, "; ".join(edits)


# ---- documents made of records ---------------------------------------------

def weird_points(rng):
    """A value for TrakelAnnotation.points: an array of some dtype, shape and
    memory layout, or something that is no array at all."""
    import numpy as np

    n = rng.choice([0, 1, 2, 3, 7])
    base = np.array([[rng.uniform(-5, 70), rng.uniform(-5, 70)] for _ in range(n)], dtype=np.float64).reshape(n, 2)
    kind = rng.randrange(14)
    if kind == 0:
        return base
    if kind == 1:
        dtype = rng.choice([np.float32, np.float16, np.int64, np.int8, np.uint64, bool, np.complex128,
                            object, "U8", "S4", "datetime64[s]"])
        try:
            return base.astype(dtype)
        except (TypeError, ValueError):
            return np.zeros((n, 2), dtype=dtype)
    if kind == 2:
        return np.asfortranarray(np.hstack([base, base]))[:, ::2]  # non-contiguous (N, 2)
    if kind == 3:
        return base[::-1, ::-1]
    if kind == 4:
        ro = base.copy()
        ro.setflags(write=False)
        return ro
    if kind == 5:
        return np.zeros(rng.choice([(3,), (2, 3), (1, 2, 2), (0,), (2, 0), (4, 1), ()]))
    if kind == 6:
        bad = base.copy()
        if n:
            bad.flat[rng.randrange(bad.size)] = rng.choice([np.nan, np.inf, -np.inf, 1e308, -1e308, 5e-324])
        return bad
    if kind == 7:
        return rng.choice([None, 5, "1,2", b"12", {"x": 1}, [[1, "2"]], [[1, None]], [[1], [2, 3]], [(1, 2)],
                           [1, 2, 3], [[1, 2, 3]], [[[1, 2]]], iter([1, 2]), range(4), [2**70, 1]])
    if kind == 8:
        return np.full((rng.choice([1, 5000]), 2), rng.choice([1e15, 1.0625, 2.675, -0.0005]))
    if kind == 9:
        big = np.arange(40, dtype=np.float64).reshape(4, 5, 2)
        return big[:, 1, :]  # a strided view into a larger buffer
    if kind == 10:
        return np.broadcast_to(np.array([1.5, 2.5]), (3, 2))  # stride 0 rows
    if kind == 11:
        return np.ma.masked_array(base, mask=np.zeros_like(base, dtype=bool))
    if kind == 12:
        return base.tolist()
    return base.view(np.recarray) if n else base


def weird_value(rng):
    return copy.deepcopy(rng.choice(WEIRD + [object(), b"bytes", (1, 2), {1, 2}, float, 1 + 2j]))


def broken_records_doc(rng, tj):
    """A TrakelDoc of records that were built with odd values or edited after
    construction (the records are plain mutable attributes); (doc, edits)."""
    doc = tj.TrakelDoc.new([{"id": 1, "name": "road"}, {"id": 2, "name": "rail", "n_points": 3}], source="fuzz")
    edits = []
    for iid in (1, 2):
        parent = {"image": "big.tif", "x0": 10.0, "y0": 0.5, "scale": 2.0} if iid == 2 else None
        doc.add_image(tj.TrakelImage(iid, f"im{iid}.png", 64, 48, parent=parent, geo=dict(GEO)))
    for aid in range(1, rng.choice([2, 4, 6])):
        doc.add_annotation(tj.TrakelAnnotation(aid, rng.choice([1, 2]), rng.choice([1, 2]),
                                               [[1.0, 2.0], [10.0, 12.5]], score=rng.choice([None, 0.5])))
    for _ in range(rng.choice([1, 1, 2, 3])):
        kind = rng.randrange(10)
        anns = [a for a in doc.annotations if isinstance(a, tj.TrakelAnnotation)] if isinstance(
            doc.annotations, list) else []
        images = [im for im in doc.images if isinstance(im, tj.TrakelImage)] if isinstance(doc.images, list) else []
        if kind <= 3 and anns:
            a = rng.choice(anns)
            field = rng.choice(["points", "points", "points", "id", "image_id", "category_id", "iscrowd",
                                "occluded", "attributes", "parent_annotation_id", "cut_ends", "score"])
            value = weird_points(rng) if field == "points" else weird_value(rng)
            setattr(a, field, value)
            edits.append(f"annotation {a.id!r}.{field} = {value!r}"[:300])
        elif kind <= 5 and images:
            im = rng.choice(images)
            field = rng.choice(["id", "file_name", "width", "height", "source", "group", "parent", "geo", "extra"])
            value = weird_value(rng)
            setattr(im, field, value)
            edits.append(f"image.{field} = {value!r}"[:300])
        elif kind == 6:
            field = rng.choice(["categories", "images", "annotations", "info"])
            value = rng.choice([None, (), {}, "ab", 3, iter([]), [None], [{}], [1, 2], {"format": 1}])
            setattr(doc, field, value)
            edits.append(f"doc.{field} = {value!r}"[:300])
        elif kind == 7:
            value = weird_value(rng)
            doc.categories.append(value) if isinstance(doc.categories, list) else None
            edits.append(f"category {value!r}"[:300])
        elif kind == 8:
            if isinstance(doc.info, dict):
                doc.info["self"] = doc.info  # a cycle
                edits.append("info holds itself")
        else:
            try:
                ann = tj.TrakelAnnotation(7, 1, 1, weird_points(rng), cut_ends=weird_value(rng))
                doc.annotations.append(ann)
                edits.append(f"new annotation with points {ann.points!r}"[:300])
            except Exception as e:  # construction may reject the values: that is its right
                edits.append(f"construction rejected: {type(e).__name__}")
    return doc, "; ".join(edits)


# ---- the file reader against the host's json ---------------------------------

def _outcome(call):
    try:
        return "value", call()
    except Exception as e:  # noqa: B902 - the exception is the outcome
        return "error", e


def load_outcomes(tj, path):
    """(outcome of TrakelDoc.load, outcome of the same load through the
    host's json.load); each ("value", doc) or ("error", exception)."""
    import types

    fast = _outcome(lambda: tj.TrakelDoc.load(path))
    real_json = tj.json
    host_json = types.ModuleType("json")
    host_json.load, host_json.loads = json.load, json.loads
    tj.json = host_json
    try:
        host = _outcome(lambda: tj.TrakelDoc.load(path))
    finally:
        tj.json = real_json
    return fast, host


_CONSTANTS = json.loads("[NaN, Infinity, -Infinity]")


def assert_same(a, b, where="document"):
    """a and b are the same value: kinds, key orders, float bits, the json
    module's constant objects, arrays' dtype, shape, layout and bytes."""
    import dataclasses
    import struct

    import numpy as np

    assert type(a) is type(b), f"{where}: {type(a).__name__} vs {type(b).__name__}"
    if isinstance(a, float):
        assert struct.pack("<d", a) == struct.pack("<d", b), f"{where}: {a!r} vs {b!r}"
        for c in _CONSTANTS:
            assert (a is c) == (b is c), f"{where}: one of {a!r}, {b!r} is json's constant"
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b), f"{where}: length {len(a)} vs {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            assert_same(x, y, f"{where}[{i}]")
    elif isinstance(a, dict):
        assert list(a) == list(b), f"{where}: keys {list(a)!r} vs {list(b)!r}"
        for ka, kb in zip(a, b):
            assert_same(ka, kb, f"{where} key {ka!r}")
            assert_same(a[ka], b[kb], f"{where}[{ka!r}]")
    elif isinstance(a, np.ndarray):
        assert (a.dtype, a.shape, a.strides, a.flags.c_contiguous, a.flags.writeable) == (
            b.dtype, b.shape, b.strides, b.flags.c_contiguous, b.flags.writeable), f"{where}: array layout"
        assert a.tobytes() == b.tobytes(), f"{where}: array values"
    elif dataclasses.is_dataclass(a):
        for f in dataclasses.fields(a):
            assert_same(getattr(a, f.name), getattr(b, f.name), f"{where}.{f.name}")
    else:
        assert a == b, f"{where}: {a!r} vs {b!r}"


def assert_same_load(tj, path):
    """TrakelDoc.load gives what the host's json gives: the same document or
    the same exception."""
    (kind, fast), (host_kind, host) = load_outcomes(tj, path)
    if host_kind == "error":
        assert kind == "error", f"the host raised {host!r}, the reader returned a document"
        assert (type(fast), fast.args) == (type(host), host.args), f"{fast!r} vs the host's {host!r}"
    else:
        assert kind == "value", f"the reader raised {fast!r}, the host returned a document"
        assert_same(fast, host)

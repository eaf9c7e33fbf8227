"""Fuzzing of the document writers with broken documents and odd output
paths: an exception or a written file, never a crash or a hang; a file that
a writer reports as written holds valid JSON."""
import json
import math
import os

import pytest

import docgen
from fuzzkit import Case, Fault, attempt, check, workdir


def out_path(rng):
    wd = workdir()
    r = rng.random()
    if r < 0.8:
        return os.path.join(wd, rng.choice(["out.json", "sub/dir/out.json", "out", "\u00e9t\u00e9.json"]))
    return rng.choice(["", wd, os.path.join(wd, "a\x00b.json"), os.path.join(wd, "x" * 300 + ".json"),
                       os.path.join(wd, "file.txt", "out.json"), b"bytes.json", 7, None])


def broken_doc(rng, tj):
    if rng.random() < 0.5:
        return docgen.broken_records_doc(rng, tj)
    data, edits = docgen.broken_document_bytes(rng)
    path = os.path.join(workdir(), "input.json")
    with open(path, "wb") as f:
        f.write(data)
    try:
        return tj.TrakelDoc.load(path), "loaded: " + edits
    except Exception:
        tree, edits = docgen.mutate_tree(rng)
        with open(path, "w") as f:
            json.dump(tree, f)
        try:
            return tj.TrakelDoc.load(path), "loaded: " + "; ".join(edits)
        except Exception:
            return docgen.broken_records_doc(rng, tj)


def _reject_constant(token):
    raise ValueError(f"{token} is not JSON")


def _check_written(requested, result, strict):
    """A writer that returns has written exactly the path asked for: a
    regular file holding one JSON value (strict JSON when strict), and no
    temporary file beside it."""
    if result is None:
        return
    from pathlib import Path

    if result != Path(requested):
        raise Fault(f"returned {result!r} for {requested!r}")
    name = os.fspath(result)
    if "\x00" in name:
        raise Fault(f"reported {name!r} as written")
    if not os.path.isfile(name) or os.path.islink(name):
        raise Fault(f"{name!r} is not a regular file after the write")
    with open(name, "rb") as f:
        text = f.read().decode("utf-8")
    try:
        json.loads(text, parse_constant=_reject_constant if strict else None)
    except ValueError as e:
        raise Fault(f"{name!r} does not hold valid JSON: {e}") from e
    if os.path.lexists(name + ".tmp"):
        raise Fault(f"{name!r}.tmp is left after a successful write")


def gen_write_trakel(rng):
    tj = pytest.importorskip("norvex_trakel.data.trakel_json")
    from norvex_trakel.infer.writers.trakel import write_trakel

    doc, edits = broken_doc(rng, tj)
    indent = rng.choice([None, 2, 0, -3, 2.7, True, "2", math.nan, 2**70])

    def call():
        with open(os.path.join(workdir(), "file.txt"), "w"):
            pass
        path = out_path(rng)
        _check_written(path, attempt(write_trakel, doc, path, indent), strict=False)
    return Case(f"write_trakel(indent={indent!r}) of {edits}", call)


def test_write_trakel(fuzz):
    pytest.importorskip("norvex_trakel.infer.writers.trakel")
    check(fuzz, "gen_write_trakel", 250)


def gen_write_mapfeatures(rng):
    tj = pytest.importorskip("norvex_trakel.data.trakel_json")
    from norvex_trakel.infer.writers.mapfeatures import write_mapfeatures
    from norvex_trakel.labelspace import LabelSpace

    doc, edits = broken_doc(rng, tj)
    labelspace = rng.choice([None, None, LabelSpace(["road", "rail"]), LabelSpace(["only"]), "x", 3])
    flags = dict(to_wgs84=rng.choice([True, False, None, 0, "x"]), dissolve_chips=rng.choice([False, True, 1]))

    def call():
        with open(os.path.join(workdir(), "file.txt"), "w"):
            pass
        path = out_path(rng)
        _check_written(path, attempt(write_mapfeatures, doc, path, labelspace, **flags), strict=True)
    return Case(f"write_mapfeatures(labelspace={labelspace!r}, {flags}) of {edits}", call)


def test_write_mapfeatures(fuzz):
    pytest.importorskip("norvex_trakel.infer.writers.mapfeatures")
    check(fuzz, "gen_write_mapfeatures", 250)

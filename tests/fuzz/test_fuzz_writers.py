"""Fuzzing of the document writers with broken documents and odd output
paths: an exception or a written file, never a crash or a hang; a file that
a writer reports as written holds valid JSON."""
import json
import math
import os

import pytest

import docgen
from fuzzkit import Case, attempt, check, workdir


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


def _check_written(result):
    if result is not None and os.path.isfile(result):
        with open(result, "rb") as f:
            json.loads(f.read().decode("utf-8"))


def gen_write_trakel(rng):
    tj = pytest.importorskip("norvex_trakel.data.trakel_json")
    from norvex_trakel.infer.writers.trakel import write_trakel

    doc, edits = broken_doc(rng, tj)
    indent = rng.choice([None, 2, 0, -3, 2.7, True, "2", math.nan, 2**70])

    def call():
        with open(os.path.join(workdir(), "file.txt"), "w"):
            pass
        _check_written(attempt(write_trakel, doc, out_path(rng), indent))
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
        _check_written(attempt(write_mapfeatures, doc, out_path(rng), labelspace, **flags))
    return Case(f"write_mapfeatures(labelspace={labelspace!r}, {flags}) of {edits}", call)


def test_write_mapfeatures(fuzz):
    pytest.importorskip("norvex_trakel.infer.writers.mapfeatures")
    check(fuzz, "gen_write_mapfeatures", 250)

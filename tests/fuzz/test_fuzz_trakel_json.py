"""Fuzzing of the TrakelJSON reader and of the document operations: mutated
and truncated files and records holding values of every wrong kind must give
an exception, never a crash or a hang; a document that saves loads back."""
import os

import pytest

import docgen
from fuzzkit import Case, attempt, check, workdir

NDIGITS = [3, 3, 0, -1, 5, 17, 400, -400, 2**40, -(2**63), 2.7, True, "3", None]
INDENTS = [None, None, 0, 2, -1, 2.9, True, "2", 2**70]
ODD_IDS = [1, 2, 0, -1, 2**70, 1.0, "1", None, (1,)]


def exercise(rng, tj, doc, roundtrip):
    """Every document operation once, each allowed to reject the document;
    with roundtrip, a document that saves must load back."""
    attempt(len, doc)
    attempt(repr, doc)
    attempt(doc.to_dict)
    attempt(doc.validate)
    attempt(doc.validate, image_root=workdir(), check_files=True)
    ids = attempt(lambda: doc.category_ids)
    for cid in sorted(ids or [], key=repr)[:2] + [rng.choice(ODD_IDS)]:
        attempt(doc.category_name, cid)
        attempt(doc.n_points_of, cid)
    for op in (doc.image_by_id, doc.anns_by_image, doc.per_class_counts, doc.next_image_id,
               doc.next_annotation_id):
        attempt(op)
    attempt(doc.subset, rng.choice([[1, 2], [], [1, "x"], None, {3}, "12", [2**70]]))
    attempt(doc.merge, doc)
    for a in list(doc.annotations)[:4] if isinstance(doc.annotations, list) else []:
        attempt(lambda: a.n_vertices)
        attempt(getattr(a, "to_dict", None) or (lambda: None), rng.choice(NDIGITS))
        attempt(repr, a)
        attempt(lambda: a == a)
    for im in list(doc.images)[:3] if isinstance(doc.images, list) else []:
        attempt(getattr(im, "to_dict", None) or (lambda: None))
    out = os.path.join(workdir(), "saved.json")
    if os.path.exists(out):
        os.remove(out)
    indent = rng.choice(INDENTS)
    if attempt(doc.save, out, indent=indent) is None and os.path.exists(out) and roundtrip:
        try:
            again = tj.TrakelDoc.load(out)
        except Exception as e:
            raise AssertionError(f"a saved document does not load back ({indent=}): {type(e).__name__}: {e}")
        exercise_loaded_once(again)


def exercise_loaded_once(doc):
    attempt(doc.validate)
    attempt(doc.to_dict)


def gen_load(rng):
    tj = pytest.importorskip("norvex_trakel.data.trakel_json")
    data, edits = docgen.broken_document_bytes(rng)

    def call():
        path = os.path.join(workdir(), "input.json")
        with open(path, "wb") as f:
            f.write(data)
        doc = tj.TrakelDoc.load(path)
        exercise(rng, tj, doc, roundtrip=True)
    return Case(f"TrakelDoc.load of {len(data)} bytes ({edits}), starting {data[:120]!r}", call)


def test_load_broken_files(fuzz):
    pytest.importorskip("norvex_trakel.data.trakel_json")
    check(fuzz, "gen_load", 300)


def gen_records(rng):
    tj = pytest.importorskip("norvex_trakel.data.trakel_json")
    doc, edits = docgen.broken_records_doc(rng, tj)
    return Case(f"document of edited records: {edits}", lambda: exercise(rng, tj, doc, roundtrip=False))


def test_documents_of_broken_records(fuzz):
    pytest.importorskip("norvex_trakel.data.trakel_json")
    check(fuzz, "gen_records", 300)

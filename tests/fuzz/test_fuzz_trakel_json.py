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
        docgen.assert_same_load(tj, out)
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
        docgen.assert_same_load(tj, path)  # the same document or exception as the host's json.load gives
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


# ---- the reader against the host's json -----------------------------------------

def _doc(annotations='[{"id": 1, "image_id": 1, "category_id": 1, "points": [[1.5, 2.0]]}]', info='{}', more=""):
    return f'{{"info": {info}, "categories": [{{"id": 1, "name": "road"}}], "images": [], ' \
           f'"annotations": {annotations}{more}}}'


def _points(points):
    return _doc(f'[{{"id": 1, "image_id": 1, "category_id": 1, "points": {points}}}]')


def _info(value):
    return _doc(info=f'{{"v": {value}}}')


TRICKY = [
    # numbers, read as float() and int() read their tokens
    *[_info(v) for v in ["0.1", "2.675", "1e400", "-1e400", "1e-400", "-0.0", "-0", "0e999", "1E+2", "5e-324",
                         "2.2250738585072011e-308", "1.7976931348623157e308", "1.7976931348623159e308",
                         "9007199254740993", "9007199254740993.0", "123456789012345678", "1234567890123456789",
                         "-" + "9" * 400, "0." + "3" * 80, "7" * 30 + "e-30", "1" * 4300, "1" * 4301,
                         "0.1000000000000000055511151231257827021181583404541015625", "[NaN, Infinity, -Infinity]"]],
    # vertex arrays in every form points_array meets
    *[_points(p) for p in ["[]", "[[1.5, 2.5], [3.0, -4e-3]]", "[1.5, 2.5, 3.0, 4.0]", "[1.5, 2.5, 3.0]",
                           "[[1, 2], [3.0, 4.0]]", "[[1.0, 2.0], [3, 4]]", "[0, 0, 5, 5]", "[[1.0, 2.0, 3.0]]",
                           "[[1.0], [2.0]]", "[[1.0, 2.0], 3.0]", "[1.0, [2.0, 3.0]]", "[[NaN, Infinity]]",
                           "[[-Infinity, 1e999]]", "[[1e-400, -0.0]]", "[[true, false]]", "[[null, 1.0]]",
                           '[["1", "2"]]', "[[[1.0, 2.0]]]", "{}", '"ab"', "null", "7", "[[2e53, 1.0]]",
                           "[[" + "1" * 30 + ".0, 1.0]]", "[[" + "2" * 20 + ", 1.0]]", "[ [ 1.0 , 2.0 ] ]"]],
    # duplicate members: the last wins, in the first one's place
    '{"info": {"format": "x"}, "info": {}, "annotations": [], "annotations": 5}',
    '{"annotations": [{"id": 1, "image_id": 1, "category_id": 1, "points": [[1.0, 2.0]], "points": [[3, 4]]}]}',
    '{"annotations": [{"id": 1, "image_id": 1, "category_id": 1, "points": [[1, 2]], "points": [[3.0, 4.0]]}]}',
    '{"images": [{"id": 1, "file_name": "a", "width": 1, "height": 1, "k": 1, "j": 2, "k": 3}]}',
    '{"\\u0069nfo": {"format": "other"}}',
    # strings
    '{"info": {"s": "a\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000\\u00e9\\u2028\\ud83d\\ude00 \\ud800 \\udc00x \\ud800\\u0041"}}',
    '{"info": {"\\ud800": 1, "caf\u00e9": "\u6f22\U0001f600"}}',
    '{"images": [{"id": 1, "file_name": "\\udfff", "width": 1, "height": 1, "\\ud800k": "v"}]}',
    # layout and the top level
    '\r\n\t {"info" :\r\n {} } \n', "[]", "1", '"x"', "null", "{}", "[1, 2]", '{"info": []}', '{"info": [1]}',
    '{"info": {"format": null}}', '{"info": {"format": 1}}', '{"images": 3}', '{"images": "ab"}',
    '{"categories": "ab"}', '{"categories": 7}', '{"annotations": {"a": {"points": [1.0, 2.0]}}}',
    '{"annotations": [{"points": [1.0, 2.0]}]}', '{"annotations": [7]}', '{"info": {"a": 1}, "x": [1, 2, {}]}',
    '{"info": {"d": ' + "[" * 150 + "]" * 150 + '}}', '{"info": {"d": ' + "[" * 5000 + "]" * 5000 + '}}',
]

TRICKY_BYTES = [
    b"", b" ", b"\xef\xbb\xbf{}", b'{"info": {"s": "\xff"}}', b'{"info": {"s": "\xed\xa0\x80"}}', b"{\xc3\xa9}",
    b'{"info": {"s": "\xc3"}}', b'{"info": {}} x', b'{"info": {},}', b'{"a": [1,]}', b'{"a": 01}', b'{"a": 1.}',
    b'{"a": .5}', b'{"a": -}', b'{"a": Inf}', b'{"a": -NaN}', b'{"a": nan}', b'{"a": tru}', b'{"a": "\\x"}',
    b'{"a": "\\u12G4"}', b'{"a": "\x01"}', b'{"a": "a\r\nb"}', b'{"a": "abc', b'{"a": 1e}', b'{"a": [1 2]}',
]


@pytest.mark.parametrize("data", [t.encode("utf-8", "surrogatepass") for t in TRICKY] + TRICKY_BYTES,
                         ids=lambda d: repr(d[:60]))
def test_load_gives_what_the_hosts_json_gives(tmp_path, data):
    tj = pytest.importorskip("norvex_trakel.data.trakel_json")
    path = tmp_path / "doc.json"
    path.write_bytes(data)
    docgen.assert_same_load(tj, path)


def test_load_follows_the_integer_digit_limit(tmp_path):
    import sys

    tj = pytest.importorskip("norvex_trakel.data.trakel_json")
    path = tmp_path / "doc.json"
    path.write_text(_info("1" * 700))
    limit = sys.get_int_max_str_digits()
    try:
        for digits in (640, 700, 0):
            sys.set_int_max_str_digits(digits)
            docgen.assert_same_load(tj, path)
    finally:
        sys.set_int_max_str_digits(limit)


def _number_token(rng):
    """A number token of the kinds that decide rounding: digits of the exact
    midpoint between two neighbouring doubles cut at some length, repr()s,
    long and short integers, exponents near the ends of the range."""
    import math
    from decimal import Decimal, getcontext

    kind = rng.randrange(6)
    if kind == 0:
        getcontext().prec = 800
        a = abs(rng.choice([rng.uniform(0, 2000), rng.uniform(0, 1) * 10 ** rng.randint(-320, 308),
                            float(rng.getrandbits(53))]))
        b = math.nextafter(a, math.inf)
        digits = format((Decimal(a) + Decimal(b)) / 2, "f").rstrip("0")
        if "." not in digits:
            digits += ".0"
        digits = digits[:rng.randint(digits.index(".") + 2, len(digits) + 1)]
        return rng.choice(["", "-"]) + digits + rng.choice(["", "1", "9", "0001"])
    if kind == 1:
        return repr(rng.uniform(-1e6, 1e6) * 10 ** rng.randint(-30, 30))
    if kind == 2:
        return rng.choice(["", "-"]) + str(rng.getrandbits(rng.randint(1, 90)))
    if kind == 3:
        mantissa = str(rng.getrandbits(rng.randint(1, 70)))
        return f"{mantissa[:1]}.{mantissa[1:] or '0'}e{rng.choice(['', '+', '-'])}{rng.randint(0, 400)}"
    if kind == 4:
        return rng.choice(["0", "-0", "0.0", "-0.0", "0e0", "1e-324", "2.4703282292062327e-324",
                           "2.4703282292062328e-324", "1.7976931348623158e308", "NaN", "Infinity", "-Infinity"])
    return f"{rng.randint(0, 10**rng.randint(1, 18))}.{rng.randint(0, 10**rng.randint(1, 18))}"


def gen_numbers_match_host(rng):
    tj = pytest.importorskip("norvex_trakel.data.trakel_json")
    pairs = ", ".join(f"[{_number_token(rng)}, {_number_token(rng)}]" for _ in range(rng.randint(1, 30)))
    values = ", ".join(f'"v{i}": {_number_token(rng)}' for i in range(rng.randint(1, 10)))
    text = _doc(f'[{{"id": 1, "image_id": 1, "category_id": 1, "points": [{pairs}], "score": '
                f'{_number_token(rng)}}}]', info=f"{{{values}}}")

    def call():
        path = os.path.join(workdir(), "numbers.json")
        with open(path, "w") as f:
            f.write(text)
        docgen.assert_same_load(tj, path)
    return Case(f"numbers: {text[:1500]}", call, allowed=())


def test_numbers_read_as_the_hosts_json_reads_them(fuzz):
    pytest.importorskip("norvex_trakel.data.trakel_json")
    check(fuzz, "gen_numbers_match_host", 300)

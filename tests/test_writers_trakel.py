import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from norvex_trakel.data.trakel_json import TrakelAnnotation, TrakelDoc, TrakelImage
from norvex_trakel.infer.writers import trakel
from norvex_trakel.infer.writers.trakel import write_trakel


class RecordingDoc:
    """Stands in for a document: records how save is called."""

    def __init__(self):
        self.calls = []

    def save(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "ignored"


@pytest.fixture
def doc():
    d = TrakelDoc.new([{"id": 1, "name": "r\u00f6ad", "n_points": 2}], source="unit")
    d.add_image(TrakelImage(1, "a.png", 10, 10))
    d.add_annotation(TrakelAnnotation(1, 1, 1, [[0.5, 1.0], [2.0, 3.25]], score=0.5))
    return d


def test_module_names():
    assert trakel.__all__ == ["write_trakel"]


@pytest.mark.parametrize("indent", [None, 2])
def test_writes_the_document_and_returns_a_path(doc, tmp_path, indent):
    target = tmp_path / "a" / "b" / "out.json"
    result = write_trakel(doc, str(target), indent=indent)
    assert isinstance(result, Path) and result == target
    text = target.read_text(encoding="utf-8")
    assert text == json.dumps(doc.to_dict(), indent=indent)
    assert ("\n" in text) == (indent is not None)
    assert not (tmp_path / "a" / "b" / "out.json.tmp").exists()


@pytest.mark.parametrize("indent, passed", [
    (None, None), (2, 2), (2.0, 2), (2.7, 2), (-1.5, -1), (True, 1), (np.int64(3), 3),
])
def test_indent_conversion(tmp_path, indent, passed):
    d = RecordingDoc()
    out = write_trakel(d, tmp_path / "x.json", indent)
    [(args, kwargs)] = d.calls
    assert args == (out,) and isinstance(args[0], Path)
    assert list(kwargs) == ["indent"] and kwargs["indent"] == passed and type(kwargs["indent"]) is type(passed)


@pytest.mark.parametrize("indent", ["2", [2], b"2"])
def test_non_numeric_indent_fails_before_the_disk(tmp_path, indent):
    d = RecordingDoc()
    with pytest.raises(TypeError):
        write_trakel(d, tmp_path / "new" / "x.json", indent=indent)
    assert not (tmp_path / "new").exists() and d.calls == []


def test_path_handling(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    d = RecordingDoc()
    assert write_trakel(d, "plain.json") == Path("plain.json")
    assert list(tmp_path.iterdir()) == []  # the parent is the working directory; nothing is created
    assert write_trakel(doc=d, out_path=tmp_path / "p" / "q.json", indent=None) == tmp_path / "p" / "q.json"
    assert (tmp_path / "p").is_dir()
    with pytest.raises(TypeError):
        write_trakel(d, 5)
    with pytest.raises(TypeError):
        write_trakel(d)
    with pytest.raises(TypeError):
        write_trakel(d, "a.json", 2, 3)


def test_failures_reach_the_caller(tmp_path):
    (tmp_path / "file").write_text("")
    with pytest.raises(OSError):
        write_trakel(RecordingDoc(), tmp_path / "file" / "x.json")
    with pytest.raises(AttributeError):
        write_trakel(object(), tmp_path / "made" / "x.json")
    assert (tmp_path / "made").is_dir()  # the directory comes before the save


def test_replaces_the_target_and_a_stale_temporary(doc, tmp_path):
    target = tmp_path / "out.json"
    target.write_text("old")
    (tmp_path / "out.json.tmp").write_text("stale " * 1000)
    write_trakel(doc, target)
    assert json.loads(target.read_text()) == doc.to_dict()
    assert not (tmp_path / "out.json.tmp").exists()


def test_initialisation_needs_the_document_module():
    code = ("import sys; sys.modules['norvex_trakel.data.trakel_json'] = None\n"
            "try:\n    import norvex_trakel.infer.writers.trakel\nexcept ImportError as e:\n    print('ImportError')\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.stdout == "ImportError\n"

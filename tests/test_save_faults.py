"""A save killed part-way (SIGKILL of the writing process at several moments
and sizes) leaves the target with its old content or its new content, whole,
and the next save to the same target succeeds."""
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
GEO = {"crs": "EPSG:32633", "transform": [500000.0, 0.5, 0.0, 5000000.0, 0.0, -0.5]}
WRITER_MODULES = {
    "TrakelDoc.save": "norvex_trakel.data.trakel_json",
    "write_trakel": "norvex_trakel.infer.writers.trakel",
    "write_mapfeatures": "norvex_trakel.infer.writers.mapfeatures",
}
# Annotations x vertices: below the writer's 1 MiB buffer (one write at the
# end) and well above it (many writes).
SIZES = {"small": (40, 50), "large": (800, 250)}


def make_doc(n_annotations, n_vertices, seed):
    from norvex_trakel.data.trakel_json import TrakelAnnotation, TrakelDoc, TrakelImage

    rng = np.random.default_rng(seed)
    doc = TrakelDoc.new([{"id": 1, "name": "road"}, {"id": 2, "name": "rail"}], source=f"seed {seed}")
    doc.add_image(TrakelImage(1, "a.png", 1000, 1000, geo=dict(GEO)))
    for i in range(n_annotations):
        doc.add_annotation(TrakelAnnotation(i + 1, 1, 1 + i % 2, rng.random((n_vertices, 2)) * 1000,
                                            score=float(rng.random())))
    return doc


def save(writer, doc, path):
    if writer == "TrakelDoc.save":
        doc.save(path)
    elif writer == "write_trakel":
        from norvex_trakel.infer.writers.trakel import write_trakel
        write_trakel(doc, path)
    else:
        from norvex_trakel.infer.writers.mapfeatures import write_mapfeatures
        write_mapfeatures(doc, path)


def _fork_server():
    """Imports the writers once, then forks one saving process per request,
    so that every kill costs a fork instead of an interpreter start."""
    import json

    for module in WRITER_MODULES.values():
        try:
            __import__(module)
        except ImportError:
            pass
    print("ready", flush=True)
    for line in sys.stdin:
        writer, n_annotations, n_vertices, seed, path = json.loads(line)
        pid = os.fork()
        if pid == 0:
            try:
                doc = make_doc(n_annotations, n_vertices, seed)
                print("saving", os.getpid(), flush=True)
                save(writer, doc, path)
                print("saved", flush=True)
                time.sleep(60)
            finally:
                os._exit(1)
        _, status = os.waitpid(pid, 0)
        print("exit", -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status), flush=True)


@pytest.fixture(scope="module")
def saver():
    """A fork server for the saving processes of this module."""
    code = f"import sys; sys.path.insert(0, {HERE!r}); import test_save_faults as t; t._fork_server()"
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    yield proc
    proc.stdin.close()
    proc.wait(30)
    proc.stdout.close()


def contents(writer, doc, path):
    save(writer, doc, path)
    with open(path, "rb") as f:
        return f.read()


def kill_while_saving(saver, writer, size, seed, target, moment, new_length):
    """Has the fork server save a document to target and SIGKILLs the saving
    process at the moment given: once the temporary file exists, once it holds
    half or all of the new content, or once it has been renamed over the
    target; or when the save is over, should that come first."""
    import json

    tmp = target + ".tmp"
    saver.stdin.write(json.dumps([writer, *SIZES[size], seed, target]) + "\n")
    saver.stdin.flush()
    word, pid = saver.stdout.readline().split()
    assert word == "saving"
    want = {"created": 0, "half": new_length // 2, "full": new_length, "renamed": float("inf")}[moment]
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            if os.stat(tmp).st_size >= want:
                break
        except FileNotFoundError:
            if os.path.exists(target) and os.path.getsize(target) == new_length:
                break  # renamed already: the save is over
    os.kill(int(pid), signal.SIGKILL)
    lines = []
    while not (lines and lines[-1].startswith("exit")):
        lines.append(saver.stdout.readline())
    assert lines[-1].split() == ["exit", str(-signal.SIGKILL)], f"the saving process failed: {lines}"


@pytest.mark.parametrize("writer", list(WRITER_MODULES))
@pytest.mark.parametrize("size", list(SIZES))
@pytest.mark.parametrize("moment", ["created", "half", "full", "renamed"])
def test_killed_save_leaves_old_or_new_content(saver, writer, size, moment, tmp_path):
    pytest.importorskip(WRITER_MODULES[writer])
    old_doc, seed = make_doc(3, 4, 1), 2
    old = contents(writer, old_doc, str(tmp_path / "old.json"))
    new = contents(writer, make_doc(*SIZES[size], seed), str(tmp_path / "new.json"))
    target = str(tmp_path / "out" / "doc.json")
    save(writer, old_doc, target)

    kill_while_saving(saver, writer, size, seed, target, moment, len(new))
    with open(target, "rb") as f:
        left = f.read()
    assert left in (old, new), f"target holds {len(left)} bytes, neither the old {len(old)} nor the new {len(new)}"

    later = make_doc(5, 6, 3)
    expected = contents(writer, later, str(tmp_path / "later.json"))
    save(writer, later, target)
    with open(target, "rb") as f:
        assert f.read() == expected
    assert not os.path.exists(target + ".tmp")


def test_killed_first_save_leaves_no_target_or_the_whole_file(saver, tmp_path):
    pytest.importorskip("norvex_trakel.data.trakel_json")
    from norvex_trakel.data.trakel_json import TrakelDoc

    new = contents("TrakelDoc.save", make_doc(*SIZES["large"], 4), str(tmp_path / "new.json"))
    target = str(tmp_path / "doc.json")
    kill_while_saving(saver, "TrakelDoc.save", "large", 4, target, "half", len(new))
    if os.path.exists(target):
        with open(target, "rb") as f:
            assert f.read() == new
    make_doc(2, 2, 5).save(target)
    assert len(TrakelDoc.load(target).annotations) == 2


@pytest.mark.parametrize("writer", list(WRITER_MODULES))
def test_interrupted_save_leaves_old_target(writer, tmp_path):
    """Ctrl-C during a long save raises KeyboardInterrupt from within the save
    and leaves the old target."""
    import _thread
    import threading

    pytest.importorskip(WRITER_MODULES[writer])
    old_doc = make_doc(3, 4, 1)
    target = str(tmp_path / "doc.json")
    save(writer, old_doc, target)
    with open(target, "rb") as f:
        old = f.read()
    big = make_doc(60000, 20, 2)

    def interrupt_once_started():
        while not os.path.exists(target + ".tmp"):
            time.sleep(0.001)
        _thread.interrupt_main()

    threading.Thread(target=interrupt_once_started, daemon=True).start()
    returned = False
    with pytest.raises(KeyboardInterrupt):
        save(writer, big, target)
        returned = True
        time.sleep(10)  # an interrupt the save did not see lands here
    assert not returned
    with open(target, "rb") as f:
        assert f.read() == old

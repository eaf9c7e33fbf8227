"""Saves under hostile conditions, for every writer: a save killed part-way
(SIGKILL of the writing process at several moments and sizes) or interrupted
leaves the target with its old content or its new content, whole, and the
next save to the same target succeeds; concurrent saves to one target never
mix; the temporary path is never followed or reused; names open() refuses,
targets that are not regular files and a failed directory sync are errors;
a re-saved file keeps its permissions."""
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


class Stop(Exception):
    """What a signal handler of the tests raises besides KeyboardInterrupt."""


@pytest.mark.parametrize("writer", list(WRITER_MODULES))
@pytest.mark.parametrize("exception", [KeyboardInterrupt, Stop])
def test_interrupted_save_leaves_old_target(writer, exception, tmp_path):
    """A signal during a long save runs its handler from within the save, whose
    exception (KeyboardInterrupt for Ctrl-C) ends it and leaves the old target."""
    pytest.importorskip(WRITER_MODULES[writer])
    old_doc = make_doc(3, 4, 1)
    target = str(tmp_path / "doc.json")
    save(writer, old_doc, target)
    with open(target, "rb") as f:
        old = f.read()
    big = make_doc(60000, 20, 2)

    def handler(signum, frame):
        raise exception

    previous = signal.signal(signal.SIGALRM, handler)
    returned = False
    try:
        with pytest.raises(exception):
            signal.setitimer(signal.ITIMER_REAL, 0.05)
            save(writer, big, target)
            returned = True
            time.sleep(10)  # a signal the save did not see lands here
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert not returned
    with open(target, "rb") as f:
        assert f.read() == old


# ---- concurrent saves -------------------------------------------------------

# (annotations, seed) of the two versions: files of about 1 MiB, so that the
# writers' system calls overlap.
VERSIONS = [(2500, 1), (1800, 2)]

def _save_rounds(writer, n_annotations, seed, target, rounds):
    doc = make_doc(n_annotations, 20, seed)
    for _ in range(rounds):
        save(writer, doc, target)


@pytest.mark.parametrize("writer", list(WRITER_MODULES))
@pytest.mark.parametrize("workers", ["processes", "threads"])
def test_concurrent_saves_never_mix(writer, workers, tmp_path):
    """Two writers save different documents to one target over and over while
    a reader reads it: every read and the final file are one whole version."""
    import threading

    pytest.importorskip(WRITER_MODULES[writer])
    versions = {contents(writer, make_doc(n, 20, seed), str(tmp_path / f"v{seed}.json")) for n, seed in VERSIONS}
    target = str(tmp_path / "doc.json")
    rounds = 30
    if workers == "processes":
        code = (f"import sys; sys.path.insert(0, {HERE!r}); import test_save_faults as t; "
                f"t._save_rounds(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], {rounds})")
        procs = [subprocess.Popen([sys.executable, "-c", code, writer, str(n), str(seed), target])
                 for n, seed in VERSIONS]
        running = lambda: any(p.poll() is None for p in procs)  # noqa: E731
    else:
        errors = []

        def rounds_noting_errors(*args):
            try:
                _save_rounds(*args)
            except Exception as e:  # noqa: B902 - asserted below
                errors.append(e)

        threads = [threading.Thread(target=rounds_noting_errors, args=(writer, n, seed, target, rounds))
                   for n, seed in VERSIONS]
        for t in threads:
            t.start()
        running = lambda: any(t.is_alive() for t in threads)  # noqa: E731
    reads = mixed = 0
    while running():
        try:
            with open(target, "rb") as f:
                seen = f.read()
        except FileNotFoundError:
            continue
        reads += 1
        mixed += seen not in versions
    if workers == "processes":
        assert [p.wait() for p in procs] == [0, 0]
    else:
        for t in threads:
            t.join()
        assert errors == []
    assert mixed == 0, f"{mixed} of {reads} reads held neither version"
    with open(target, "rb") as f:
        assert f.read() in versions
    assert not os.path.exists(target + ".tmp")


# ---- hostile paths ------------------------------------------------------------

@pytest.mark.parametrize("writer", list(WRITER_MODULES))
def test_link_at_temporary_path_is_not_followed(writer, tmp_path):
    pytest.importorskip(WRITER_MODULES[writer])
    doc = make_doc(3, 4, 1)
    expected = contents(writer, doc, str(tmp_path / "expected.json"))
    victim = tmp_path / "victim"
    victim.write_bytes(b"secret")
    victim.chmod(0o600)
    target = tmp_path / "doc.json"
    os.symlink(victim, str(target) + ".tmp")
    save(writer, doc, str(target))
    assert victim.read_bytes() == b"secret"
    assert not target.is_symlink() and target.read_bytes() == expected
    assert not os.path.lexists(str(target) + ".tmp")


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to plant another user's file")
@pytest.mark.parametrize("writer", list(WRITER_MODULES))
def test_another_users_temporary_file_is_not_reused(writer, tmp_path):
    pytest.importorskip(WRITER_MODULES[writer])
    target = tmp_path / "doc.json"
    planted = tmp_path / "doc.json.tmp"
    planted.write_bytes(b"planted")
    os.chown(planted, 4321, 4321)
    planted.chmod(0o666)
    old_umask = os.umask(0o022)
    try:
        save(writer, make_doc(3, 4, 1), str(target))
    finally:
        os.umask(old_umask)
    st = os.stat(target)
    assert (st.st_uid, st.st_mode & 0o777) == (0, 0o644)
    assert not os.path.lexists(planted)


NUL_NAMES = ["report\x00.json", "sub\x00dir/doc.json"]


@pytest.mark.parametrize("writer", list(WRITER_MODULES))
@pytest.mark.parametrize("name", NUL_NAMES)
def test_null_byte_in_name_changes_nothing(writer, name, tmp_path):
    pytest.importorskip(WRITER_MODULES[writer])
    (tmp_path / "report").write_bytes(b"kept")
    with pytest.raises(ValueError, match="embedded null byte"):
        save(writer, make_doc(3, 4, 1), str(tmp_path / name))
    assert sorted(os.listdir(tmp_path)) == ["report"]
    assert (tmp_path / "report").read_bytes() == b"kept"


def _special_files(tmp_path):
    """Targets that are not regular files: name -> how to make one there."""
    import socket

    def sock(path):
        s = socket.socket(socket.AF_UNIX)
        s.bind(path)
        s.close()

    def linked_fifo(path):
        os.mkfifo(path + ".fifo")
        os.symlink(path + ".fifo", path)

    made = {"fifo": os.mkfifo, "socket": sock, "link to a fifo": linked_fifo, "directory": os.mkdir}
    if os.geteuid() == 0:
        import stat
        made["device"] = lambda path: os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    return made


@pytest.mark.parametrize("writer", list(WRITER_MODULES))
def test_target_that_is_not_a_regular_file_is_refused(writer, tmp_path):
    pytest.importorskip(WRITER_MODULES[writer])
    for kind, make in _special_files(tmp_path).items():
        target = str(tmp_path / kind.replace(" ", "_"))
        make(target)
        before = os.lstat(target)
        with pytest.raises(OSError) as e:
            save(writer, make_doc(3, 4, 1), target)
        assert e.value.filename == target, kind
        assert "not a regular file" in str(e.value) or isinstance(e.value, IsADirectoryError), kind
        after = os.lstat(target)
        assert (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode), kind
        assert not os.path.lexists(target + ".tmp"), kind


# ---- permissions ------------------------------------------------------------

@pytest.mark.parametrize("writer", list(WRITER_MODULES))
def test_resave_keeps_permissions_and_new_files_follow_umask(writer, tmp_path):
    pytest.importorskip(WRITER_MODULES[writer])
    doc = make_doc(3, 4, 1)
    old_umask = os.umask(0o027)
    try:
        fresh = tmp_path / "fresh.json"
        save(writer, doc, str(fresh))
        assert os.stat(fresh).st_mode & 0o7777 == 0o640
        kept = tmp_path / "kept.json"
        save(writer, doc, str(kept))
        kept.chmod(0o604)
        if os.geteuid() == 0:
            os.chown(kept, 4321, 4322)
        save(writer, doc, str(kept))
    finally:
        os.umask(old_umask)
    st = os.stat(kept)
    assert st.st_mode & 0o7777 == 0o604
    if os.geteuid() == 0:
        assert (st.st_uid, st.st_gid) == (4321, 4322)


# ---- failed directory sync ----------------------------------------------------

FAILING_DIRECTORY_FSYNC = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
int fsync(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EIO;
    return -1;
  }
  return ((int (*)(int))dlsym(RTLD_NEXT, "fsync"))(fd);
}
"""


@pytest.fixture(scope="module")
def failing_directory_fsync(tmp_path_factory):
    """A preload library whose fsync fails with EIO on directories."""
    import shutil

    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler for the preload library")
    d = tmp_path_factory.mktemp("preload")
    (d / "fsync.c").write_text(FAILING_DIRECTORY_FSYNC)
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(d / "fsync.so"), str(d / "fsync.c"), "-ldl"], check=True)
    return str(d / "fsync.so")


@pytest.mark.parametrize("writer", list(WRITER_MODULES))
def test_failed_directory_sync_is_reported(writer, failing_directory_fsync, tmp_path):
    pytest.importorskip(WRITER_MODULES[writer])
    target = str(tmp_path / "doc.json")
    code = (f"import sys; sys.path.insert(0, {HERE!r}); import test_save_faults as t\n"
            f"try:\n    t.save({writer!r}, t.make_doc(3, 4, 1), {target!r})\n"
            f"except OSError as e:\n    print(type(e).__name__, e.errno, e.filename)\n")
    env = dict(os.environ)
    env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), failing_directory_fsync]))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    assert out.split() == ["OSError", "5", str(tmp_path)]


# ---- signals while waiting --------------------------------------------------

@pytest.mark.parametrize("writer", list(WRITER_MODULES))
@pytest.mark.parametrize("handler_raises", [False, True])
def test_save_waiting_for_another_one_handles_signals(writer, handler_raises, tmp_path):
    """A save waits while another holds the temporary file; a signal meanwhile
    runs its handler and the wait goes on (as Python retries an interrupted
    call), or the handler's exception ends the save with the target as it was."""
    import fcntl
    import threading

    pytest.importorskip(WRITER_MODULES[writer])
    target = str(tmp_path / "doc.json")
    save(writer, make_doc(3, 4, 1), target)
    with open(target, "rb") as f:
        old = f.read()
    signals = []

    def handler(signum, frame):
        signals.append(signum)
        if handler_raises:
            raise Stop

    holder = open(target + ".tmp", "wb")
    fcntl.flock(holder, fcntl.LOCK_EX)
    main = threading.get_ident()

    def poke_then_release():
        time.sleep(0.2)
        signal.pthread_kill(main, signal.SIGUSR1)
        if not handler_raises:
            time.sleep(0.2)
            holder.close()

    previous = signal.signal(signal.SIGUSR1, handler)
    poker = threading.Thread(target=poke_then_release)
    try:
        poker.start()
        if handler_raises:
            with pytest.raises(Stop):
                save(writer, make_doc(5, 6, 2), target)
        else:
            save(writer, make_doc(5, 6, 2), target)
    finally:
        poker.join()
        holder.close()
        signal.signal(signal.SIGUSR1, previous)
    assert signals == [signal.SIGUSR1]
    with open(target, "rb") as f:
        assert (f.read() == old) == handler_raises

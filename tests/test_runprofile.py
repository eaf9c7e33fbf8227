import os
import platform
import signal
import subprocess
import sys
import threading
import time
import types
from pathlib import Path

import pytest

import norvex_trakel
from norvex_trakel.utils import runprofile
from norvex_trakel.utils.runprofile import collect_env, git_sha


def assert_no_children():
    with pytest.raises(ChildProcessError):
        os.waitpid(-1, os.WNOHANG)


@pytest.fixture
def repo(tmp_path, monkeypatch):
    monkeypatch.setenv("GIT_CEILING_DIRECTORIES", str(tmp_path))
    root = tmp_path / "src"
    root.mkdir()
    git = ["git", "-C", str(root), "-c", "user.name=t", "-c", "user.email=t@t"]
    subprocess.run(git + ["init", "-q"], check=True)
    (root / "f.txt").write_text("x")
    subprocess.run(git + ["add", "f.txt"], check=True)
    subprocess.run(git + ["commit", "-q", "-m", "c"], check=True)
    sha = subprocess.run(git + ["rev-parse", "--short", "HEAD"], check=True,
                         capture_output=True, text=True).stdout.strip()
    return root, sha


def test_git_sha_of_a_repository(repo, monkeypatch):
    root, sha = repo
    assert git_sha(root) == sha
    assert git_sha(str(root)) == sha
    assert git_sha(root / "sub-dir-that-is-missing") is None
    monkeypatch.chdir(root.parent)
    assert git_sha("src") == sha  # relative to the caller's working directory


def test_git_sha_outside_a_repository(tmp_path, monkeypatch):
    monkeypatch.setenv("GIT_CEILING_DIRECTORIES", str(tmp_path))
    assert git_sha(tmp_path) is None
    assert_no_children()


@pytest.mark.parametrize("root", [3, object(), "a\0b"])
def test_git_sha_unusable_root_is_none(root):
    assert git_sha(root) is None


@pytest.fixture
def fake_git(tmp_path, monkeypatch):
    """Puts a `git` shell script with the given body first on PATH."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()

    def install(body):
        script = bin_dir / "git"
        script.write_text("#!/bin/sh\n" + body + "\n")
        script.chmod(0o755)
        monkeypatch.setenv("PATH", str(bin_dir) + os.pathsep + os.defpath)
        return bin_dir

    return install


@pytest.mark.parametrize("body, expected", [
    ("printf '  abc1234 \\n'; exit 1", "abc1234"),     # the exit status is not examined
    ("printf ' \\n\\t '", None),                        # white space only
    ("exit 0", None),                                   # no output at all
    ("printf '\\377\\376'", None),                      # not decodable
    ("echo oops >&2; exit 128", None),                  # standard error is not the result
    ("head -c 1000000 /dev/zero >&2; echo deadbee", "deadbee"),  # a full stderr pipe must not block
    ("exec >&-; sleep 0.2; exit 0", None),              # closes stdout early, exits later
])
def test_git_sha_child_output(fake_git, body, expected):
    fake_git(body)
    assert git_sha("/") == expected
    assert_no_children()


def test_git_sha_command_line(fake_git, tmp_path, monkeypatch):
    log = tmp_path / "args"
    monkeypatch.setenv("ARGS_LOG", str(log))
    fake_git('for a in "$@"; do printf "%s\\n" "$a" >> "$ARGS_LOG"; done; echo ok')
    default_root = Path(runprofile.__file__).resolve().parents[2]
    for root, passed in [("rel/dir", "rel/dir"), (Path("a b"), "a b"), (None, str(default_root)),
                         ("", str(default_root))]:
        log.unlink(missing_ok=True)
        assert git_sha(root) == "ok"
        assert log.read_text().splitlines() == ["-C", passed, "rev-parse", "--short", "HEAD"]
    log.unlink()
    assert git_sha() == "ok"
    assert log.read_text().splitlines()[1] == str(default_root)


def test_git_sha_without_git_executable(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    assert git_sha("/") is None


def test_git_sha_time_out_kills_the_child(fake_git):
    fake_git("exec sleep 30")
    start = time.monotonic()
    assert git_sha("/") is None
    assert 4.5 < time.monotonic() - start < 8
    assert_no_children()


def test_git_sha_lets_an_interrupt_through(fake_git):
    fake_git("exec sleep 30")
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        git_sha("/")
    timer.join()
    assert time.monotonic() - start < 2
    assert_no_children()


BASE_KEYS = ["norvex_trakel", "python", "platform", "git", "torch"]
MODULE_KEYS = ["timm", "numpy", "cv2", "shapely", "rasterio"]


def fake_torch(available, total_memory=0, fail_properties=False, interrupt=False):
    torch = types.ModuleType("torch")
    torch.__version__ = "9.9.9"
    torch.version = types.SimpleNamespace(cuda="12.1")
    torch.backends = types.SimpleNamespace(cudnn=types.SimpleNamespace(version=lambda: 8902))

    def is_available():
        if interrupt:
            raise KeyboardInterrupt
        return available

    def properties(i):
        if fail_properties:
            raise RuntimeError("no properties")
        return types.SimpleNamespace(total_memory=total_memory)

    torch.cuda = types.SimpleNamespace(
        is_available=is_available, get_device_name=lambda i: "Fake GPU %d" % i,
        get_device_capability=lambda i: (8, 6), get_device_properties=properties)
    return torch


def test_collect_env_on_this_host():
    env = collect_env()
    keys = list(env)
    assert keys[:5] == BASE_KEYS and keys[-5:] == MODULE_KEYS
    assert env["norvex_trakel"] is norvex_trakel.__version__
    assert env["python"] == sys.version.split()[0]
    assert env["platform"] == platform.platform()
    assert env["git"] == git_sha()
    import numpy
    assert env["numpy"] == numpy.__version__
    assert collect_env() is not env


@pytest.mark.parametrize("memory, vram", [(8.125 * 2**30, 8.12), (24 * 2**30, 24.0), (8589934591, 8.0)])
def test_collect_env_with_a_gpu(monkeypatch, memory, vram):
    monkeypatch.setitem(sys.modules, "torch", fake_torch(True, int(memory)))
    env = collect_env()
    assert list(env) == BASE_KEYS + ["cuda", "cudnn", "gpu", "capability", "vram_gb"] + MODULE_KEYS
    assert [env[k] for k in ["torch", "cuda", "cudnn", "gpu", "capability"]] == \
        ["9.9.9", "12.1", 8902, "Fake GPU 0", "8.6"]
    assert type(env["vram_gb"]) is float and env["vram_gb"] == vram


def test_collect_env_tensor_library_failures(monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", fake_torch(False))
    env = collect_env()
    assert list(env) == BASE_KEYS + ["cuda", "cudnn"] + MODULE_KEYS

    monkeypatch.setitem(sys.modules, "torch", fake_torch(True, fail_properties=True))
    env = collect_env()
    assert list(env) == BASE_KEYS + ["cuda", "cudnn", "gpu", "capability"] + MODULE_KEYS
    assert env["torch"] == "unavailable: no properties"

    monkeypatch.setitem(sys.modules, "torch", None)
    with pytest.raises(ImportError) as err:
        import torch  # noqa: F401
    env = collect_env()
    assert list(env) == BASE_KEYS + MODULE_KEYS
    assert env["torch"] == "unavailable: " + str(err.value)

    monkeypatch.setitem(sys.modules, "torch", fake_torch(True, interrupt=True))
    with pytest.raises(KeyboardInterrupt):
        collect_env()


def test_collect_env_optional_modules(monkeypatch):
    def module(name, getattr_error=None, version=None):
        mod = types.ModuleType(name)
        if version is not None:
            mod.__version__ = version
        if getattr_error is not None:
            def fail(attr):
                raise getattr_error(attr)
            mod.__getattr__ = fail
        return mod

    monkeypatch.setitem(sys.modules, "timm", module("timm"))
    monkeypatch.setitem(sys.modules, "numpy", module("numpy", version=(1, 2)))
    monkeypatch.setitem(sys.modules, "cv2", module("cv2", getattr_error=RuntimeError))
    monkeypatch.setitem(sys.modules, "shapely", None)
    monkeypatch.setitem(sys.modules, "rasterio", module("rasterio", getattr_error=AttributeError))
    env = collect_env()
    assert [(k, env[k]) for k in MODULE_KEYS] == [
        ("timm", "?"), ("numpy", (1, 2)), ("cv2", None), ("shapely", None), ("rasterio", "?")]


def test_collect_env_takes_no_arguments():
    with pytest.raises(TypeError):
        collect_env(1)


def test_initialisation_needs_the_package_version():
    code = ("import norvex_trakel; del norvex_trakel.__version__\n"
            "try:\n    import norvex_trakel.utils.runprofile\nexcept ImportError as e:\n    print('ImportError', e.__cause__)\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.stdout.startswith("ImportError") and "__version__" in result.stdout

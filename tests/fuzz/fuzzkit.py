"""Crash-safe fuzz runner.

The cases of a harness run in a child process, so that a segfault, an abort,
a sanitizer report or a hang in the code under test becomes a test failure
that names the case, instead of taking the test run down.

A harness file defines generators: functions taking a seeded random.Random
and returning a Case (a short description and the call to make). The same
(target, seed, index) always gives the same case, so every finding comes
with the command that replays it in the foreground (with the PYTHONPATH, and
under the sanitizers the LD_PRELOAD, of the run that found it):

    python3 tests/fuzz/fuzzkit.py repro <harness file> <target> <seed> <index>

Only this runner reads NT_FUZZ_SECONDS (the time budget of each fuzz test;
unset or 0 runs the short, fixed-seed form) and NT_FUZZ_SEED (the seed of a
long run; a fresh one by default, printed with every finding).
"""
import importlib.util
import json
import os
import random
import selectors
import signal
import subprocess
import sys
import time
import traceback

# What a well-behaved entry point may raise for bad input. Anything else, an
# empty message, or a message that carries a C++ backtrace counts as a fault.
ALLOWED = (ValueError, TypeError, KeyError, IndexError, RuntimeError, AttributeError,
           OverflowError, MemoryError, OSError, NotImplementedError)

STARTUP_TIMEOUT = 180.0
CASE_TIMEOUT = 60.0
MAX_FINDINGS = 5
STDERR_TAIL = 6000

_workdir = None


def workdir():
    """The child's scratch directory (its working directory) for files a case writes."""
    return _workdir


class Case:
    def __init__(self, desc, call, allowed=ALLOWED, check=None):
        self.desc = desc
        self.call = call
        self.allowed = allowed
        self.check = check  # called with the result when the call returns


def fuzz_seconds():
    return float(os.environ.get("NT_FUZZ_SECONDS") or 0)


def long_run_seed():
    s = os.environ.get("NT_FUZZ_SEED")
    return int(s) if s else random.SystemRandom().randrange(1, 2**31)


def case_rng(target, seed, index):
    return random.Random(f"{target}:{seed}:{index}")


def _short(text, limit=600):
    text = str(text)
    return text if len(text) <= limit else text[:limit] + f"... ({len(text)} chars)"


class Fault(Exception):
    """An entry point misbehaved without crashing."""


def _bad_exception(e, allowed=ALLOWED):
    """None for an exception an entry point may raise for bad input, else why not."""
    if not isinstance(e, allowed):
        return f"{type(e).__name__}: {_short(e)}\n{_short(''.join(traceback.format_exception(e)), 3000)}"
    msg = str(e)
    if not e.args or not (msg or isinstance(e, KeyError)):  # KeyError('') names the key ''
        return f"{type(e).__name__} without a message"
    if "Exception raised from" in msg:
        return f"{type(e).__name__} with a C++ backtrace: {_short(msg)}"
    return None


def attempt(fn, *args, **kwargs):
    """fn(*args, **kwargs), or None when it raised an exception it may raise;
    for a harness that goes on with further calls after a rejected one."""
    try:
        return fn(*args, **kwargs)
    except Fault:
        raise
    except BaseException as e:  # noqa: B902
        why = _bad_exception(e)
        if why is not None:
            raise Fault(f"{getattr(fn, '__qualname__', fn)}: {why}") from e
        return None


def _verdict(case):
    """None when the case behaved, else the text of the fault."""
    try:
        result = case.call()
        if case.check is not None:
            case.check(result)
        return None
    except Fault as e:
        return str(e)
    except BaseException as e:  # noqa: B902 - anything else is the finding
        return _bad_exception(e, case.allowed)


def _load_harness(path):
    spec = importlib.util.spec_from_file_location("fuzz_harness", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


# ---- child ------------------------------------------------------------------

def _serve(harness, event_fd, wd):
    global _workdir
    _workdir = wd
    events = os.fdopen(int(event_fd), "w", buffering=1)

    def send(**ev):
        events.write(json.dumps(ev) + "\n")
        events.flush()

    mod = _load_harness(harness)
    send(ev="ready")
    for line in sys.stdin:
        cmd = json.loads(line)
        gen = getattr(mod, cmd["target"])
        i, stop = cmd["start"], cmd["start"] + cmd["count"]
        t_end = time.monotonic() + cmd["seconds"] if cmd["seconds"] else None
        while i < stop and (t_end is None or time.monotonic() < t_end):
            try:
                case = gen(case_rng(cmd["target"], cmd["seed"], i))
            except Exception:  # a fault of the harness itself: stop this target
                send(ev="start", i=i, desc="(generator)")
                send(ev="fault", i=i, detail="generator failed:\n" + traceback.format_exc())
                i = stop
                break
            send(ev="start", i=i, desc=_short(case.desc, 2000))
            fault = _verdict(case)
            if fault is not None:
                send(ev="fault", i=i, detail=fault)
            i += 1
        send(ev="end", next=i)


# ---- parent -----------------------------------------------------------------

class FuzzSession:
    """One child process per harness file, restarted after every crash."""

    def __init__(self, harness, wd):
        self.harness = os.path.abspath(harness)
        self.wd = str(wd)
        self.proc = None
        self.starts = 0

    def _start(self):
        self.starts += 1
        r, w = os.pipe()
        self.err_path = os.path.join(self.wd, f"child-{self.starts}.stderr")
        err = open(self.err_path, "wb")
        env = dict(os.environ)
        if env.get("PYTHONPATH"):  # the child runs elsewhere
            env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "serve", self.harness, str(w), self.wd],
            stdin=subprocess.PIPE, stdout=err, stderr=err, pass_fds=(w,), cwd=self.wd, env=env)
        err.close()
        os.close(w)
        self.events = os.fdopen(r, "rb", buffering=0)
        self.buf = b""
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.events, selectors.EVENT_READ)
        ev = self._event(STARTUP_TIMEOUT)
        if ev is None or ev == "eof" or ev.get("ev") != "ready":
            self._kill()
            raise RuntimeError(f"fuzz child did not start ({ev}):\n{self._stderr_tail()}")

    def _event(self, timeout):
        """The next event, None on timeout, "eof" when the child is gone."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0 or not self.sel.select(left):
                return None
            chunk = os.read(self.events.fileno(), 65536)
            if not chunk:
                return "eof"
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def _stderr_tail(self):
        try:
            with open(self.err_path, "rb") as f:
                data = f.read()
        except OSError:
            return ""
        return data[-STDERR_TAIL:].decode("utf-8", "replace")

    def _kill(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait()
            self.sel.close()
            self.events.close()
            self.proc = None

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        self._kill()

    def _exit_text(self, rc):
        if rc < 0:
            try:
                return f"killed by {signal.Signals(-rc).name}"
            except ValueError:
                return f"killed by signal {-rc}"
        return f"exit status {rc}"

    def run(self, target, seed, count, seconds=0.0, case_timeout=CASE_TIMEOUT):
        """Runs cases 0..count-1, or as many as the time budget allows, and
        returns (the index after the last case run, the findings)."""
        findings = []
        i, stop = 0, count
        t_end = time.monotonic() + seconds if seconds else None

        def finding(kind, index, desc, detail):
            findings.append(
                f"{kind} in {target} case {index} (seed {seed}): {desc}\n{detail}\n"
                f"replay: {sys.executable} {os.path.abspath(__file__)} repro "
                f"{self.harness} {target} {seed} {index}")

        while len(findings) < MAX_FINDINGS:
            left = None if t_end is None else t_end - time.monotonic()
            if (t_end is None and i >= stop) or (left is not None and left <= 0):
                break
            if self.proc is None:
                self._start()
            cmd = dict(target=target, seed=seed, start=i,
                       count=(stop - i) if t_end is None else 2**62,
                       seconds=left or 0)
            self.proc.stdin.write((json.dumps(cmd) + "\n").encode())
            self.proc.stdin.flush()
            current, desc = None, ""
            while True:
                ev = self._event(case_timeout)
                if ev is None:
                    self._kill()
                    finding("hang", current, desc, f"no progress for {case_timeout:.0f} s")
                    i = (current if current is not None else i) + 1
                    break
                if ev == "eof":
                    rc = self.proc.wait()
                    tail = self._stderr_tail()
                    self._kill()
                    if current is None:
                        raise RuntimeError(f"fuzz child died between cases ({self._exit_text(rc)}):\n{tail}")
                    finding("crash", current, desc, f"child {self._exit_text(rc)}; its stderr ends:\n{tail}")
                    i = current + 1
                    break
                if ev["ev"] == "start":
                    current, desc = ev["i"], ev["desc"]
                elif ev["ev"] == "fault":
                    finding("fault", ev["i"], desc, ev["detail"])
                    if len(findings) >= MAX_FINDINGS:
                        self._kill()
                        i = ev["i"] + 1
                        break
                elif ev["ev"] == "end":
                    i = ev["next"]
                    break
        return i, findings


def check(session, target, count, case_timeout=CASE_TIMEOUT):
    """The body of one fuzz test: the short fixed-seed form, or the long form
    when NT_FUZZ_SECONDS is set. Fails with every finding."""
    import pytest

    seconds = fuzz_seconds()
    seed = long_run_seed() if seconds else 0
    ran, findings = session.run(target, seed, count, seconds, case_timeout)
    if seconds:  # past pytest's capture of sys.stderr, so that a long run shows its figures
        print(f"\n{target}: {ran} cases in {seconds:.0f} s, seed {seed}, {len(findings)} finding(s)",
              file=sys.__stderr__, flush=True)
    if findings:
        pytest.fail(f"{len(findings)} finding(s) after {ran} case(s):\n\n" + "\n\n".join(findings),
                    pytrace=False)


def _repro(harness, target, seed, index):
    global _workdir
    _workdir = os.getcwd()
    gen = getattr(_load_harness(harness), target)
    case = gen(case_rng(target, int(seed), int(index)))
    print("case:", case.desc, flush=True)
    result = case.call()
    if case.check is not None:
        case.check(result)
    print("returned:", _short(repr(result)))


if __name__ == "__main__":
    import fuzzkit  # the harnesses' copy of this module, not __main__

    if sys.argv[1] == "serve":
        fuzzkit._serve(*sys.argv[2:5])
    elif sys.argv[1] == "repro":
        fuzzkit._repro(*sys.argv[2:6])
    else:
        sys.exit(f"usage: {sys.argv[0]} repro <harness> <target> <seed> <index>")

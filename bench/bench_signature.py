"""Per-call cost of the binding of public callables, against the same C++
callables bound by pybind11 alone (and a Python function for scale)."""
import os
import sys
import timeit

sys.path.insert(0, os.path.join(os.environ.get("NT_BUILD_DIR", "build"), "testmodules"))
import signature_probe as probe  # noqa: E402
from timing import interleaved_medians  # noqa: E402

NUMBER = 200_000
REPEATS = 15


def python_three(a, b, c=3):
    return (a, b, c)


class PythonThing:
    def method(self, x, y=None):
        return (self, x, y)


native_thing = probe.Thing(1)
python_thing = PythonThing()

CASES = [
    ("f(1, 2, 3)", "three(1, 2, 3)"),
    ("f(1, 2)", "three(1, 2)"),
    ("f(1, b=2, c=3)", "three(1, b=2, c=3)"),
    ("obj.m(1)", "thing.{m}(1)"),
    ("obj.m(1, y=2)", "thing.{m}(1, y=2)"),
]
PEERS = {
    "signature": {"three": probe.three, "thing": native_thing, "m": "method"},
    "pybind11": {"three": probe.pybind_three, "thing": native_thing, "m": "pybind_method"},
    "python": {"three": python_three, "thing": python_thing, "m": "method"},
}


def main():
    print(f"{'call':<18}{'signature ns':>14}{'pybind11 ns':>13}{'added ns':>10}{'python ns':>11}")
    for label, template in CASES:
        timers = {}
        for peer, names in PEERS.items():
            stmt = template.format(m=names["m"])
            timers[peer] = timeit.Timer(stmt, globals={"three": names["three"], "thing": names["thing"]})
        batches = interleaved_medians({peer: (lambda t=timer: t.timeit(NUMBER)) for peer, timer in timers.items()},
                                      REPEATS)
        med = {peer: seconds / NUMBER * 1e9 for peer, seconds in batches.items()}
        print(f"{label:<18}{med['signature']:>14.0f}{med['pybind11']:>13.0f}"
              f"{med['signature'] - med['pybind11']:>10.0f}{med['python']:>11.0f}")


if __name__ == "__main__":
    main()

"""Saving, loading and validating a large annotation document, against the host's json module.

A document of 100,000 annotations of 20 to 60 vertices on 2,000 images. Times are medians of
interleaved repeats in this process. Peak memory is measured in a fresh subprocess per operation:
the growth of the peak resident size (ru_maxrss) during the operation, beside what the result
still holds afterwards (the loaded document, or for the savers the document built before).
"load via json.load" is the straightforward reader: the host's json.load, then the records.
"""
import importlib.util
import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time
import types

import numpy as np

from norvex_trakel.data import trakel_json
from norvex_trakel.data.trakel_json import TrakelAnnotation, TrakelDoc, TrakelImage
from timing import interleaved_medians

N_IMAGES = 2_000
N_ANNOTATIONS = 100_000
ROUNDS = 5
HAVE_UJSON = importlib.util.find_spec("ujson") is not None


def build_doc():
    rng = np.random.default_rng(0)
    doc = TrakelDoc.new([{"id": 1, "name": "road"}, {"id": 2, "name": "rail"}], source="bench")
    for i in range(N_IMAGES):
        doc.add_image(TrakelImage(i, f"tiles/img_{i:05d}.png", 1024, 1024, group="g"))
    counts = rng.integers(20, 61, N_ANNOTATIONS)
    for j, n in enumerate(counts):
        doc.add_annotation(TrakelAnnotation(j, j % N_IMAGES, 1 + j % 2, rng.uniform(0, 1024, (int(n), 2)),
                                            score=float(rng.random())))
    return doc


def json_load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def ujson_load(path):
    import ujson

    with open(path, encoding="utf-8") as f:
        return ujson.load(f)


def load_via_json_load(path):
    """TrakelDoc.load with the host's json.load as its reader."""
    real = trakel_json.json
    host = types.ModuleType("json")
    host.load, host.loads = json.load, json.loads
    trakel_json.json = host
    try:
        return TrakelDoc.load(path)
    finally:
        trakel_json.json = real


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def resident_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


OPERATIONS = {
    "load": lambda path: TrakelDoc.load(path),
    "load via json.load": load_via_json_load,
    "json.load": json_load,
    "ujson.load": ujson_load,
}


def measure_peak(operation, path):
    """Child process: peak growth and retained growth of one operation, in MiB."""
    if operation in ("save", "to_dict+dumps"):
        doc = build_doc()
        before_peak, before = peak_mb(), resident_mb()
        if operation == "save":
            doc.save(path)
        else:
            json.dumps(doc.to_dict())
        print(peak_mb() - before_peak, 0.0)
        return
    before_peak, before = peak_mb(), resident_mb()
    result = OPERATIONS[operation](path)
    print(peak_mb() - before_peak, resident_mb() - before)
    del result


def peak_in_subprocess(operation, path):
    out = subprocess.run([sys.executable, __file__, "--peak", operation, path], check=True,
                         capture_output=True, text=True, env=os.environ).stdout
    peak, held = out.split()
    return float(peak), float(held)


def interrupted_load(path):
    """Child process: loads path until SIGINT, then prints when KeyboardInterrupt came out."""
    print("ready", flush=True)
    sys.stdin.readline()
    try:
        TrakelDoc.load(path)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print(time.monotonic(), flush=True)


def interrupt_latencies(path, delays=(0.05, 0.2, 0.4, 0.6)):
    """Seconds from a SIGINT sent `delay` after the load began to the KeyboardInterrupt."""
    out = []
    for delay in delays:
        child = subprocess.Popen([sys.executable, __file__, "--interrupt", path], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True, env=os.environ)
        child.stdout.readline()
        child.stdin.write("go\n")
        child.stdin.flush()
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        answer = child.stdout.readline().strip()
        child.wait()
        out.append(None if answer == "finished" else float(answer) - sent)
    return out


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "doc.json")
        # Every peak is measured while this process is small: a child starts
        # with its parent's peak. So a child writes the file too.
        subprocess.run([sys.executable, __file__, "--write", path], check=True, env=os.environ)
        size_mb = os.path.getsize(path) / 1e6
        peak_ops = ["load", "load via json.load", "json.load"] + (["ujson.load"] if HAVE_UJSON else [])
        peaks = {op: peak_in_subprocess(op, path) for op in peak_ops + ["save", "to_dict+dumps"]}
        latencies = interrupt_latencies(path)

        doc = build_doc()
        loads = {"load": lambda: TrakelDoc.load(path), "json.load": lambda: json_load(path),
                 "load via json.load": lambda: load_via_json_load(path), "save": lambda: doc.save(path)}
        if HAVE_UJSON:
            loads["ujson.load"] = lambda: ujson_load(path)
        medians = interleaved_medians(loads, ROUNDS)
        d = doc.to_dict()
        dumps = interleaved_medians({"dumps": lambda: json.dumps(d)}, 2)["dumps"]
        del d
        saves = interleaved_medians({"indent 2": lambda: doc.save(path, indent=2),
                                     "dumps indent 2": lambda: json.dumps(doc.to_dict(), indent=2)}, 1)
        doc.save(path)
        loaded = TrakelDoc.load(path)
        validate = interleaved_medians({"validate": loaded.validate}, 3)["validate"]
        assert loaded.validate() == []
        del loaded

    print(f"document: {N_ANNOTATIONS} annotations of 20-60 vertices on {N_IMAGES} images, "
          f"{size_mb:.0f} MB on disk; medians of {ROUNDS} interleaved rounds")
    print(f"{'operation':<22}{'time [s]':>10}{'MB/s':>8}{'x json.load':>13}{'peak [MiB]':>12}{'held [MiB]':>12}")
    reference = medians["json.load"]
    for name in ["load", "load via json.load", "json.load", "ujson.load", "save"]:
        if name not in medians:
            print(f"{name:<22}{'(not installed)':>10}")
            continue
        t = medians[name]
        peak, held = peaks[name]
        held_text = f"{held:>12.0f}" if name != "save" else f"{'':>12}"
        print(f"{name:<22}{t:>10.3f}{size_mb / t:>8.0f}{reference / t:>13.2f}{peak:>12.0f}{held_text}")
    load_peak, load_held = peaks["load"]
    print(f"load is {reference / medians['load']:.1f}x faster than json.load (goal >= 4) and takes "
          f"{medians['load'] / medians['save']:.2f}x the time of save; its peak is "
          f"{100 * (load_peak / load_held - 1):+.1f}% over the loaded document (goal <= +10%)")
    print(f"save, indent None {medians['save']:.3f} s vs json.dumps(to_dict()) {dumps:.3f} s; "
          f"indent 2 {saves['indent 2']:.3f} s vs {saves['dumps indent 2']:.3f} s; "
          f"validate {validate:.3f} s ({validate / medians['load']:.2f}x load)")
    print("Ctrl-C during load, signal to KeyboardInterrupt [ms] (goal <= 200): " + ", ".join(
        "finished first" if t is None else f"{1000 * t:.0f}" for t in latencies))
    print(f"peak growth of the savers [MiB]: save {peaks['save'][0]:.0f}, to_dict+dumps "
          f"{peaks['to_dict+dumps'][0]:.0f} (over the document held in memory)")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--peak":
        measure_peak(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "--interrupt":
        interrupted_load(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "--write":
        build_doc().save(sys.argv[2])
    else:
        main()

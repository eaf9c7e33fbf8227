"""Saving, loading and validating a large annotation document, against the host's json module.

A document of 100,000 annotations of 20 to 60 vertices on 2,000 images. Times are the best of
a few runs in this process; peak memory is each operation's growth of the peak resident size
(ru_maxrss) over what the process held before it, measured in a fresh subprocess.
"""
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

from norvex_trakel.data.trakel_json import TrakelAnnotation, TrakelDoc, TrakelImage

N_IMAGES = 2_000
N_ANNOTATIONS = 100_000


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


def best_time(fn, runs):
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def json_load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def measure_peak(operation, path):
    """Child process: the peak growth of one operation, in MB."""
    if operation in ("save", "to_dict+dumps"):
        doc = build_doc()
        before = peak_mb()
        if operation == "save":
            doc.save(path)
        else:
            json.dumps(doc.to_dict())
    else:
        before = peak_mb()
        TrakelDoc.load(path) if operation == "load" else json_load(path)
    print(peak_mb() - before)


def peak_in_subprocess(operation, path):
    out = subprocess.run([sys.executable, __file__, "--peak", operation, path], check=True,
                         capture_output=True, text=True, env=os.environ).stdout
    return float(out.strip())


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "doc.json")
        # First, while this process is small: a child starts with its parent's peak.
        peaks = {op: peak_in_subprocess(op, path) for op in ("save", "to_dict+dumps", "load", "json.load")}
        doc = build_doc()
        d = doc.to_dict()
        dumps = best_time(lambda: json.dumps(d), 2)
        dumps2 = best_time(lambda: json.dumps(d, indent=2), 1)
        del d
        save = best_time(lambda: doc.save(path), 3)
        save2 = best_time(lambda: doc.save(path, indent=2), 2)
        doc.save(path)
        size_mb = os.path.getsize(path) / 1e6
        reference_load = best_time(lambda: json_load(path), 2)
        load = best_time(lambda: TrakelDoc.load(path), 2)
        loaded = TrakelDoc.load(path)
        validate = best_time(loaded.validate, 3)
        assert loaded.validate() == []
        del loaded

    rows = [
        ("save, indent None", save, "json.dumps(to_dict())", dumps, save / dumps, "< 1"),
        ("save, indent 2", save2, "json.dumps(.., indent=2)", dumps2, save2 / dumps2, "<= 0.2"),
        ("load", load, "json.load", reference_load, load / reference_load, "<= 2"),
        ("validate", validate, "load", load, validate / load, "<= 0.5"),
    ]
    print(f"document: {N_ANNOTATIONS} annotations of 20-60 vertices on {N_IMAGES} images, "
          f"{size_mb:.0f} MB on disk")
    print(f"{'operation':<20}{'time [s]':>10}  {'reference':<26}{'time [s]':>10}{'ratio':>8}  goal")
    for name, t, ref_name, ref, ratio, goal in rows:
        print(f"{name:<20}{t:>10.3f}  {ref_name:<26}{ref:>10.3f}{ratio:>8.3f}  {goal}")
    print(f"save with indent 2 is {dumps2 / save2:.1f}x faster than json.dumps(.., indent=2)")
    print("peak memory growth [MB]: " + ", ".join(f"{op} {mb:.0f}" for op, mb in peaks.items())
          + " (save and to_dict+dumps: over the document held in memory)")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--peak":
        measure_peak(sys.argv[2], sys.argv[3])
    else:
        main()

import json
import os
import subprocess
import sys
from pathlib import Path

DEMO = Path(__file__).resolve().parents[1] / "examples" / "demo.py"


def test_demo_runs_the_whole_road_in_its_small_form(tmp_path):
    out = tmp_path / "demo"
    run = subprocess.run([sys.executable, str(DEMO), "--small", "--out", str(out)],
                         capture_output=True, text=True, timeout=600, env=dict(os.environ))
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    for name in ("ground_truth.trakel.json", "predictions.trakel.json", "predictions.geojson",
                 "ground_truth.geojson", "overlay.png", "environment.json"):
        assert (out / name).stat().st_size > 0, name
    collection = json.loads((out / "ground_truth.geojson").read_text())
    assert collection["type"] == "FeatureCollection" and collection["features"]
    assert str(out.resolve()) in run.stdout


def test_demo_names_the_failing_step(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    run = subprocess.run([sys.executable, str(DEMO), "--small", "--out", str(blocker / "sub")],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode != 0
    assert "step '0. output folder' failed" in run.stderr

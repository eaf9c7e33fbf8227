import importlib.util
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import torch

from norvex_trakel.losses.centerfit import build_dense_targets

DEMO = Path(__file__).resolve().parents[1] / "examples" / "demo.py"


@pytest.fixture(scope="module")
def demo():
    spec = importlib.util.spec_from_file_location("demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def chips(demo):
    doc = demo.make_document(np.random.default_rng(3), 1, 640)
    return [c for c in demo.build_chips(doc) if c["inst_mask"].any()]


def test_demo_runs_the_whole_road_in_its_small_form(tmp_path):
    out = tmp_path / "demo"
    run = subprocess.run([sys.executable, str(DEMO), "--small", "--out", str(out)],
                         capture_output=True, text=True, timeout=600, env=dict(os.environ))
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    for name in ("ground_truth.trakel.json", "ground_truth.geojson",
                 "predictions_detector.trakel.json", "predictions_detector.geojson",
                 "predictions_centernet.trakel.json", "predictions_centernet.geojson",
                 "overlay.png", "curves.png", "environment.json"):
        assert (out / name).stat().st_size > 0, name
    collection = json.loads((out / "ground_truth.geojson").read_text())
    assert collection["type"] == "FeatureCollection" and collection["features"]
    for model in ("transformer detector", "dense centre baseline"):
        assert f"{model}: " in run.stdout
    assert str(out.resolve()) in run.stdout


def test_demo_names_the_failing_step(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("")
    run = subprocess.run([sys.executable, str(DEMO), "--small", "--out", str(blocker / "sub")],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode != 0
    assert "step '0. output folder' failed" in run.stderr


def test_flips_move_vertices_with_the_pixels(demo, chips):
    # every target vertex, flipped like the input, still lies on its line in
    # the flipped heatmap
    for chip in chips[:3]:
        for code in range(8):
            flipped = demo.flip_chip(chip, code)
            heat = flipped["heatmap"]
            grid = heat.shape[-1]
            for g in chip["inst_mask"].nonzero().flatten().tolist():
                k = int(chip["labels"][g]) - 1
                pts = flipped["points"][g][chip["valid"][g]]
                cells = (pts * grid).long().clamp(0, grid - 1)
                assert bool(heat[k, cells[:, 1], cells[:, 0]].all()), (chip["image_id"], code, g)


def test_centernet_decoding_inverts_the_dense_targets(demo, chips):
    # outputs that hold the dense targets exactly decode back to the ground truth
    images, targets = demo.collate(chips[:4])
    real = targets["inst_mask"]
    bidx, gidx = real.nonzero(as_tuple=True)
    k, hc, wc = len(demo.CLASSES), 16, 16
    dense = build_dense_targets(targets["points"][bidx, gidx], targets["valid"][bidx, gidx],
                                targets["labels"][bidx, gidx], bidx, len(images), k, hc, wc)
    offsets = torch.zeros(len(images), 2 * demo.P_MAX, hc, wc)
    subpixel = torch.zeros(len(images), 2, hc, wc)
    offsets[bidx, :, dense["cj"], dense["ci"]] = dense["offsets"].flatten(1)
    subpixel[bidx, :, dense["cj"], dense["ci"]] = dense["subpixel"]
    outputs = {"center_logits": torch.logit(dense["heatmap"].clamp(1e-4, 1 - 1e-4)),
               "offsets": offsets, "subpixel": subpixel}

    class Fixed(torch.nn.Module):
        def forward(self, images):
            return outputs

    preds = demo.predict_centernet(Fixed(), chips[:4])
    for b, g in zip(bidx.tolist(), gidx.tolist()):
        chip = chips[b]
        want = (chip["points"][g] * demo.CHIP).double().numpy()
        found = [p for p in preds[chip["image_id"]]
                 if p["category_id"] == int(chip["labels"][g]) and np.allclose(p["points"], want, atol=1e-3)]
        assert found and found[0]["score"] > 0.99, (chip["image_id"], g)

"""The main job behind `make demo`: the whole road a user of norvex_trakel
travels, on synthetic data that this script makes itself.

1. documents: a TrakelJSON document of geo-referenced 256 x 256 chips cut with
   overlap from larger parent images (so duplicate fragments exist), with road
   and rail polylines; saved, loaded and validated;
2. training: a small transformer line detector (HierarchicalQueryEmbed queries,
   TrakelCriterion with auxiliary layers, one-to-many matching, the heatmap and
   the denoising terms) and a small dense centre-heatmap model
   (CenterNetPolylineLoss), both on CPU;
3. evaluation: the detector's predictions on held-out chips scored with PixelPRF;
4. export: write_trakel and write_mapfeatures (EPSG:4326, dissolve_chips), and
   one PNG overlaying ground truth and predictions on a few chips;
5. the environment snapshot (collect_env) as JSON.

Everything goes under one output folder, named at the end. Any failing step
stops the run with a non-zero exit status and names the step.

    PYTHONPATH=build/python /usr/bin/python3 examples/demo.py [--out DIR] [--small]
"""
import argparse
import contextlib
import json
import math
import sys
import time
import traceback
from pathlib import Path

import numpy as np
import torch
from torch import nn

from norvex_trakel.data.trakel_json import TrakelAnnotation, TrakelDoc, TrakelImage
from norvex_trakel.evaluation.rasterscore import PixelPRF, dilate_mask, rasterize_lines_mask
from norvex_trakel.infer.writers.mapfeatures import write_mapfeatures
from norvex_trakel.infer.writers.trakel import write_trakel
from norvex_trakel.labelspace import LabelSpace
from norvex_trakel.losses.centerfit import CenterNetPolylineLoss
from norvex_trakel.losses.criterion import TrakelCriterion
from norvex_trakel.models.queries import HierarchicalQueryEmbed
from norvex_trakel.utils.runprofile import collect_env

CLASSES = ["road", "rail"]
CHIP = 256            # chip size in pixels
STRIDE = 192          # chips overlap by CHIP - STRIDE pixels
GRID = 64             # the models see chips at a quarter of their resolution
P_MAX = 8             # vertex slots per polyline
MAX_LINES = 8         # instance slots per chip
CRS = "EPSG:32633"    # UTM zone 33N
RESOLUTION = 0.5      # metres per pixel


class StepFailed(Exception):
    pass


@contextlib.contextmanager
def step(name):
    print(f"\n== {name}", flush=True)
    start = time.perf_counter()
    try:
        yield
    except Exception as exc:
        traceback.print_exc()
        raise StepFailed(f"step '{name}' failed: {type(exc).__name__}: {exc}") from exc
    print(f"   ({time.perf_counter() - start:.1f} s)", flush=True)


# ---------------------------------------------------------------- synthetic data

def random_line(rng, size, kind):
    """A densely sampled smooth path across a parent image of size x size."""
    # enter from a random edge, heading roughly inwards, so lines cross the image
    edge = rng.integers(4)
    t = rng.uniform(0.1, 0.9) * size
    start, heading = [(np.array([0.0, t]), 0.0), (np.array([t, 0.0]), math.pi / 2),
                      (np.array([size - 1.0, t]), math.pi), (np.array([t, size - 1.0]), -math.pi / 2)][edge]
    heading += rng.uniform(-0.6, 0.6)
    wiggle = 0.02 if kind == "rail" else 0.12
    pts = [start]
    for _ in range(int(size * 1.5 / 6)):
        heading += rng.normal(0, wiggle)
        nxt = pts[-1] + 6.0 * np.array([math.cos(heading), math.sin(heading)])
        if not (0 <= nxt[0] < size and 0 <= nxt[1] < size):
            break
        pts.append(nxt)
    return np.array(pts)


def clip_to_chip(line, x0, y0):
    """The runs of a parent-frame path inside one chip, in chip pixels."""
    local = line - (x0, y0)
    inside = np.all((local >= 0) & (local <= CHIP - 1), axis=1)
    runs, current = [], []
    for i, ok in enumerate(inside):
        if ok:
            current.append(i)
        elif current:
            runs.append(current)
            current = []
    if current:
        runs.append(current)
    out = []
    for run in runs:
        if len(run) >= 4:
            cut = (run[0] > 0, run[-1] < len(line) - 1)
            out.append((local[run], cut))
    return out


def make_document(rng, n_parents, parent_size):
    doc = TrakelDoc.new([{"id": i + 1, "name": n} for i, n in enumerate(CLASSES)],
                        source="synthetic", labelspace="demo-roads-rails")
    image_id = ann_id = 1
    for p in range(n_parents):
        lines = [(1, random_line(rng, parent_size, "road")) for _ in range(parent_size // 120)]
        lines += [(2, random_line(rng, parent_size, "rail")) for _ in range(parent_size // 400)]
        origin_x, origin_y = 400000.0 + 5000.0 * p, 5800000.0
        for y0 in range(0, parent_size - CHIP + 1, STRIDE):
            for x0 in range(0, parent_size - CHIP + 1, STRIDE):
                transform = [origin_x + x0 * RESOLUTION, RESOLUTION, 0.0,
                             origin_y - y0 * RESOLUTION, 0.0, -RESOLUTION]
                doc.add_image(TrakelImage(
                    id=image_id, file_name=f"parent{p}/chip_{x0}_{y0}.png", width=CHIP, height=CHIP,
                    group=f"parent{p}",
                    parent={"image": f"parent{p}.tif", "x0": float(x0), "y0": float(y0), "scale": 1.0},
                    geo={"crs": CRS, "transform": transform}))
                for cid, line in lines:
                    for pts, cut in clip_to_chip(line, x0, y0):
                        doc.add_annotation(TrakelAnnotation(
                            id=ann_id, image_id=image_id, category_id=cid, points=pts, cut_ends=cut))
                        ann_id += 1
                image_id += 1
    return doc


def resample(points, n):
    """n vertices evenly spaced in arc length along a path."""
    seg = np.linalg.norm(np.diff(points, axis=0), axis=1)
    s = np.concatenate([[0.0], np.cumsum(seg)])
    t = np.linspace(0.0, s[-1], n)
    return np.stack([np.interp(t, s, points[:, 0]), np.interp(t, s, points[:, 1])], axis=1)


def chip_raster(anns):
    """A noisy grey image of one chip at GRID resolution: roads wide and bright,
    rails thin and dark-edged."""
    rng = np.random.default_rng(len(anns))
    img = rng.normal(0.2, 0.08, (GRID, GRID)).astype(np.float32)
    for cid, radius, value in ((1, 1, 0.9), (2, 0, 0.6)):
        lines = [a.points for a in anns if a.category_id == cid]
        mask = dilate_mask(rasterize_lines_mask(lines, (CHIP, CHIP), CHIP // GRID), radius)
        img[mask > 0] = value
    return img


def build_batches(doc):
    """Per chip: the model input and the BatchTargets slots (normalised coordinates)."""
    by_image = doc.anns_by_image()
    chips = []
    for im in doc.images:
        anns = by_image.get(im.id, [])[:MAX_LINES]
        labels = torch.zeros(MAX_LINES, dtype=torch.int64)
        points = torch.zeros(MAX_LINES, P_MAX, 2)
        valid = torch.zeros(MAX_LINES, P_MAX, dtype=torch.bool)
        for g, a in enumerate(anns):
            n = min(P_MAX, max(2, a.n_vertices // 8))
            pts = resample(a.points, n) / CHIP
            labels[g] = a.category_id
            points[g, :n] = torch.from_numpy(pts).float()
            points[g, n:] = points[g, n - 1]
            valid[g, :n] = True
        heat = np.stack([rasterize_lines_mask([a.points for a in anns if a.category_id == k + 1],
                                              (CHIP, CHIP), CHIP // GRID) for k in range(len(CLASSES))])
        chips.append({
            "image_id": im.id,
            "input": torch.from_numpy(chip_raster(anns))[None],
            "labels": labels, "points": points, "valid": valid, "inst_mask": labels > 0,
            "heatmap": torch.from_numpy(heat.astype(np.float32)),
        })
    return chips


def collate(chips):
    keys = ["labels", "points", "valid", "inst_mask", "heatmap"]
    targets = {k: torch.stack([c[k] for c in chips]) for k in keys}
    return torch.stack([c["input"] for c in chips]), targets


# ---------------------------------------------------------------- models

def inverse_sigmoid(x, eps=1e-5):
    x = x.clamp(eps, 1 - eps)
    return torch.log(x / (1 - x))


class TinyLineDETR(nn.Module):
    """A small transformer line detector: a CNN backbone, a decoder over
    instance x vertex point queries, per-layer class and vertex heads, a
    line-heatmap head and a denoising branch."""

    def __init__(self, num_instances=12, d_model=64, layers=3):
        super().__init__()
        self.n, self.p, self.d = num_instances, P_MAX, d_model
        self.backbone = nn.Sequential(
            nn.Conv2d(1, 32, 3, stride=2, padding=1), nn.ReLU(),
            nn.Conv2d(32, d_model, 3, stride=2, padding=1), nn.ReLU(),
            nn.Conv2d(d_model, d_model, 3, padding=1), nn.ReLU())      # (B, D, 16, 16)
        self.memory_pos = nn.Parameter(torch.randn(1, 16 * 16, d_model) * 0.02)
        self.queries = HierarchicalQueryEmbed(num_instances, P_MAX, d_model)
        self.layers = nn.ModuleList(
            nn.TransformerDecoderLayer(d_model, 4, 128, dropout=0.0, batch_first=True)
            for _ in range(layers))
        self.cls_head = nn.Linear(d_model, len(CLASSES))
        self.point_head = nn.Linear(d_model, 2)
        self.heat_head = nn.Conv2d(d_model, len(CLASSES), 1)
        self.dn_embed = nn.Linear(2, d_model)

    def decode(self, content, pos, ref, memory):
        outs, x = [], content
        for layer in self.layers:
            x = layer(x + pos, memory)
            b = x.shape[0]
            inst = x.view(b, -1, self.p, self.d)
            logits = self.cls_head(inst.mean(2))
            pts = torch.sigmoid(inverse_sigmoid(ref) + self.point_head(x)).view(b, -1, self.p, 2)
            outs.append({"pred_logits": logits, "pred_points": pts})
        return outs

    def forward(self, images, targets=None):
        feats = self.backbone(images)
        memory = feats.flatten(2).transpose(1, 2) + self.memory_pos
        content, pos, ref = self.queries(images.shape[0])
        outs = self.decode(content, pos, ref, memory)
        out = dict(outs[-1])
        out["aux_outputs"] = outs[:-1]
        out["heatmap_logits"] = self.heat_head(nn.functional.interpolate(feats, scale_factor=4.0))
        if targets is not None:
            out["dn_outputs"] = self.denoising(targets, memory)
        return out

    def denoising(self, targets, memory):
        """Positive queries from slightly noised GT lines, negative ones from
        strongly noised copies; padded slots are ignored."""
        gt = targets["points"]
        b, g = gt.shape[:2]
        noisy = torch.cat([gt + 0.01 * torch.randn_like(gt), gt + 0.15 * torch.randn_like(gt)], 1)
        ref = noisy.clamp(0, 1).reshape(b, 2 * g * self.p, 2)
        pt = self.queries.pt_content.weight.repeat(2 * g, 1)
        content = self.dn_embed(ref) + pt
        pos = self.queries.pt_pos.weight.repeat(2 * g, 1).expand(b, -1, -1)
        outs = self.decode(content, pos, ref, memory)
        slot = torch.arange(g).expand(b, g)
        real = targets["inst_mask"]
        gt_index = torch.where(real, slot, torch.full_like(slot, -1)).repeat(1, 2)
        is_negative = torch.cat([torch.zeros(b, g, dtype=torch.bool), torch.ones(b, g, dtype=torch.bool)], 1)
        dn = dict(outs[-1])
        dn["aux_outputs"] = outs[:-1]
        dn["dn_meta"] = {"gt_index": gt_index, "is_negative": is_negative}
        return dn


class TinyCenterNet(nn.Module):
    """A small dense centre-heatmap baseline on a 16 x 16 centre grid."""

    def __init__(self, width=48):
        super().__init__()
        self.body = nn.Sequential(
            nn.Conv2d(1, width, 3, stride=2, padding=1), nn.ReLU(),
            nn.Conv2d(width, width, 3, stride=2, padding=1), nn.ReLU(),
            nn.Conv2d(width, width, 3, padding=2, dilation=2), nn.ReLU())
        self.center = nn.Conv2d(width, len(CLASSES), 1)
        self.offsets = nn.Conv2d(width, 2 * P_MAX, 1)
        self.subpixel = nn.Conv2d(width, 2, 1)
        nn.init.constant_(self.center.bias, -2.0)

    def forward(self, images):
        f = self.body(images)
        return {"center_logits": self.center(f), "offsets": self.offsets(f),
                "subpixel": torch.sigmoid(self.subpixel(f))}


# ---------------------------------------------------------------- training

def progress(name, i, total, parts):
    width = 24
    done = int(width * (i + 1) / total)
    text = " ".join(f"{k.replace('loss_', '')}={v:.3f}" for k, v in parts.items())
    end = "\n" if i + 1 == total else ""
    print(f"\r   {name} [{'#' * done}{'.' * (width - done)}] {i + 1}/{total} {text}",
          end=end, flush=True)


def train(name, model, loss_fn, chips, steps, batch_size, forward, show_keys):
    opt = torch.optim.AdamW(model.parameters(), lr=2e-3)
    rng = np.random.default_rng(1)
    history = []
    for i in range(steps):
        batch = [chips[j] for j in rng.choice(len(chips), min(batch_size, len(chips)), replace=False)]
        images, targets = collate(batch)
        losses = loss_fn(forward(model, images, targets), targets)
        opt.zero_grad()
        losses["loss_total"].backward()
        opt.step()
        history.append(float(losses["loss_total"]))
        if i % 5 == 0 or i + 1 == steps:
            progress(name, i, steps, {k: float(losses[k]) for k in show_keys})
    k = max(1, steps // 10)
    first, last = float(np.mean(history[:k])), float(np.mean(history[-k:]))
    print(f"   {name}: loss_total {first:.3f} (first {k} steps) -> {last:.3f} (last {k} steps)")
    if not last < first:
        raise RuntimeError(f"{name}: the training loss did not fall")
    return first, last


# ---------------------------------------------------------------- evaluation and export

@torch.no_grad()
def predict(model, chips, score_thresh):
    model.eval()
    images, _ = collate(chips)
    out = model(images)
    probs = torch.sigmoid(out["pred_logits"])
    score, cls = probs.max(-1)
    preds = {}
    for b, chip in enumerate(chips):
        keep = (score[b] >= score_thresh).nonzero().flatten().tolist()
        preds[chip["image_id"]] = [
            {"points": (out["pred_points"][b, q] * CHIP).double().numpy(),
             "score": float(score[b, q]), "category_id": int(cls[b, q]) + 1} for q in keep]
    model.train()
    return preds


def overlay_png(path, doc, chips, preds):
    """Ground truth (green) and predictions (red) over the model's input."""
    import cv2

    tiles = []
    by_image = doc.anns_by_image()
    for chip in chips:
        iid = chip["image_id"]
        grey = cv2.resize((chip["input"][0].numpy().clip(0, 1) * 160).astype(np.uint8), (CHIP, CHIP),
                          interpolation=cv2.INTER_NEAREST)
        tile = cv2.cvtColor(grey, cv2.COLOR_GRAY2BGR)
        for a in by_image.get(iid, []):
            cv2.polylines(tile, [np.round(a.points).astype(np.int32)], False, (80, 200, 80), 5)
        for p in preds.get(iid, []):
            cv2.polylines(tile, [np.round(p["points"]).astype(np.int32)], False, (60, 60, 255), 1)
        cv2.putText(tile, f"image {iid}", (6, 18), cv2.FONT_HERSHEY_SIMPLEX, 0.5, (255, 255, 255), 1)
        tiles.append(tile)
    while len(tiles) % 2:
        tiles.append(np.zeros_like(tiles[0]))
    rows = [np.hstack(tiles[i:i + 2]) for i in range(0, len(tiles), 2)]
    if not cv2.imwrite(str(path), np.vstack(rows)):
        raise OSError(f"cannot write {path}")


def print_table(summary):
    rows = {}
    for key, value in summary.items():
        name, metric = key.rsplit("/", 1)
        rows.setdefault(name, {})[metric] = value
    print(f"   {'bucket':<16}{'precision':>10}{'recall':>10}{'f1':>10}")
    for name, m in rows.items():
        print(f"   {name:<16}" + "".join(f"{m.get(k, float('nan')):>10.3f}" for k in ("precision", "recall", "f1")))


# ---------------------------------------------------------------- main

def run(out_dir, small):
    torch.manual_seed(0)
    torch.set_num_threads(min(8, torch.get_num_threads()))
    rng = np.random.default_rng(0)
    labelspace = LabelSpace(CLASSES, p_max=P_MAX)
    n_parents, parent_size = (1, 1024) if small else (3, 1728)
    det_steps, dense_steps = (30, 30) if small else (300, 300)

    with step("1. documents: build, save, load and validate"):
        doc = make_document(rng, n_parents, parent_size)
        gt_path = out_dir / "ground_truth.trakel.json"
        doc.save(gt_path, indent=2)
        doc = TrakelDoc.load(gt_path)
        problems = doc.validate()
        print(f"   {len(doc.images)} chips, {len(doc.annotations)} line fragments, "
              f"per class {doc.per_class_counts()}; saved to {gt_path}")
        if problems:
            raise RuntimeError(f"{len(problems)} validation problems, first: {problems[0]}")
        print("   validate(): no problems")
        chips = build_batches(doc)
        split = max(4, len(chips) // 5)
        train_chips, test_chips = chips[split:], chips[:split]
        test_ids = [c["image_id"] for c in test_chips]

    with step("2a. training the line detector (TrakelCriterion)"):
        detector = TinyLineDETR(layers=3)
        criterion = TrakelCriterion(labelspace, {"one_to_many_k": 2}, 3)
        train("detector", detector, criterion, train_chips, det_steps, 8,
              lambda m, x, t: m(x, t), ["loss_cls", "loss_points", "loss_hm_bce", "loss_dn_points"])

    with step("2b. training the dense centre baseline (CenterNetPolylineLoss)"):
        dense = TinyCenterNet()
        centre_loss = CenterNetPolylineLoss(labelspace)
        train("centre", dense, centre_loss, train_chips, dense_steps, 8,
              lambda m, x, t: m(x), ["loss_center", "loss_offsets", "loss_subpixel"])

    with step("3. scoring the detector on held-out chips (PixelPRF)"):
        score_thresh = 0.3
        preds = predict(detector, test_chips, score_thresh)
        by_image = doc.anns_by_image()
        metric = PixelPRF(tol_px=8.0, score_thresh=score_thresh, downsample=1,
                          class_names={i + 1: n for i, n in enumerate(CLASSES)})
        for iid in test_ids:
            metric.add(preds[iid], by_image.get(iid, []), (CHIP, CHIP))
        summary = metric.summarize()
        print(f"   {len(test_ids)} chips, {sum(len(v) for v in preds.values())} predicted lines")
        print_table(summary)

    with step("4. export: write_trakel, write_mapfeatures and an overlay PNG"):
        pred_doc = TrakelDoc.new([{"id": i + 1, "name": n} for i, n in enumerate(CLASSES)],
                                 source="demo detector")
        image_by_id = doc.image_by_id()
        ann_id = 1
        for iid in test_ids:
            pred_doc.add_image(image_by_id[iid])
            for p in preds[iid]:
                pred_doc.add_annotation(TrakelAnnotation(
                    id=ann_id, image_id=iid, category_id=p["category_id"], points=p["points"],
                    score=p["score"]))
                ann_id += 1
        p1 = write_trakel(pred_doc, out_dir / "predictions.trakel.json", indent=2)
        p2 = write_mapfeatures(pred_doc, out_dir / "predictions.geojson", labelspace=labelspace,
                               to_wgs84=True, dissolve_chips=True)
        p3 = write_mapfeatures(doc, out_dir / "ground_truth.geojson", labelspace=labelspace,
                               to_wgs84=True, dissolve_chips=True)
        n_gt = len(json.loads(Path(p3).read_text())["features"])
        print(f"   {p1}\n   {p2}\n   {p3}: {len(doc.annotations)} chip fragments -> "
              f"{n_gt} features once duplicates of overlapping chips are dissolved")
        png = out_dir / "overlay.png"
        busiest = sorted(test_chips, key=lambda c: -int(c["inst_mask"].sum()))[:4]
        overlay_png(png, doc, busiest, preds)
        print(f"   {png} (ground truth green, predictions red)")

    with step("5. environment snapshot (collect_env)"):
        env = collect_env()
        (out_dir / "environment.json").write_text(json.dumps(env, indent=2))
        print(json.dumps(env, indent=2))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, default=Path("out/demo"), help="output folder")
    parser.add_argument("--small", action="store_true", help="a reduced run (smoke test)")
    args = parser.parse_args(argv)
    start = time.perf_counter()
    try:
        with step("0. output folder"):
            args.out.mkdir(parents=True, exist_ok=True)
        run(args.out, args.small)
    except StepFailed as exc:
        print(f"\ndemo FAILED: {exc}", file=sys.stderr)
        return 1
    print(f"\ndemo finished in {time.perf_counter() - start:.0f} s; everything it wrote is in "
          f"{args.out.resolve()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The main job behind `make demo`: the whole road a user of norvex_trakel
travels, on synthetic data that this script makes itself, ending in a line
detector that visibly works after two minutes of CPU training.

1. documents: a TrakelJSON document of geo-referenced 256 x 256 chips cut with
   overlap from larger parent images (so duplicate fragments exist), with road
   and rail polylines; saved, loaded and validated; the chips of the last
   parent image are held out for scoring;
2. training, each model with a warm-up and cosine learning-rate schedule:
   a small transformer line detector (HierarchicalQueryEmbed queries,
   TrakelCriterion with auxiliary layers, one-to-many matching, the heatmap and
   the denoising terms) and a small dense centre-heatmap baseline
   (CenterNetPolylineLoss);
3. evaluation: both models' polylines on the held-out chips scored with
   PixelPRF, one table per model;
4. export: write_trakel and write_mapfeatures (EPSG:4326, dissolve_chips) of
   both models' predictions, and two PNGs: ground truth and predictions over
   the input of held-out chips, and the training curves of the loss terms;
5. the environment snapshot (collect_env) as JSON.

Everything goes under one output folder, named at the end. Any failing step
stops the run with a non-zero exit status and names the step. Seeds are
fixed, so two runs on one machine print the same numbers.

    PYTHONPATH=build/python /usr/bin/python3 examples/demo.py [--out DIR] [--small]
"""
import argparse
import contextlib
import json
import math
import os
import sys
import time
import traceback
from pathlib import Path

import numpy as np
import torch
from torch import nn
from torch.nn import functional as F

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
VERTEX_SPACING = 36.0  # pixels of path per target vertex (up to P_MAX vertices)
MIN_FRAGMENT = 6      # a chip keeps the runs of at least this many path samples
CRS = "EPSG:32633"    # UTM zone 33N
RESOLUTION = 0.5      # metres per pixel
SCORE_THRESH = 0.3    # predictions scoring at least this are scored and drawn
TOL_PX = 8.0          # PixelPRF tolerance in chip pixels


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
    """A densely sampled, gently curving path across a parent image of size x size."""
    # enter from a random edge, heading roughly inwards, so lines cross the image
    edge = rng.integers(4)
    t = rng.uniform(0.1, 0.9) * size
    start, heading = [(np.array([0.0, t]), 0.0), (np.array([t, 0.0]), math.pi / 2),
                      (np.array([size - 1.0, t]), math.pi), (np.array([t, size - 1.0]), -math.pi / 2)][edge]
    heading += rng.uniform(-0.5, 0.5)
    wiggle = 0.008 if kind == "rail" else 0.03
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
        if len(run) >= MIN_FRAGMENT:
            cut = (run[0] > 0, run[-1] < len(line) - 1)
            out.append((local[run], cut))
    return out


def make_document(rng, n_parents, parent_size):
    doc = TrakelDoc.new([{"id": i + 1, "name": n} for i, n in enumerate(CLASSES)],
                        source="synthetic", labelspace="demo-roads-rails")
    image_id = ann_id = 1
    for p in range(n_parents):
        lines = [(1, random_line(rng, parent_size, "road")) for _ in range(parent_size // 320)]
        lines += [(2, random_line(rng, parent_size, "rail")) for _ in range(parent_size // 640)]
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


def path_length(points):
    return float(np.linalg.norm(np.diff(points, axis=0), axis=1).sum())


def chip_raster(image_id, anns):
    """The model input of one chip at GRID resolution: a grey ground with
    slowly varying brightness and noise, roads as wide bright bands, rails as
    thin dark lines."""
    import cv2

    rng = np.random.default_rng(image_id)
    ground = cv2.resize(rng.normal(0.0, 0.08, (6, 6)).astype(np.float32), (GRID, GRID),
                        interpolation=cv2.INTER_CUBIC)
    img = 0.45 + ground + rng.normal(0.0, 0.06, (GRID, GRID)).astype(np.float32)
    for cid, radius, value in ((1, 1, 0.9), (2, 0, 0.08)):
        lines = [a.points for a in anns if a.category_id == cid]
        mask = dilate_mask(rasterize_lines_mask(lines, (CHIP, CHIP), CHIP // GRID), radius)
        img[mask > 0] = value + rng.normal(0.0, 0.04, int((mask > 0).sum()))
    return img.clip(0.0, 1.0)


def build_chips(doc):
    """Per chip: the model input and its BatchTargets slots (normalised
    coordinates; the line heatmap at the model's input resolution)."""
    by_image = doc.anns_by_image()
    chips = []
    for im in doc.images:
        drawn = by_image.get(im.id, [])
        # the longest lines fill the instance slots when a chip holds more than MAX_LINES
        anns = sorted(drawn, key=lambda a: -path_length(a.points))[:MAX_LINES]
        labels = torch.zeros(MAX_LINES, dtype=torch.int64)
        points = torch.zeros(MAX_LINES, P_MAX, 2)
        valid = torch.zeros(MAX_LINES, P_MAX, dtype=torch.bool)
        for g, a in enumerate(anns):
            n = int(np.clip(round(path_length(a.points) / VERTEX_SPACING) + 1, 2, P_MAX))
            pts = resample(a.points, n) / CHIP
            labels[g] = a.category_id
            points[g, :n] = torch.from_numpy(pts).float()
            points[g, n:] = points[g, n - 1]
            valid[g, :n] = True
        heat = np.stack([dilate_mask(rasterize_lines_mask(
            [a.points for a in drawn if a.category_id == k + 1], (CHIP, CHIP), CHIP // GRID), 1)
            for k in range(len(CLASSES))])
        chips.append({
            "image_id": im.id, "group": im.group,
            "input": torch.from_numpy(chip_raster(im.id, drawn))[None],
            "labels": labels, "points": points, "valid": valid, "inst_mask": labels > 0,
            "heatmap": torch.from_numpy((heat > 0).astype(np.float32)),
        })
    return chips


TARGET_KEYS = ["labels", "points", "valid", "inst_mask", "heatmap"]


def flip_chip(chip, code):
    """One of the eight flips and transposes of a square chip (code 0..7), to
    the input, the line heatmap and the vertices alike."""
    image, heat, points = chip["input"], chip["heatmap"], chip["points"]
    if code & 1:    # mirror left-right
        image, heat = image.flip(-1), heat.flip(-1)
        points = torch.stack([1.0 - points[..., 0], points[..., 1]], -1)
    if code & 2:    # mirror top-bottom
        image, heat = image.flip(-2), heat.flip(-2)
        points = torch.stack([points[..., 0], 1.0 - points[..., 1]], -1)
    if code & 4:    # swap the axes
        image, heat = image.transpose(-1, -2), heat.transpose(-1, -2)
        points = points.flip(-1)
    return dict(chip, input=image, heatmap=heat, points=points)


def collate(chips):
    targets = {k: torch.stack([c[k] for c in chips]) for k in TARGET_KEYS}
    return torch.stack([c["input"] for c in chips]), targets


# ---------------------------------------------------------------- models

def inverse_sigmoid(x, eps=1e-5):
    x = x.clamp(eps, 1 - eps)
    return torch.log(x / (1 - x))


def sine_embedding(xy, dim):
    """Fixed sine / cosine features of points in the unit square, (..., 2) -> (..., dim)."""
    freqs = math.pi * torch.logspace(0.0, math.log10(32.0), dim // 4, device=xy.device)
    angles = xy[..., :, None] * freqs                                  # (..., 2, dim / 4)
    return torch.cat([angles.sin(), angles.cos()], -1).flatten(-2)


def conv(c_in, c_out, stride=1, dilation=1):
    return nn.Sequential(nn.Conv2d(c_in, c_out, 3, stride, padding=dilation, dilation=dilation),
                         nn.BatchNorm2d(c_out), nn.ReLU())


class Backbone(nn.Module):
    """A small CNN over the 64 x 64 input: features on a 32 x 32 and a
    16 x 16 grid, the coarser with a receptive field spanning most of the chip."""

    def __init__(self, width=64):
        super().__init__()
        self.fine = nn.Sequential(conv(1, 32, 2), conv(32, 48))
        self.coarse = nn.Sequential(conv(48, width, 2), conv(width, width, dilation=2),
                                    conv(width, width, dilation=4))

    def forward(self, x):
        fine = self.fine(x)
        return fine, self.coarse(fine)


class DecoderLayer(nn.Module):
    """Each point query reads the feature under its current reference point,
    attends to the other point queries and to the whole feature map."""

    def __init__(self, d, heads=4, ff=128):
        super().__init__()
        self.read = nn.Linear(d, d)
        self.self_attn = nn.MultiheadAttention(d, heads, batch_first=True)
        self.cross_attn = nn.MultiheadAttention(d, heads, batch_first=True)
        self.ff = nn.Sequential(nn.Linear(d, ff), nn.ReLU(), nn.Linear(ff, d))
        self.norms = nn.ModuleList(nn.LayerNorm(d) for _ in range(4))

    def forward(self, x, pos, sampled, memory, memory_pos):
        x = self.norms[0](x + self.read(sampled))
        q = x + pos
        x = self.norms[1](x + self.self_attn(q, q, x, need_weights=False)[0])
        x = self.norms[2](x + self.cross_attn(x + pos, memory + memory_pos, memory, need_weights=False)[0])
        return self.norms[3](x + self.ff(x))


class TinyLineDETR(nn.Module):
    """A small transformer line detector: the CNN backbone, a decoder over
    instance x vertex point queries whose reference points are refined layer
    by layer, per-layer class and vertex heads, a line-heatmap head and a
    denoising branch."""

    def __init__(self, num_instances=8, d_model=64, layers=3):
        super().__init__()
        self.n, self.p, self.d = num_instances, P_MAX, d_model
        self.backbone = Backbone(d_model)
        self.lateral = nn.Conv2d(48, d_model, 1)
        self.heat_head = nn.Sequential(conv(d_model, 32), nn.Conv2d(32, len(CLASSES), 1))
        self.queries = HierarchicalQueryEmbed(num_instances, P_MAX, d_model)
        self.ref_pos = nn.Sequential(nn.Linear(d_model, d_model), nn.ReLU(), nn.Linear(d_model, d_model))
        self.layers = nn.ModuleList(DecoderLayer(d_model) for _ in range(layers))
        self.cls_head = nn.Linear(d_model, len(CLASSES))
        self.point_head = nn.Sequential(nn.Linear(d_model, d_model), nn.ReLU(), nn.Linear(d_model, 2))
        self.dn_label = nn.Embedding(len(CLASSES) + 1, d_model)
        nn.init.constant_(self.cls_head.bias, -2.0)
        nn.init.zeros_(self.point_head[-1].weight)
        nn.init.zeros_(self.point_head[-1].bias)
        cells = (torch.arange(16) + 0.5) / 16
        yy, xx = torch.meshgrid(cells, cells, indexing="ij")
        self.register_buffer("memory_pos", sine_embedding(torch.stack([xx, yy], -1).view(1, 256, 2), d_model))

    def decode(self, content, pos, ref, fine, memory):
        """Runs the decoder from (B, Q, D) queries and (B, Q, 2) reference
        points; returns one {pred_logits, pred_points} per layer."""
        outs, x = [], content
        b = x.shape[0]
        for layer in self.layers:
            sampled = F.grid_sample(fine, ref[:, :, None] * 2 - 1, align_corners=False)[..., 0].transpose(1, 2)
            x = layer(x, pos + self.ref_pos(sine_embedding(ref, self.d)), sampled, memory, self.memory_pos)
            new_ref = torch.sigmoid(inverse_sigmoid(ref) + self.point_head(x))
            inst = x.view(b, -1, self.p, self.d)
            outs.append({"pred_logits": self.cls_head(inst.mean(2)),
                         "pred_points": new_ref.view(b, -1, self.p, 2)})
            ref = new_ref.detach()
        return outs

    def forward(self, images, targets=None):
        f2, f4 = self.backbone(images)
        memory = f4.flatten(2).transpose(1, 2)
        fine = self.lateral(f2) + F.interpolate(f4, scale_factor=2.0)
        content, pos, ref = self.queries(images.shape[0])
        outs = self.decode(content, pos, ref, fine, memory)
        out = dict(outs[-1])
        out["aux_outputs"] = outs[:-1]
        # the line heatmap is predicted on the 32 x 32 grid and brought to the
        # 64 x 64 target grid by interpolating the logits
        out["heatmap_logits"] = F.interpolate(self.heat_head(fine), scale_factor=2.0, mode="bilinear",
                                              align_corners=False)
        if targets is not None:
            out["dn_outputs"] = self.denoising(targets, fine, memory)
        return out

    def denoising(self, targets, fine, memory):
        """Positive queries from slightly moved ground-truth lines, negative
        ones from strongly moved copies; padded slots are ignored."""
        # real instances fill the first slots of every chip, so the slots
        # beyond the busiest chip's count carry nothing to denoise
        g = max(1, int(targets["inst_mask"].sum(1).max()))
        gt, labels, real = targets["points"][:, :g], targets["labels"][:, :g], targets["inst_mask"][:, :g]
        b = gt.shape[0]
        noisy = torch.cat([gt + 0.02 * torch.randn_like(gt), gt + 0.12 * torch.randn_like(gt)], 1)
        ref = noisy.clamp(0.01, 0.99).reshape(b, 2 * g * self.p, 2)
        label = self.dn_label(labels.repeat(1, 2)).repeat_interleave(self.p, 1)
        content = label + self.queries.pt_content.weight.repeat(2 * g, 1)
        pos = self.queries.pt_pos.weight.repeat(2 * g, 1).expand(b, -1, -1)
        outs = self.decode(content, pos, ref, fine, memory)
        slot = torch.arange(g).expand(b, g)
        gt_index = torch.where(real, slot, torch.full_like(slot, -1)).repeat(1, 2)
        is_negative = torch.cat([torch.zeros(b, g, dtype=torch.bool), torch.ones(b, g, dtype=torch.bool)], 1)
        dn = dict(outs[-1])
        dn["aux_outputs"] = outs[:-1]
        dn["dn_meta"] = {"gt_index": gt_index, "is_negative": is_negative}
        return dn


class TinyCenterNet(nn.Module):
    """A small dense centre-heatmap baseline on a 16 x 16 centre grid: per
    cell, class scores of a line centred there, the offsets of its vertices
    from the centre and the centre's position inside the cell."""

    def __init__(self, width=64):
        super().__init__()
        self.backbone = Backbone(width)
        self.neck = conv(width, width, dilation=2)
        self.center = nn.Conv2d(width, len(CLASSES), 1)
        self.offsets = nn.Sequential(conv(width, width), nn.Conv2d(width, 2 * P_MAX, 1))
        self.subpixel = nn.Conv2d(width, 2, 1)
        nn.init.constant_(self.center.bias, -2.19)

    def forward(self, images):
        f = self.neck(self.backbone(images)[1])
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


def train(name, model, loss_fn, chips, steps, batch_size, lr, forward, show_keys, seed):
    """AdamW with a linear warm-up over the first 5% of the steps and a
    cosine decay to 5% of `lr`; every batch is a random sample of the
    training chips, each randomly flipped. Returns the per-step loss values."""
    torch.manual_seed(seed)
    rng = np.random.default_rng(seed)
    opt = torch.optim.AdamW(model.parameters(), lr=lr, weight_decay=1e-4)
    warm = max(1, steps // 20)

    def factor(i):
        if i < warm:
            return (i + 1) / warm
        return 0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * (i - warm) / max(1, steps - warm)))

    schedule = torch.optim.lr_scheduler.LambdaLR(opt, factor)
    history = {}
    model.train()
    for i in range(steps):
        picks = rng.choice(len(chips), min(batch_size, len(chips)), replace=False)
        images, targets = collate([flip_chip(chips[j], int(rng.integers(8))) for j in picks])
        losses = loss_fn(forward(model, images, targets), targets)
        opt.zero_grad()
        losses["loss_total"].backward()
        nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        schedule.step()
        for k, v in losses.items():
            history.setdefault(k, []).append(float(v))
        if i % 5 == 0 or i + 1 == steps:
            progress(name, i, steps, {k: float(losses[k]) for k in show_keys})
    total = history["loss_total"]
    k = max(1, steps // 10)
    first, last = float(np.mean(total[:k])), float(np.mean(total[-k:]))
    print(f"   {name}: loss_total {first:.3f} (first {k} steps) -> {last:.3f} (last {k} steps)")
    if not last < first:
        raise RuntimeError(f"{name}: the training loss did not fall")
    return history


# ---------------------------------------------------------------- prediction and scoring

@torch.no_grad()
def predict_detector(model, chips):
    """Every query's polyline (chip pixels) with its best class and score."""
    model.eval()
    out = model(collate(chips)[0])
    score, cls = torch.sigmoid(out["pred_logits"]).max(-1)
    points = out["pred_points"].double() * CHIP
    preds = {}
    for b, chip in enumerate(chips):
        preds[chip["image_id"]] = [
            {"points": points[b, q].numpy(), "score": float(score[b, q]), "category_id": int(cls[b, q]) + 1}
            for q in score[b].argsort(descending=True).tolist()]
    return preds


@torch.no_grad()
def predict_centernet(model, chips, min_score=0.05):
    """Polylines decoded from the dense outputs: every local maximum of a
    class's centre heatmap (3 x 3 neighbourhood) is a line centred at that
    cell plus its subpixel position, its vertices the centre plus the
    offsets predicted there."""
    model.eval()
    out = model(collate(chips)[0])
    heat = torch.sigmoid(out["center_logits"])
    b, k, hc, wc = heat.shape
    peaks = (heat == F.max_pool2d(heat, 3, 1, 1)) & (heat >= min_score)
    preds = {chip["image_id"]: [] for chip in chips}
    for bi, ki, cj, ci in peaks.nonzero().tolist():
        sub = out["subpixel"][bi, :, cj, ci]
        centre = torch.stack([(ci + sub[0]) / wc, (cj + sub[1]) / hc])
        offsets = out["offsets"][bi, :, cj, ci].view(-1, 2)
        preds[chips[bi]["image_id"]].append({
            "points": ((centre + offsets) * CHIP).double().numpy(),
            "score": float(heat[bi, ki, cj, ci]), "category_id": ki + 1})
    for lines in preds.values():
        lines.sort(key=lambda p: -p["score"])
    return preds


def score(preds, doc, image_ids):
    metric = PixelPRF(tol_px=TOL_PX, score_thresh=SCORE_THRESH, downsample=1,
                      class_names={i + 1: n for i, n in enumerate(CLASSES)})
    by_image = doc.anns_by_image()
    for iid in image_ids:
        metric.add(preds[iid], by_image.get(iid, []), (CHIP, CHIP))
    return metric.summarize()


def print_table(summary):
    rows = {}
    for key, value in summary.items():
        name, metric = key.rsplit("/", 1)
        rows.setdefault(name, {})[metric] = value
    print(f"   {'bucket':<16}{'precision':>10}{'recall':>10}{'f1':>10}")
    for name, m in rows.items():
        label = "all classes" if name == "pixel" else name.split("/", 1)[1]
        print(f"   {label:<16}" + "".join(f"{m.get(k, float('nan')):>10.3f}" for k in ("precision", "recall", "f1")))


# ---------------------------------------------------------------- figures

GT_COLOURS = {1: "#2ca02c", 2: "#1f9fff"}       # ground truth: green road, blue rail
PRED_COLOURS = {1: "#ff2a2a", 2: "#ffb000"}     # predictions: red road, amber rail


def overlay_png(path, doc, chips, models):
    """The input of a few held-out chips, then one row per model: ground truth
    (wide, translucent) and the predictions scoring at least SCORE_THRESH
    (thin, with their vertices) over the input."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot as plt
    from matplotlib.lines import Line2D

    by_image = doc.anns_by_image()
    rows = 1 + len(models)
    fig, axes = plt.subplots(rows, len(chips), figsize=(2.5 * len(chips) + 0.4, 2.5 * rows + 0.9),
                             squeeze=False)
    for col, chip in enumerate(chips):
        iid = chip["image_id"]
        gts = by_image.get(iid, [])
        for row in range(rows):
            ax = axes[row][col]
            ax.imshow(chip["input"][0].numpy(), cmap="gray", vmin=0, vmax=1, extent=(0, CHIP, CHIP, 0),
                      interpolation="nearest")
            ax.set_xlim(0, CHIP)
            ax.set_ylim(CHIP, 0)
            ax.set_xticks([])
            ax.set_yticks([])
            if row == 0:
                ax.set_title(f"chip {iid}: {len(gts)} true lines", fontsize=8)
                continue
            for a in gts:
                ax.plot(a.points[:, 0], a.points[:, 1], color=GT_COLOURS[a.category_id], lw=6, alpha=0.5,
                        solid_capstyle="round")
            _, preds, _ = models[row - 1]
            shown = [p for p in preds[iid] if p["score"] >= SCORE_THRESH]
            for p in shown:
                ax.plot(p["points"][:, 0], p["points"][:, 1], color=PRED_COLOURS[p["category_id"]], lw=1.5,
                        marker="o", ms=2.5)
            ax.set_title(f"{len(shown)} predicted", fontsize=8)
    axes[0][0].set_ylabel("model input", fontsize=9)
    for row, (title, _, summary) in enumerate(models, 1):
        axes[row][0].set_ylabel(f"{title}\nheld-out F1 {summary['pixel/f1']:.2f}", fontsize=9)
    handles = [Line2D([], [], color=GT_COLOURS[c], lw=6, alpha=0.5, label=f"ground truth: {n}")
               for c, n in enumerate(CLASSES, 1)]
    handles += [Line2D([], [], color=PRED_COLOURS[c], lw=1.5, marker="o", ms=2.5, label=f"predicted: {n}")
                for c, n in enumerate(CLASSES, 1)]
    fig.legend(handles=handles, loc="lower center", ncol=4, fontsize=8, frameon=False)
    fig.suptitle(f"Held-out chips. Predictions drawn and scored: score >= {SCORE_THRESH}. "
                 f"F1: class-agnostic pixel F1 within {TOL_PX:g} px over all held-out chips.", fontsize=9)
    fig.tight_layout(rect=(0, 0.04, 1, 0.97))
    fig.savefig(path, dpi=80)
    plt.close(fig)


def smooth(values, window):
    values = np.asarray(values)
    if len(values) < window:
        return values
    kernel = np.ones(window) / window
    head = np.cumsum(values[:window - 1]) / np.arange(1, window)
    return np.concatenate([head, np.convolve(values, kernel, mode="valid")])


TERM_COLOURS = {"cls": "C0", "points": "C1", "dir": "C2", "pad": "C3", "hm_bce": "C4", "hm_dice": "C5",
                "center": "C0", "offsets": "C1", "subpixel": "C2"}


def curves_png(path, panels):
    """One panel per model: its loss terms per training step (moving
    averages, log scale); auxiliary-layer and denoising terms dashed and
    dotted in the colour of their main term."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot as plt

    fig, axes = plt.subplots(1, len(panels), figsize=(5.6 * len(panels), 4.4), squeeze=False)
    for ax, (title, series) in zip(axes[0], panels):
        for label, values in series.items():
            window = max(1, len(values) // 25)
            steps = np.arange(1, len(values) + 1)
            term = label.replace("loss_", "").replace("dn_", "").split("_l")[0].split(" ")[0]
            if label == "loss_total":
                style = {"color": "black", "lw": 2.2}
            else:
                ls = ":" if label.startswith("loss_dn_") else "--" if "_l*" in label else "-"
                style = {"color": TERM_COLOURS.get(term, "C7"), "lw": 1.3, "ls": ls}
            ax.plot(steps, smooth(values, window), label=label, **style)
        ax.set_yscale("log")
        ax.set_xlabel("training step")
        ax.set_ylabel("loss")
        ax.set_title(title, fontsize=10)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7, ncol=3, loc="upper center", bbox_to_anchor=(0.5, -0.16), frameon=False)
    fig.suptitle("Training curves: unweighted components, and loss_total, the weighted sum the "
                 "optimiser minimises", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)


def detector_curves(history):
    """The detector's components: the final layer's, the auxiliary layers'
    summed per term, the heatmap terms and the denoising terms."""
    series = {}
    for term in ("cls", "points", "dir", "pad"):
        series[f"loss_{term}"] = history[f"loss_{term}"]
        aux = [v for k, v in history.items() if k.startswith(f"loss_{term}_l")]
        if aux:
            series[f"loss_{term}_l* (sum)"] = list(np.sum(aux, axis=0))
    for key in ("loss_hm_bce", "loss_hm_dice", "loss_dn_cls", "loss_dn_points", "loss_dn_dir",
                "loss_dn_pad", "loss_total"):
        series[key] = history[key]
    return series


# ---------------------------------------------------------------- main

def export(out_dir, name, source, doc, preds, image_ids, labelspace):
    pred_doc = TrakelDoc.new([{"id": i + 1, "name": n} for i, n in enumerate(CLASSES)], source=source)
    image_by_id = doc.image_by_id()
    ann_id = 1
    for iid in image_ids:
        pred_doc.add_image(image_by_id[iid])
        for p in preds[iid]:
            if p["score"] >= SCORE_THRESH:
                pred_doc.add_annotation(TrakelAnnotation(
                    id=ann_id, image_id=iid, category_id=p["category_id"], points=p["points"],
                    score=p["score"]))
                ann_id += 1
    p1 = write_trakel(pred_doc, out_dir / f"predictions_{name}.trakel.json", indent=2)
    p2 = write_mapfeatures(pred_doc, out_dir / f"predictions_{name}.geojson", labelspace=labelspace,
                           to_wgs84=True, dissolve_chips=True)
    print(f"   {p1}\n   {p2}: {ann_id - 1} lines")


def run(out_dir, small):
    # Two threads: the models are small, and with more threads every parallel
    # region slows down sharply once other jobs load the machine.
    torch.set_num_threads(max(1, min(2, os.cpu_count() or 1)))
    rng = np.random.default_rng(0)
    labelspace = LabelSpace(CLASSES, p_max=P_MAX)
    n_parents, parent_size = (2, 640) if small else (6, 1344)
    det_steps, dense_steps = (12, 12) if small else (350, 600)

    with step("1. documents: build, save, load and validate"):
        doc = make_document(rng, n_parents, parent_size)
        gt_path = out_dir / "ground_truth.trakel.json"
        doc.save(gt_path, indent=2)
        doc = TrakelDoc.load(gt_path)
        problems = doc.validate()
        print(f"   {len(doc.images)} chips from {n_parents} parent images, {len(doc.annotations)} line "
              f"fragments, per class {doc.per_class_counts()}; saved to {gt_path}")
        if problems:
            raise RuntimeError(f"{len(problems)} validation problems, first: {problems[0]}")
        print("   validate(): no problems")
        chips = build_chips(doc)
        held_out = f"parent{n_parents - 1}"
        train_chips = [c for c in chips if c["group"] != held_out]
        test_chips = [c for c in chips if c["group"] == held_out]
        test_ids = [c["image_id"] for c in test_chips]
        print(f"   training on the {len(train_chips)} chips of parents 0..{n_parents - 2}; "
              f"the {len(test_chips)} chips of {held_out} are held out")

    with step("2a. training the line detector (TrakelCriterion)"):
        torch.manual_seed(0)
        detector = TinyLineDETR()
        criterion = TrakelCriterion(labelspace, {"one_to_many_k": 2}, len(detector.layers))
        det_history = train("detector", detector, criterion, train_chips, det_steps, 8, 1e-3,
                            lambda m, x, t: m(x, t),
                            ["loss_cls", "loss_points", "loss_hm_dice", "loss_dn_points"], seed=1)

    with step("2b. training the dense centre baseline (CenterNetPolylineLoss)"):
        torch.manual_seed(0)
        dense = TinyCenterNet()
        centre_loss = CenterNetPolylineLoss(labelspace)
        dense_history = train("centre", dense, centre_loss, train_chips, dense_steps, 8, 2e-3,
                              lambda m, x, t: m(x), ["loss_center", "loss_offsets", "loss_subpixel"], seed=2)

    models = []
    with step("3. scoring both models on the held-out chips (PixelPRF)"):
        print(f"   {len(test_ids)} held-out chips; predictions with score >= {SCORE_THRESH}; "
              f"tolerance {TOL_PX:g} px")
        for title, name, preds in (
                ("transformer detector", "detector", predict_detector(detector, test_chips)),
                ("dense centre baseline", "centernet", predict_centernet(dense, test_chips))):
            summary = score(preds, doc, test_ids)
            kept = sum(p["score"] >= SCORE_THRESH for v in preds.values() for p in v)
            print(f"\n   {title}: {kept} predicted lines")
            print_table(summary)
            models.append((title, name, preds, summary))

    with step("4. export: write_trakel, write_mapfeatures and the figures"):
        for title, name, preds, _ in models:
            export(out_dir, name, f"demo {title}", doc, preds, test_ids, labelspace)
        p3 = write_mapfeatures(doc, out_dir / "ground_truth.geojson", labelspace=labelspace,
                               to_wgs84=True, dissolve_chips=True)
        n_gt = len(json.loads(Path(p3).read_text())["features"])
        print(f"   {p3}: {len(doc.annotations)} chip fragments -> "
              f"{n_gt} features once duplicates of overlapping chips are dissolved")
        # four held-out chips evenly spaced through those with two lines or more
        busy = [c for c in test_chips if int(c["inst_mask"].sum()) >= 2] or test_chips
        shown = [busy[i] for i in sorted({round(i * (len(busy) - 1) / 3) for i in range(4)})]
        overlay_png(out_dir / "overlay.png", doc, shown, [(t, p, s) for t, _, p, s in models])
        curves_png(out_dir / "curves.png", [
            ("transformer detector: TrakelCriterion terms", detector_curves(det_history)),
            ("dense centre baseline: CenterNetPolylineLoss terms", dense_history)])
        print(f"   {out_dir / 'overlay.png'} (ground truth and predictions over held-out chips)")
        print(f"   {out_dir / 'curves.png'} (training curves of the loss terms)")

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

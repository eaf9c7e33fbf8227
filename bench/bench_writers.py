"""write_mapfeatures on a large prediction document against json.dumps alone.

50,000 annotations of 20 to 60 vertices on 500 geo-referenced chips of one
projected CRS; one in ten is a copy of another in the overlapping neighbour
chip, so dissolve_chips has duplicates to drop. Each variant is compared with
json.dumps of the collection it wrote (goal: at most 2x).
"""
import json
import os
import tempfile

import numpy as np

from norvex_trakel.data.trakel_json import TrakelAnnotation, TrakelDoc, TrakelImage
from norvex_trakel.infer.writers.mapfeatures import write_mapfeatures
from timing import median_seconds

N_CHIPS = 500
N_ANNOTATIONS = 50_000
CHIP = 512
STEP = 448  # neighbouring chips overlap by 64 pixels
CRS = "EPSG:32633"


def make_doc(seed=0):
    rng = np.random.default_rng(seed)
    images = []
    for i in range(N_CHIPS):
        col, row = i % 25, i // 25
        x0, y0 = col * STEP, row * STEP
        geo = {"crs": CRS, "transform": [500000.0 + 0.3 * x0, 0.3, 0.0, 4600000.0 - 0.3 * y0, 0.0, -0.3]}
        parent = {"image": "scene_%d.tif" % (i // 100), "x0": float(x0), "y0": float(y0), "scale": 1.0}
        images.append(TrakelImage(i + 1, "chips/chip_%04d.png" % i, CHIP, CHIP, parent=parent, geo=geo))
    annotations = []
    for k in range(N_ANNOTATIONS):
        chip = int(rng.integers(N_CHIPS))
        if k % 10 == 9:
            # a copy in the right-hand neighbour chip: the same parent-frame vertices
            prev = annotations[-1]
            c = prev.image_id - 1
            if c % 25 < 24 and (c + 1) // 100 == c // 100:
                annotations.append(TrakelAnnotation(k + 1, c + 2, prev.category_id,
                                                    prev.points - np.array([STEP, 0.0]), score=prev.score))
                continue
        n = int(rng.integers(20, 61))
        start = rng.uniform(64, CHIP - 64, size=2)
        pts = start + np.cumsum(rng.normal(0, 3, size=(n, 2)), axis=0)
        annotations.append(TrakelAnnotation(k + 1, chip + 1, int(rng.integers(1, 4)), pts,
                                            score=float(rng.uniform())))
    categories = [{"id": c, "name": name, "n_points": 2} for c, name in [(1, "road"), (2, "river"), (3, "rail")]]
    return TrakelDoc(categories, images, annotations)


def main():
    doc = make_doc()
    n_vertices = sum(len(a.points) for a in doc.annotations)
    print("document: %d annotations, %d vertices, %d chips, %s" % (len(doc.annotations), n_vertices, N_CHIPS, CRS))
    print("%-28s %10s %10s %10s %8s" % ("variant", "features", "write s", "dumps s", "ratio"))
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "lines.json")
        for to_wgs84 in (True, False):
            for dissolve in (False, True):
                t_write = median_seconds(lambda: write_mapfeatures(doc, out, to_wgs84=to_wgs84, dissolve_chips=dissolve), 3)
                with open(out) as f:
                    collection = json.load(f)
                t_dumps = median_seconds(lambda: json.dumps(collection), 3)
                name = "%s, dissolve=%s" % ("EPSG:4326" if to_wgs84 else "native", dissolve)
                print("%-28s %10d %10.3f %10.3f %8.2f" % (name, len(collection["features"]), t_write, t_dumps,
                                                         t_write / t_dumps))


if __name__ == "__main__":
    main()

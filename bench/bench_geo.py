"""reproject_fn on 1,000,000 UTM zone 33N points to EPSG:4326, against pyproj's
Transformer on the same points; also the pixel-to-world and chip-to-parent
affine maps. Prints points per second (median of a few runs)."""

import numpy as np

from norvex_trakel.data.geo import GeoRef, reproject_fn
from norvex_trakel.data.tiling import chip_to_parent
from timing import median_seconds, timed

N = 1_000_000
REPEATS = 3


def median_rate(fn):
    seconds = median_seconds(fn, REPEATS)
    return N / seconds, seconds


def main():
    rng = np.random.default_rng(0)
    pts = np.column_stack([rng.uniform(200e3, 800e3, N), rng.uniform(3.5e6, 7e6, N)])
    rows = []

    create_seconds, to_wgs84 = timed(lambda: reproject_fn("EPSG:32633", "EPSG:4326"))
    create_ms = create_seconds * 1e3
    ours = to_wgs84(pts)
    rows.append(("reproject_fn 32633->4326",) + median_rate(lambda: to_wgs84(pts)))

    try:
        from pyproj import Transformer
    except ImportError:
        Transformer = None
    if Transformer is not None:
        tr = Transformer.from_crs("EPSG:32633", "EPSG:4326", always_xy=True)
        ref = np.column_stack(tr.transform(pts[:, 0], pts[:, 1]))
        rows.append(("pyproj Transformer (always_xy)",) + median_rate(
            lambda: tr.transform(pts[:, 0], pts[:, 1])))
        max_diff = float(np.abs(ours - ref).max())
    else:
        max_diff = None

    g = GeoRef("EPSG:32633", (500000.0, 0.5, 0.0, 4000000.0, 0.0, -0.5))
    pixels = rng.uniform(0, 4096, (N, 2))
    rows.append(("GeoRef.pixel_to_world",) + median_rate(lambda: g.pixel_to_world(pixels)))
    rows.append(("chip_to_parent",) + median_rate(lambda: chip_to_parent(pixels, 512.0, 1024.0, 2.0)))

    print(f"{'operation':34s} {'points/s':>14s} {'seconds':>9s}   ({N:,} points)")
    for name, rate, secs in rows:
        print(f"{name:34s} {rate:14,.0f} {secs:9.4f}")
    print(f"reproject_fn creation: {create_ms:.1f} ms")
    if max_diff is not None:
        print(f"max |ours - pyproj|: {max_diff:.3g} degrees")


if __name__ == "__main__":
    main()

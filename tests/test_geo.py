import math
import os
import subprocess
import sys
import threading

import numpy as np
import pytest
from pyproj import CRS, Transformer

from norvex_trakel.data.geo import GeoRef, crs_equal, reproject_fn

# A UTM zone 33N point and its WGS 84 longitude/latitude, as cs2cs gives them.
UTM33_POINT = (600000.0, 5000000.0)
LONLAT = (16.27203296031021, 45.14639287617173)


def test_from_json_keeps_crs_and_converts_transform():
    crs = "EPSG:32633"
    g = GeoRef.from_json({"crs": crs, "transform": [500000, 10, 0, 4000000, 0, -10], "extra": 1})
    assert g.crs is crs
    assert g.transform == (500000.0, 10.0, 0.0, 4000000.0, 0.0, -10.0)
    assert all(type(v) is float for v in g.transform)
    assert GeoRef.from_json({"crs": crs, "transform": (1, 2, 3, 4, 5, 6)}) == GeoRef(
        crs, (1.0, 2.0, 3.0, 4.0, 5.0, 6.0))


@pytest.mark.parametrize("d, key", [
    ({"transform": [0, 1, 0, 0, 0, 1]}, "crs"),
    ({"crs": "EPSG:4326"}, "transform"),
    ({"crs": "", "transform": [0, 1, 0, 0, 0, 1]}, "crs"),
    ({"crs": None, "transform": [0, 1, 0, 0, 0, 1]}, "crs"),
    ({"crs": 4326, "transform": [0, 1, 0, 0, 0, 1]}, "crs"),
    ({"crs": "EPSG:4326", "transform": [0, 1, 0, 0, 0]}, "transform"),
    ({"crs": "EPSG:4326", "transform": [0, 1, 0, 0, 0, 1, 0]}, "transform"),
    ({"crs": "EPSG:4326", "transform": [0, 1, 0, 0, 0, math.nan]}, "transform"),
    ({"crs": "EPSG:4326", "transform": [0, 1, 0, math.inf, 0, 1]}, "transform"),
    ({"crs": "EPSG:4326", "transform": [0, 1, 0, "0", 0, 1]}, "transform"),
    ({"crs": "EPSG:4326", "transform": [0, 1, 0, 10**400, 0, 1]}, "transform"),
    ({"crs": "EPSG:4326", "transform": "012345"}, "transform"),
    ({"crs": "EPSG:4326", "transform": None}, "transform"),
])
def test_from_json_errors_name_the_key(d, key):
    with pytest.raises(ValueError, match=f"'{key}'"):
        GeoRef.from_json(d)


def test_from_json_of_a_non_dict():
    with pytest.raises(TypeError):
        GeoRef.from_json([("crs", "EPSG:4326")])


def test_pixel_to_world_applies_the_geotransform():
    g = GeoRef("EPSG:32633", (500000.0, 10.0, 0.5, 4000000.0, -0.25, -10.0))
    pixels = np.array([[0.0, 0.0], [2.0, 3.0], [0.5, 0.5]])
    world = g.pixel_to_world(pixels)
    np.testing.assert_array_equal(world, [[500000.0, 4000000.0], [500021.5, 3999969.5],
                                          [500005.25, 3999994.875]])
    assert world.dtype == np.float64 and not np.shares_memory(world, pixels)
    assert g.pixel_to_world([]).shape == (0, 2)
    with pytest.raises(ValueError):
        g.pixel_to_world([[1, 2, 3]])


def test_utm_point_to_wgs84_lonlat():
    to_wgs84 = reproject_fn("EPSG:32633", "EPSG:4326")
    xy = np.array([UTM33_POINT])
    got = to_wgs84(xy)
    assert got.shape == (1, 2) and got.dtype == np.float64
    assert abs(got[0, 0] - LONLAT[0]) < 1e-9 and abs(got[0, 1] - LONLAT[1]) < 1e-9
    np.testing.assert_array_equal(xy, [UTM33_POINT])  # input untouched
    assert not np.shares_memory(got, xy)


@pytest.mark.parametrize("src, dst", [
    ("EPSG:32633", "EPSG:4326"),   # authority order of the target is lat, lon
    ("EPSG:4326", "EPSG:3006"),    # authority order of the target is northing, easting
    ("EPSG:4326", "EPSG:3857"),
    ("EPSG:4258", "EPSG:4326"),
])
def test_whole_arrays_match_pyproj_with_x_first(src, dst):
    rng = np.random.default_rng(0)
    if src == "EPSG:32633":
        pts = np.column_stack([rng.uniform(200e3, 800e3, 500), rng.uniform(3.5e6, 7e6, 500)])
    else:
        pts = np.column_stack([rng.uniform(10, 20, 500), rng.uniform(50, 65, 500)])
    got = reproject_fn(src, dst)(pts)
    ref = Transformer.from_crs(src, dst, always_xy=True).transform(pts[:, 0], pts[:, 1])
    np.testing.assert_allclose(got, np.column_stack(ref), rtol=0, atol=1e-6)


def test_axis_order_is_easting_northing():
    e, n = reproject_fn("EPSG:4326", "EPSG:3006")(np.array([[15.0, 60.0]]))[0]
    assert abs(e - 500000.0) < 1e-3 and abs(n - 6651411.19) < 0.01
    lon, lat = reproject_fn("EPSG:4326", "EPSG:32633")(np.array([LONLAT]))[0]
    assert abs(lon - UTM33_POINT[0]) < 1e-6 and abs(lat - UTM33_POINT[1]) < 1e-6


def test_transform_takes_empty_and_list_input_and_rejects_other_shapes():
    f = reproject_fn("EPSG:32633", "EPSG:4326")
    assert f(np.zeros((0, 2))).shape == (0, 2) and f([]).shape == (0, 2)
    np.testing.assert_allclose(f([list(UTM33_POINT)]), [LONLAT], rtol=0, atol=1e-9)
    with pytest.raises(ValueError):
        f(np.zeros((2, 3)))


@pytest.mark.parametrize("bad", ["EPSG:99999", "", "bogus:1", "+proj=merc", "EPSG:4326\x00junk"])
@pytest.mark.parametrize("side", ["src", "dst"])
def test_unreadable_crs_is_value_error_naming_it(bad, side):
    args = (bad, "EPSG:4326") if side == "src" else ("EPSG:4326", bad)
    with pytest.raises(ValueError, match="cannot read the CRS") as info:
        reproject_fn(*args)
    assert repr(bad)[1:-1] in str(info.value)


def test_crs_that_is_not_text():
    with pytest.raises(TypeError):
        reproject_fn(32633, "EPSG:4326")
    with pytest.raises(TypeError):
        crs_equal("EPSG:4326", None)


@pytest.mark.parametrize("a, b, equal", [
    ("EPSG:4326", "EPSG:4326", True),
    ("not a crs at all", "not a crs at all", True),
    ("EPSG:4326", "urn:ogc:def:crs:EPSG::4326", True),
    ("EPSG:4326", CRS.from_epsg(4326).to_wkt(), True),
    ("EPSG:32633", "+proj=utm +zone=33 +datum=WGS84 +units=m +no_defs +type=crs", True),
    ("EPSG:4326", "EPSG:3857", False),
    ("EPSG:32633", "EPSG:32634", False),
    ("EPSG:4326", "OGC:CRS84", False),  # same datum, other axis order
    ("EPSG:99999", "EPSG:4326", False),
    ("EPSG:4326", "bogus:1", False),
    ("EPSG:4326", "EPSG:4326\x00junk", False),
    ("", "EPSG:4326", False),
])
def test_crs_equal(a, b, equal):
    assert crs_equal(a, b) is equal
    assert crs_equal(b, a) is equal


def test_proj_finds_its_database_without_environment():
    env = {k: v for k, v in os.environ.items() if k not in ("PROJ_DATA", "PROJ_LIB", "PROJ_NETWORK")}
    code = ("from norvex_trakel.data.geo import reproject_fn, crs_equal\n"
            f"x, y = reproject_fn('EPSG:32633', 'EPSG:4326')([{list(UTM33_POINT)}])[0]\n"
            "assert crs_equal('EPSG:4326', 'urn:ogc:def:crs:EPSG::4326')\n"
            "print(repr(float(x)), repr(float(y)))\n")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True, timeout=60)
    x, y = map(float, out.stdout.split())
    assert abs(x - LONLAT[0]) < 1e-9 and abs(y - LONLAT[1]) < 1e-9
    assert out.stderr == ""


def test_one_transform_shared_by_threads():
    f = reproject_fn("EPSG:32633", "EPSG:4326")
    rng = np.random.default_rng(1)
    pts = np.column_stack([rng.uniform(200e3, 800e3, 50000), rng.uniform(3.5e6, 7e6, 50000)])
    expected = f(pts)
    results = [None] * 8

    def work(i):
        results[i] = f(pts)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(r, expected) for r in results)

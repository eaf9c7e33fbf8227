import numpy as np
import pytest

from norvex_trakel.data.tiling import chip_to_parent


def test_chip_to_parent_scales_then_shifts():
    chip = np.array([[0.0, 0.0], [10.0, 4.0], [2.5, -1.0]])
    got = chip_to_parent(chip, 100, 50.5, 2)
    np.testing.assert_array_equal(got, [[100.0, 50.5], [120.0, 58.5], [105.0, 48.5]])
    assert got.dtype == np.float64 and not np.shares_memory(got, chip)
    np.testing.assert_array_equal(chip[1], [10.0, 4.0])


@pytest.mark.parametrize("points", [[[1, 2], [3, 4]], np.array([[1, 2], [3, 4]], np.int64),
                                    np.array([[1.0, 9, 2, 9], [3, 9, 4, 9]])[:, ::2]])
def test_inputs_are_converted(points):
    np.testing.assert_array_equal(chip_to_parent(points, 0.5, 0, 1), [[1.5, 2], [3.5, 4]])


def test_identity_lineage_and_empty_input():
    pts = np.array([[1.25, 3.0]])
    np.testing.assert_array_equal(chip_to_parent(pts, 0.0, 0.0, 1.0), pts)
    assert chip_to_parent([], 1, 2, 3).shape == (0, 2)
    assert chip_to_parent(np.zeros((0, 2)), 1, 2, 3).shape == (0, 2)


def test_one_axis_does_not_leak_into_the_other():
    got = chip_to_parent([[1.0, np.inf], [np.nan, 2.0]], 1, 1, 1)
    np.testing.assert_array_equal(got, [[2.0, np.inf], [np.nan, 3.0]])


@pytest.mark.parametrize("args, kind", [
    (([[1, 2, 3]], 0, 0, 1), ValueError),
    (([1, 2, 3, 4], 0, 0, 1), ValueError),
    (([["a", "b"]], 0, 0, 1), ValueError),
    (([[1, 2]], "0", 0, 1), TypeError),
    (([[1, 2]], 0, None, 1), TypeError),
    (([[1, 2]], 0, 0, [1]), TypeError),
])
def test_errors(args, kind):
    with pytest.raises(kind):
        chip_to_parent(*args)

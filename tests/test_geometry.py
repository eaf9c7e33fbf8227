import numpy as np
import pytest

from norvex_trakel.geometry import as_points, dedupe


class Subclass(np.ndarray):
    pass


def numpy_points(x):
    return np.asarray(x, dtype=np.float64).reshape(-1, 2)


@pytest.mark.parametrize("x", [
    [[1, 2], [3, 4]],
    [1, 2, 3, 4],
    ((0.5, 1.5),),
    [],
    np.arange(6, dtype=np.int32),
    np.arange(8, dtype=np.float32).reshape(2, 2, 2),
    np.array([[1 + 2j, 3]]),
    np.arange(12.0).reshape(3, 4)[:, ::2],
], ids=["pairs", "flat", "tuple", "empty", "int32", "float32-3d", "complex", "strided"])
def test_as_points_matches_numpy(x):
    with np.testing.suppress_warnings() as sup:
        sup.filter(np.ComplexWarning)
        got, want = as_points(x), numpy_points(x)
    assert type(got) is np.ndarray and got.dtype == np.float64 and got.shape == want.shape
    np.testing.assert_array_equal(got, want)
    if isinstance(x, np.ndarray):
        assert np.shares_memory(got, x) == np.shares_memory(want, x)


def test_as_points_does_not_copy_float64():
    a = np.arange(6.0)
    p = as_points(a)
    assert np.shares_memory(p, a) and p.shape == (3, 2)
    sub = np.arange(4.0).view(Subclass)
    assert np.shares_memory(as_points(sub), sub) and type(as_points(sub)) is np.ndarray


@pytest.mark.parametrize("x", [
    [1, 2, 3], ["a", "b"], [[1, 2], [3]], None, object(), {"x": 1}, 5.0, "12",
], ids=["odd", "text", "ragged", "none", "object", "dict", "scalar", "str"])
def test_as_points_errors_are_numpys(x):
    with pytest.raises(Exception) as want:
        numpy_points(x)
    with pytest.raises(want.type) as got:
        as_points(x)
    assert str(got.value) == str(want.value)


@pytest.mark.parametrize("points, expected", [
    ([[0, 0], [0, 0], [1, 0], [1, 0], [1, 0], [0, 0]], [[0, 0], [1, 0], [0, 0]]),
    ([[0, 0], [1, 0], [0, 0], [1, 0]], [[0, 0], [1, 0], [0, 0], [1, 0]]),
    ([0, 0, 0, 0, 2, 2], [[0, 0], [2, 2]]),
    ([[5, 5]], [[5, 5]]),
    ([[0.0, 1], [-0.0, 1]], [[0, 1]]),
    ([[1, 1], [1, 1 + 1e-12]], [[1, 1], [1, 1 + 1e-12]]),
], ids=["runs", "alternating", "flat", "single", "signed-zero", "near-not-equal"])
def test_dedupe_drops_consecutive_exact_repeats(points, expected):
    got = dedupe(points)
    assert got.dtype == np.float64 and got.shape == (len(expected), 2)
    np.testing.assert_array_equal(got, np.array(expected, dtype=np.float64))


def test_dedupe_result_is_new_and_nan_rows_stay():
    a = np.array([[np.nan, 1.0], [np.nan, 1.0], [2.0, 2.0]])
    got = dedupe(a)
    assert got.shape == (3, 2) and not np.shares_memory(got, a)
    assert dedupe([]).shape == (0, 2) and dedupe(np.zeros((0, 2))).dtype == np.float64
    with pytest.raises(ValueError):
        dedupe([1, 2, 3])

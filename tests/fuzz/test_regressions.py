"""The smallest reproductions of the crashes the fuzz harnesses found. Each
runs in a child process, so that a crash fails its own test and nothing else."""
import subprocess
import sys
import textwrap

import pytest


def run_isolated(code, timeout=120):
    """Runs code in a fresh interpreter; returns its standard output."""
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                       timeout=timeout)
    assert r.returncode == 0, f"child exited with {r.returncode}; stderr ends:\n{r.stderr[-4000:]}"
    return r.stdout.split()


def test_dense_targets_grid_whose_cell_count_overflows():
    # hc * wc beyond int64 wrapped to a tiny heatmap that the splat then wrote past.
    pytest.importorskip("norvex_trakel.losses.centerfit")
    out = run_isolated("""
        import torch
        from norvex_trakel.losses.centerfit import build_dense_targets
        pts = torch.tensor([[[0.5, 0.5], [0.6, 0.5]]])
        valid = torch.ones(1, 2, dtype=torch.bool)
        for hc, wc in [(2**62, 4), (2, 2**62)]:
            try:
                build_dense_targets(pts, valid, torch.tensor([1]), torch.tensor([0]), 1, 1, hc, wc)
                print("returned")
            except (ValueError, RuntimeError, OverflowError, MemoryError):
                print("raised")
    """)
    assert out == ["raised", "raised"]


def test_rasterize_on_a_canvas_wider_than_int_range_halves():
    # 2 x (2**31 - 1) pixels: OpenCV's line drawing wrote outside the canvas.
    pytest.importorskip("norvex_trakel.evaluation.rasterscore")
    out = run_isolated("""
        from norvex_trakel.evaluation.rasterscore import rasterize_lines_mask
        try:
            mask = rasterize_lines_mask([[[1.0, 1.0], [0.0, 0.0]]], (2**31 - 1, 2))
            print(mask.shape == (2, 2**31 - 1), mask[0, 0], mask[1, 1], mask[0, 1], mask[1, 0])
        except (ValueError, MemoryError):
            print("raised")
    """)
    assert out in (["True", "1", "1", "0", "0"], ["raised"])

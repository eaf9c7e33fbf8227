from typing import Any, Iterable

import numpy as np

from norvex_trakel.evaluation.chamfer_ap import GTLine, PredLine

ALL: int

def rasterize_lines_mask(lines: Iterable[Any], size_wh: tuple[int, int], downsample: int = ...) -> np.ndarray: ...
def dilate_mask(mask: np.ndarray, radius: int) -> np.ndarray: ...
def _ratio(num: int, den: int) -> float: ...
def _f1(p: float, r: float) -> float: ...

class PixelPRF:
    tol_px: float
    score_thresh: float
    downsample: int
    per_class: bool
    class_names: dict[int, str]
    counts: dict[int, list[int]]
    n_images: int
    def __init__(
        self,
        tol_px: float = ...,
        score_thresh: float = ...,
        downsample: int = ...,
        per_class: bool = ...,
        class_names: dict[int, str] | None = ...,
    ) -> None: ...
    @property
    def radius(self) -> int: ...
    def reset(self) -> None: ...
    def add(self, preds: Iterable[PredLine | Any], gts: Iterable[GTLine | Any], size_wh: tuple[int, int]) -> None: ...
    def _accumulate(
        self,
        bucket: int,
        pred_lines: list[Any],
        gt_lines: list[Any],
        crowd_lines: list[Any],
        size_wh: tuple[int, int],
    ) -> None: ...
    def _name(self, bucket: int) -> str: ...
    def summarize(self) -> dict[str, float]: ...

def pixel_prf(
    preds: Iterable[PredLine | Any],
    gts: Iterable[GTLine | Any],
    size_wh: tuple[int, int],
    tol_px: float = ...,
    score_thresh: float = ...,
    downsample: int = ...,
    per_class: bool = ...,
    class_names: dict[int, str] | None = ...,
) -> dict[str, float]: ...

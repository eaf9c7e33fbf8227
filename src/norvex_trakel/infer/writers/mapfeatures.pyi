import os
from pathlib import Path
from typing import Any, Iterable

import numpy as np

from norvex_trakel.data.trakel_json import TrakelAnnotation, TrakelDoc, TrakelImage
from norvex_trakel.labelspace import LabelSpace

__all__ = ["write_mapfeatures"]

WGS84: str

def _class_name(doc: TrakelDoc, labelspace: LabelSpace | None, cid: int) -> str | None: ...
def _parent_frame_points(a: TrakelAnnotation, im: TrakelImage) -> np.ndarray: ...
def _feature(coords: np.ndarray | Iterable[Any], props: dict[str, Any]) -> dict[str, Any]: ...
def write_mapfeatures(
    doc: TrakelDoc,
    out: str | os.PathLike[str],
    labelspace: LabelSpace | None = ...,
    to_wgs84: bool = ...,
    dissolve_chips: bool = ...,
) -> Path: ...

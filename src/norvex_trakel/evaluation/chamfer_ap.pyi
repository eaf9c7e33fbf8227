from dataclasses import dataclass
from typing import Any, Optional

import numpy as np

@dataclass
class GTLine:
    points: np.ndarray
    category_id: int
    iscrowd: bool = ...
    image_id: Optional[int] = ...

@dataclass
class PredLine:
    points: np.ndarray
    score: float
    category_id: int
    image_id: Optional[int] = ...

def as_gt(x: Any) -> GTLine: ...
def as_pred(x: Any) -> PredLine: ...

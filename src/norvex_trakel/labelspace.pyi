from dataclasses import dataclass
from typing import Sequence

@dataclass(frozen=True)
class ClassSpec:
    id: int
    name: str

class LabelSpace:
    names: tuple[str, ...]
    num_classes: int
    p_max: int
    def __init__(self, names: Sequence[str], p_max: int = ...) -> None: ...
    def spec(self, cid: int) -> ClassSpec: ...

import os
from pathlib import Path

from norvex_trakel.data.trakel_json import TrakelDoc

__all__ = ["write_trakel"]

def write_trakel(doc: TrakelDoc, out_path: str | os.PathLike[str], indent: int | None = ...) -> Path: ...

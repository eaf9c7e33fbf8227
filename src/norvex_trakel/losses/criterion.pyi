from typing import Any

from torch import Tensor, nn

from norvex_trakel.config import DEFAULTS as DEFAULTS
from norvex_trakel.labelspace import LabelSpace
from norvex_trakel.losses.matcher import PolylineHungarianMatcher

LAYER_TERMS: dict[str, str]
_DN_KEY: dict[str, str]

def resolve_loss_cfg(cfg_loss: dict[str, Any] | None) -> dict[str, Any]: ...

class TrakelCriterion(nn.Module):
    cfg: dict[str, Any]
    num_classes: int
    p_max: int
    focal_alpha: float
    focal_gamma: float
    aux_weight: float
    dn_weight: float
    one_to_many_k: int
    num_aux: int
    matcher: PolylineHungarianMatcher
    base_weights: dict[str, float]
    weights: dict[str, float]
    def __init__(self, labelspace: LabelSpace, cfg_loss: dict[str, Any] | None, num_decoder_layers: int) -> None: ...
    def weight_for(self, key: str) -> float: ...
    def forward(self, outputs: dict[str, Any], targets: dict[str, Tensor]) -> dict[str, Tensor]: ...
    def _check_layer(self, logits: Tensor, points: Tensor, name: str) -> None: ...
    def _point_terms(self, pred: Tensor, gt: Tensor, valid: Tensor) -> tuple[Tensor, Tensor, Tensor]: ...
    @staticmethod
    def _tile_targets(targets: dict[str, Tensor], k: int) -> dict[str, Tensor]: ...
    def _matched_losses(
        self, logits: Tensor, points: Tensor, targets: dict[str, Tensor], k: int = ...
    ) -> dict[str, Tensor]: ...
    def _dn_losses(
        self, logits: Tensor, points: Tensor, targets: dict[str, Tensor], gt_index: Tensor, is_negative: Tensor
    ) -> dict[str, Tensor]: ...
    def extra_repr(self) -> str: ...

import copy

from norvex_trakel.config import DEFAULTS


def test_loss_defaults_in_order():
    loss = DEFAULTS["loss"]
    assert type(DEFAULTS) is dict and list(DEFAULTS) == ["loss"]
    assert list(loss.items()) == [
        ("cls", 2.0), ("points", 5.0), ("direction", 0.005), ("pad", 1.0),
        ("heatmap_bce", 1.0), ("heatmap_dice", 1.0), ("focal_alpha", 0.25),
        ("focal_gamma", 2.0), ("aux_weight", 1.0), ("dn_weight", 1.0),
        ("matcher", {"cls": 2.0, "points": 5.0}),
    ]
    assert "one_to_many_k" not in loss
    assert copy.deepcopy(DEFAULTS) == DEFAULTS


def test_package_root_version():
    import norvex_trakel
    assert norvex_trakel.__version__ == "0.1.0"

"""Every public callable of the package introspects and fails like a Python
function: a signature that inspect reads, Python (never C++) types in help,
the declared annotations, and the interpreter's own TypeError texts for a
wrong call, compared with a Python function of the same signature."""
import importlib
import inspect
import pydoc

import pytest

MODULES = [
    "norvex_trakel.config",
    "norvex_trakel.labelspace",
    "norvex_trakel.geometry",
    "norvex_trakel.data.trakel_json",
    "norvex_trakel.data.geo",
    "norvex_trakel.data.tiling",
    "norvex_trakel.losses.vertexterms",
    "norvex_trakel.losses.heatmap",
    "norvex_trakel.losses.focal",
    "norvex_trakel.losses.matcher",
    "norvex_trakel.losses.criterion",
    "norvex_trakel.losses.centerfit",
    "norvex_trakel.models.queries",
    "norvex_trakel.evaluation.rasterscore",
    "norvex_trakel.evaluation.chamfer_ap",
    "norvex_trakel.infer.writers.trakel",
    "norvex_trakel.infer.writers.mapfeatures",
    "norvex_trakel.utils.runprofile",
]

# Methods every class has from its base (object, nn.Module, the data-class
# facility) and that the package does not define.
INHERITED = set(dir(object)) | {"__dataclass_fields__", "__dataclass_params__", "__match_args__"}


def own_names(module):
    names = getattr(module, "__all__", None)
    if names is None:
        names = [n for n, v in vars(module).items()
                 if not n.startswith("__") and getattr(v, "__module__", None) == module.__name__]
    return names


def public_callables():
    """(qualified name, callable) of every function, class and method that a
    module defines, private helpers included."""
    found = []
    for name in MODULES:
        module = importlib.import_module(name)
        for attr in own_names(module):
            value = getattr(module, attr)
            if isinstance(value, type):
                found.append((f"{name}.{attr}", value))
                for member, raw in vars(value).items():
                    if member in INHERITED and member not in ("__init__", "__call__", "__repr__", "__len__"):
                        continue
                    if isinstance(raw, property):
                        found.append((f"{name}.{attr}.{member}", raw.fget))
                    elif isinstance(raw, (classmethod, staticmethod)) or callable(raw):
                        found.append((f"{name}.{attr}.{member}", getattr(value, member)))
            elif callable(value):
                found.append((f"{name}.{attr}", value))
    return found


CALLABLES = public_callables()
C_TYPES = ("self: handle", "self: object", ": handle", "-> handle", ": object", "-> object", "at::", "pybind11",
           "numpy.ndarray[", "std::")
# Made only by a factory function (reproject_fn), never constructed.
FACTORY_MADE = {"norvex_trakel.data.geo.Reprojector"}


@pytest.mark.parametrize("qualname, fn", CALLABLES, ids=[q for q, _ in CALLABLES])
def test_every_callable_has_a_python_signature(qualname, fn):
    if qualname in FACTORY_MADE:
        pytest.skip("made by its factory function only")
    sig = inspect.signature(fn)
    text = pydoc.render_doc(fn, renderer=pydoc.plaintext)
    for c_type in C_TYPES:
        assert c_type not in str(sig) and c_type not in text, (qualname, c_type)
    assert "(...)" not in text.splitlines()[2], text


# Annotations the modules declare, as text.
DECLARED = {
    ("norvex_trakel.losses.vertexterms", "masked_point_l1"): {
        "pred": "Tensor", "gt": "Tensor", "valid": "Tensor", "reduction": "str", "return": "Tensor"},
    ("norvex_trakel.losses.vertexterms", "edge_direction_loss"): {
        "pred": "Tensor", "gt": "Tensor", "valid": "Tensor", "eps": "float", "reduction": "str",
        "return": "Tensor"},
    ("norvex_trakel.losses.heatmap", "heatmap_loss"): {
        "logits": "Tensor", "target": "Tensor", "eps": "float", "return": "tuple[Tensor, Tensor]"},
    ("norvex_trakel.data.trakel_json", "TrakelDoc.category_name"): {"cid": "int", "return": "str"},
    ("norvex_trakel.data.trakel_json", "TrakelDoc.n_points_of"): {"cid": "int", "return": "int"},
    ("norvex_trakel.data.trakel_json", "TrakelDoc.image_by_id"): {"return": "dict[int, TrakelImage]"},
    ("norvex_trakel.data.trakel_json", "TrakelDoc.anns_by_image"): {
        "return": "dict[int, list[TrakelAnnotation]]"},
    ("norvex_trakel.data.trakel_json", "TrakelDoc.next_image_id"): {"return": "int"},
    ("norvex_trakel.data.trakel_json", "TrakelDoc.per_class_counts"): {"return": "dict[str, int]"},
    ("norvex_trakel.data.trakel_json", "TrakelDoc.subset"): {"image_ids": "Iterable[int]", "return": "TrakelDoc"},
    ("norvex_trakel.data.trakel_json", "TrakelDoc.merge"): {"other": "TrakelDoc", "return": "TrakelDoc"},
    ("norvex_trakel.data.trakel_json", "TrakelDoc.add_image"): {"image": "TrakelImage", "return": "TrakelImage"},
    ("norvex_trakel.data.trakel_json", "TrakelDoc.add_annotation"): {
        "ann": "TrakelAnnotation", "return": "TrakelAnnotation"},
    ("norvex_trakel.data.trakel_json", "TrakelDoc.__len__"): {"return": "int"},
    ("norvex_trakel.data.trakel_json", "TrakelDoc.validate"): {
        "image_root": "str | Path | None", "check_files": "bool", "return": "list[str]"},
    ("norvex_trakel.losses.criterion", "TrakelCriterion.forward"): {
        "outputs": "dict[str, Any]", "targets": "dict[str, Tensor]", "return": "dict[str, Tensor]"},
    ("norvex_trakel.losses.criterion", "TrakelCriterion._check_layer"): {
        "logits": "Tensor", "points": "Tensor", "name": "str", "return": "None"},
    ("norvex_trakel.losses.criterion", "TrakelCriterion._matched_losses"): {
        "logits": "Tensor", "points": "Tensor", "targets": "dict[str, Tensor]", "k": "int",
        "return": "dict[str, Tensor]"},
    ("norvex_trakel.losses.criterion", "TrakelCriterion._dn_losses"): {
        "logits": "Tensor", "points": "Tensor", "targets": "dict[str, Tensor]", "gt_index": "Tensor",
        "is_negative": "Tensor", "return": "dict[str, Tensor]"},
    ("norvex_trakel.models.queries", "HierarchicalQueryEmbed.__init__"): {
        "num_instances": "int", "p_max": "int", "d_model": "int", "return": "None"},
    ("norvex_trakel.models.queries", "HierarchicalQueryEmbed.forward"): {
        "batch_size": "int", "return": "tuple[Tensor, Tensor, Tensor]"},
}


def resolve(module, dotted):
    value = importlib.import_module(module)
    for part in dotted.split("."):
        value = getattr(value, part)
    return value


@pytest.mark.parametrize("module, name", sorted(DECLARED))
def test_declared_annotations(module, name):
    assert inspect.get_annotations(resolve(module, name)) == DECLARED[module, name]


def test_property_annotations():
    from norvex_trakel.data.trakel_json import TrakelAnnotation, TrakelDoc
    assert inspect.get_annotations(TrakelDoc.category_ids.fget) == {"return": "set[int]"}
    assert inspect.get_annotations(TrakelAnnotation.n_vertices.fget) == {"return": "int"}


def python_twin(fn):
    """A Python function with fn's signature and qualified name."""
    sig = inspect.signature(fn)
    params = [p.replace(annotation=p.empty, default=None if p.default is not p.empty else p.empty)
              for p in sig.parameters.values()]
    namespace = {}
    exec(f"def twin{sig.replace(parameters=params, return_annotation=sig.empty)}: pass", namespace)
    twin = namespace["twin"]
    twin.__qualname__ = fn.__qualname__
    return twin


def wrong_calls(sig):
    """Calls that fail in binding: none, one too many, an unknown keyword, the
    first parameter twice."""
    params = list(sig.parameters.values())
    n = len([p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)])
    yield (), {}
    yield tuple(range(n + 1)), {}
    yield tuple(range(n)), {"no_such_parameter": 1}
    if params and params[0].kind is params[0].POSITIONAL_OR_KEYWORD:
        yield (0,), {params[0].name: 1}


def functions_to_call():
    """The package's callables as themselves: module functions and the
    functions behind methods, class methods and static methods (never
    classes, whose calls go through their __init__, checked below)."""
    for qualname, fn in CALLABLES:
        if isinstance(fn, type):
            init = vars(fn).get("__init__")
            if init is not None and getattr(init, "__module__", None) == fn.__module__:
                yield qualname, fn, init
            continue
        fn = getattr(fn, "__func__", fn)
        # Slots a pybind11 class inherits (Reprojector's) are not the package's.
        if inspect.isfunction(fn) or type(fn).__name__ == "function":
            yield qualname, fn, fn


CALL_TARGETS = list(functions_to_call())


@pytest.mark.parametrize("qualname, target, declared", CALL_TARGETS, ids=[q for q, _, _ in CALL_TARGETS])
def test_wrong_calls_fail_like_python_functions(qualname, target, declared):
    twin = python_twin(declared)
    for args, kwargs in wrong_calls(inspect.signature(declared)):
        # A class is called without self: its __init__ receives the new instance.
        twin_args = (None, *args) if isinstance(target, type) else args
        try:
            twin(*twin_args, **kwargs)
        except TypeError as expected:
            with pytest.raises(TypeError) as got:
                target(*args, **kwargs)
            assert str(got.value) == str(expected), (qualname, args, kwargs)


# Calls a user makes, with the message a Python library gives.
MESSAGES = [
    ("norvex_trakel.data.trakel_json", "TrakelDoc.load", (), {},
     "TrakelDoc.load() missing 1 required positional argument: 'path'"),
    ("norvex_trakel.infer.writers.mapfeatures", "write_mapfeatures", (None, "out.json"), {"x": 1},
     "write_mapfeatures() got an unexpected keyword argument 'x'"),
    ("norvex_trakel.models.queries", "HierarchicalQueryEmbed", (12, 8), {},
     "HierarchicalQueryEmbed.__init__() missing 1 required positional argument: 'd_model'"),
    ("norvex_trakel.losses.criterion", "TrakelCriterion", (), {},
     "TrakelCriterion.__init__() missing 3 required positional arguments: 'labelspace', 'cfg_loss', "
     "and 'num_decoder_layers'"),
    ("norvex_trakel.infer.writers.trakel", "write_trakel", (None, "a", None, 4), {},
     "write_trakel() takes from 2 to 3 positional arguments but 4 were given"),
    ("norvex_trakel.evaluation.rasterscore", "pixel_prf", ([], []), {"gts": []},
     "pixel_prf() got multiple values for argument 'gts'"),
    ("norvex_trakel.utils.runprofile", "collect_env", (1,), {},
     "collect_env() takes 0 positional arguments but 1 was given"),
]


@pytest.mark.parametrize("module, name, args, kwargs, message", MESSAGES)
def test_wrong_call_messages(module, name, args, kwargs, message):
    with pytest.raises(TypeError) as e:
        resolve(module, name)(*args, **kwargs)
    assert str(e.value) == message


def test_bound_methods_fail_like_python_methods():
    from norvex_trakel.data.trakel_json import TrakelDoc
    doc = TrakelDoc([])
    with pytest.raises(TypeError, match=r"^TrakelDoc\.save\(\) missing 1 required positional argument: 'path'$"):
        doc.save()
    with pytest.raises(TypeError, match=r"^TrakelDoc\.subset\(\) takes 2 positional arguments but 3 were given$"):
        doc.subset([1], [2])


def test_reprs_show_settings():
    from norvex_trakel.evaluation.rasterscore import PixelPRF
    from norvex_trakel.labelspace import LabelSpace
    from norvex_trakel.losses.centerfit import CenterNetPolylineLoss
    from norvex_trakel.losses.criterion import TrakelCriterion

    assert repr(PixelPRF(tol_px=3, class_names={1: "road"})) == (
        "PixelPRF(tol_px=3.0, score_thresh=0.3, downsample=1, per_class=True, class_names={1: 'road'})")
    space = LabelSpace(["road", "rail"], p_max=4)
    assert repr(TrakelCriterion(space, {"aux_weight": 0.5}, 3)) == (
        "TrakelCriterion(num_classes=2, p_max=4, num_aux=2, one_to_many_k=0, focal_alpha=0.25, "
        "focal_gamma=2.0, aux_weight=0.5, dn_weight=1.0)")
    assert repr(CenterNetPolylineLoss(space, min_radius=2)) == (
        "CenterNetPolylineLoss(num_classes=2, p_max=4, focal_alpha=2.0, focal_beta=4.0, min_overlap=0.7, "
        "min_radius=2, weights={'loss_center': 1.0, 'loss_offsets': 1.0, 'loss_subpixel': 0.1})")

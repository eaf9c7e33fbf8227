import math

import numpy as np
import pytest
import torch
from scipy.optimize import linear_sum_assignment

from norvex_trakel.losses import matcher as matcher_module
from norvex_trakel.losses.matcher import PolylineHungarianMatcher, reverse_padded_points

from helpers import ref_reverse

solve = matcher_module._solve_assignment


# ---- the assignment solver ---------------------------------------------------

def _matrix(kind, shape, gen):
    if kind == "uniform":
        return torch.rand(shape, generator=gen)
    if kind == "levels":  # many ties
        return torch.randint(0, 4, shape, generator=gen).float()
    return (torch.randn(shape, generator=gen) * 1e6).float()


@pytest.mark.parametrize("shape", [(60, 60), (120, 35), (35, 120), (250, 250), (1, 40), (40, 1)])
@pytest.mark.parametrize("kind", ["uniform", "levels", "signed"])
def test_solver_is_optimal_like_scipy(shape, kind):
    gen = torch.Generator().manual_seed(shape[0] * 1000 + shape[1])
    cost = _matrix(kind, shape, gen)
    rows, cols = solve(cost)
    assert rows.dtype == cols.dtype == torch.int64
    assert len(rows) == min(shape)
    assert torch.equal(rows, torch.unique(rows)) and len(torch.unique(cols)) == len(cols)
    ref_rows, ref_cols = linear_sum_assignment(cost.double().numpy())
    ours = cost.double()[rows, cols].sum().item()
    theirs = cost.double().numpy()[ref_rows, ref_cols].sum()
    assert ours == pytest.approx(theirs, rel=1e-12, abs=1e-9)


def _same_columns(cost):
    """Per column, the columns whose entries are its entries bit for bit."""
    bits = cost.view(torch.int32)
    return [[c for c in range(cost.shape[1]) if torch.equal(bits[:, c], bits[:, j])] for j in range(cost.shape[1])]


# Repeated columns as tiling lays them (block after block), with one more
# copy of a column, or shuffled; rows to spare, exactly enough, too few.
@pytest.mark.parametrize("rows, distinct, k, layout", [
    (100, 30, 3, "tiled"), (90, 30, 3, "tiled"), (40, 30, 3, "tiled"), (100, 30, 4, "tiled"),
    (25, 7, 2, "one_more"), (8, 9, 1, "one_more"), (30, 1, 3, "tiled"), (12, 5, 3, "shuffled"), (1, 3, 4, "shuffled"),
    (0, 4, 3, "tiled"), (5, 0, 3, "tiled")])
@pytest.mark.parametrize("kind", ["uniform", "levels"])
def test_solver_with_repeated_columns_is_optimal_like_scipy(rows, distinct, k, layout, kind):
    gen = torch.Generator().manual_seed(rows * 100 + distinct * 10 + k)
    cost = _matrix(kind, (rows, distinct), gen).repeat(1, k)
    if layout == "one_more":
        cost = torch.cat([cost, cost[:, :1]], 1)
    elif layout == "shuffled":
        cost = cost[:, torch.randperm(cost.shape[1], generator=gen)]
    got_rows, got_cols = solve(cost)
    assert len(got_rows) == min(cost.shape) and len(torch.unique(got_cols)) == len(got_cols)
    assert torch.equal(got_rows, torch.unique(got_rows))
    ref_rows, ref_cols = linear_sum_assignment(cost.double().numpy())
    ours = cost.double()[got_rows, got_cols].sum().item()
    assert ours == pytest.approx(cost.double().numpy()[ref_rows, ref_cols].sum(), rel=1e-12, abs=1e-9)
    # the copies of a column go to its rows in order: lowest row, lowest column
    row_of = dict(zip(got_cols.tolist(), got_rows.tolist()))
    for group in map(sorted, _same_columns(cost)):
        taken = [row_of[c] for c in group if c in row_of]
        assert taken == sorted(taken) and [c for c in group if c in row_of] == group[:len(taken)]


@pytest.mark.parametrize("shape", [(0, 0), (0, 4), (4, 0)])
def test_solver_empty(shape):
    rows, cols = solve(torch.zeros(shape))
    assert rows.tolist() == [] and cols.tolist() == []


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_solver_rejects_non_finite(bad):
    cost = torch.rand(5, 7)
    cost[3, 2] = bad
    with pytest.raises(ValueError, match="non-finite"):
        solve(cost)
    with pytest.raises(ValueError, match="non-finite"):
        solve(cost.T)


def test_solver_rejects_non_matrix():
    with pytest.raises(ValueError, match="2-D"):
        solve(torch.zeros(3))


# ---- reverse_padded_points ---------------------------------------------------

def test_reverse_padded_points_values_and_gradient():
    P = 5
    counts = [0, 1, 2, 4, 5]  # no valid slot, a single vertex, several, all
    points = torch.randn(len(counts), P, 2, dtype=torch.float64, requires_grad=True)
    valid = torch.arange(P)[None, :] < torch.tensor(counts)[:, None]
    out = reverse_padded_points(points, valid)
    assert out.dtype == torch.float64 and out.shape == points.shape
    assert out.data_ptr() != points.data_ptr()
    assert torch.equal(out, ref_reverse(points.detach(), valid))
    assert torch.equal(out[0], points[0])  # n = 0: unchanged
    weights = torch.randn_like(out)
    (out * weights).sum().backward()
    expected = torch.autograd.grad((ref_reverse(points, valid) * weights).sum(), points)[0]
    torch.testing.assert_close(points.grad, expected)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16, torch.int64])
@pytest.mark.parametrize("layout", ["contiguous", "strided", "needs_grad", "no_grad_mode"])
def test_reverse_padded_points_paths_agree(dtype, layout):
    # Plain CPU tensors without a gradient to carry are reversed by a direct
    # copy; the rest by the gather. Both must give the same values.
    P = 6
    counts = [0, 1, 2, 5, 6, 3]
    valid = torch.arange(P)[None, :] < torch.tensor(counts)[:, None]
    valid[5] = torch.tensor([True, False, True, False, False, False])  # not a prefix: counted, not searched
    points = (torch.randn(len(counts), P, 2, dtype=torch.float64) * 10).to(dtype)
    if dtype.is_floating_point:
        points[3, 1, 0], points[4, 2, 1] = float("nan"), float("inf")
    if layout == "strided":
        points = points.transpose(0, 1).contiguous().transpose(0, 1)
    if layout in ("needs_grad", "no_grad_mode") and dtype.is_floating_point:
        points.requires_grad_(True)
    with torch.set_grad_enabled(layout != "no_grad_mode"):
        out = reverse_padded_points(points, valid)
    assert out.dtype == dtype and out.shape == points.shape and out.is_contiguous()
    assert out.requires_grad == (layout == "needs_grad" and dtype.is_floating_point)
    torch.testing.assert_close(out.detach(), ref_reverse(points.detach(), valid), rtol=0, atol=0, equal_nan=True)


def test_reverse_padded_points_takes_any_mask_dtype_and_no_rows():
    points = torch.arange(12.0).view(2, 3, 2)
    out = reverse_padded_points(points, torch.tensor([[1, 1, 0], [1, 1, 1]]))
    assert out[:, :, 0].tolist() == [[2.0, 0.0, 0.0], [10.0, 8.0, 6.0]]
    assert reverse_padded_points(torch.zeros(0, 3, 2), torch.zeros(0, 3, dtype=torch.bool)).shape == (0, 3, 2)


@pytest.mark.parametrize("points, valid", [
    (torch.zeros(2, 3), torch.ones(2, 3, dtype=torch.bool)),
    (torch.zeros(2, 3, 3), torch.ones(2, 3, dtype=torch.bool)),
    (torch.zeros(2, 3, 2), torch.ones(2, 4, dtype=torch.bool)),
    (torch.zeros(2, 3, 2), torch.ones(3, 3, dtype=torch.bool)),
])
def test_reverse_padded_points_shape_errors(points, valid):
    with pytest.raises(ValueError, match=r"reverse_padded_points: points must be \(M, P, 2\)"):
        reverse_padded_points(points, valid)


def test_reverse_padded_points_non_tensor():
    with pytest.raises(TypeError, match="^reverse_padded_points: valid must be a Tensor, not list$"):
        reverse_padded_points(torch.zeros(1, 2, 2), [[True, False]])
    # both wrong: the first argument is named
    with pytest.raises(TypeError, match="^reverse_padded_points: points must be a Tensor, not list$"):
        reverse_padded_points([[0.0]], [[0]])


# ---- the matcher ---------------------------------------------------------------

def _reference_costs(logits, points, targets, m):
    """Per image, by the plain formula: the cost matrix, the reversal flags, the
    real instance slots, and |fwd - rev| to tell near ties."""
    out = []
    for b in range(logits.shape[0]):
        real = [j for j in range(targets["labels"].shape[1]) if targets["inst_mask"][b, j]]
        cost = torch.zeros(logits.shape[1], len(real))
        rev = torch.zeros(logits.shape[1], len(real), dtype=torch.bool)
        gap = torch.zeros(logits.shape[1], len(real), dtype=torch.float64)
        for t, j in enumerate(real):
            gt = targets["points"][b, j].double()
            valid = targets["valid"][b, j]
            gt_rev = ref_reverse(gt[None], valid[None])[0]
            n = max(int(valid.sum()), 1)
            for q in range(logits.shape[1]):
                p = torch.sigmoid(logits[b, q, targets["labels"][b, j] - 1].double()).item()
                pos = m.focal_alpha * (1 - p) ** m.focal_gamma * -math.log(p + 1e-8)
                neg = (1 - m.focal_alpha) * p ** m.focal_gamma * -math.log(1 - p + 1e-8)
                pred = points[b, q].double()
                fwd = (pred - gt).abs().sum(-1)[valid].sum().item() / n
                bwd = (pred - gt_rev).abs().sum(-1)[valid].sum().item() / n
                cost[q, t] = m.cost_class * (pos - neg) + m.cost_point * min(fwd, bwd)
                rev[q, t] = bwd < fwd
                gap[q, t] = abs(fwd - bwd)
        out.append((cost, rev, torch.tensor(real, dtype=torch.int64), gap))
    return out


@pytest.fixture
def hand_case():
    """One image, three queries, four instance slots (slot 2 padded)."""
    gt = torch.tensor([
        [[0, 0], [1, 0], [2, 0]],   # slot 0, class 1, three vertices
        [[0, 1], [0, 2], [0, 2]],   # slot 1, class 2, two vertices
        [[0, 0], [0, 0], [0, 0]],   # slot 2, padded
        [[5, 5], [5, 5], [5, 5]],   # slot 3, class 2, a single vertex
    ], dtype=torch.float32)[None]
    targets = {
        "labels": torch.tensor([[1, 2, 0, 2]]),
        "points": gt,
        "valid": torch.tensor([[[1, 1, 1], [1, 1, 0], [0, 0, 0], [1, 0, 0]]], dtype=torch.bool),
        "inst_mask": torch.tensor([[True, True, False, True]]),
    }
    points = torch.tensor([[
        [[2, 0], [1, 0], [0, 0]],   # slot 0 reversed
        [[0, 1], [0, 2], [9, 9]],   # slot 1 as given; its padded slot is not scored
        [[5, 5], [7, 7], [7, 7]],   # slot 3: both orders cost the same
    ]], dtype=torch.float32)
    logits = torch.tensor([[[0.3, -1.0], [-2.0, 1.5], [0.0, 0.7]]])
    return logits, points, targets


@pytest.mark.parametrize("tensor_ops", [False, True])
def test_costs_and_flags_on_hand_case(hand_case, tensor_ops):
    logits, points, targets = hand_case
    m = PolylineHungarianMatcher(cost_class=2.0, cost_point=5.0, focal_alpha=0.25, focal_gamma=2.0)
    [(cost, rev, real)] = matcher_module._matching_costs(m, logits, points, targets, tensor_ops=tensor_ops)
    [(ref_cost, ref_rev, _, _)] = _reference_costs(logits, points, targets, m)
    assert real.tolist() == [0, 1, 3]
    torch.testing.assert_close(cost, ref_cost, rtol=1e-5, atol=1e-5)
    assert torch.equal(rev, ref_rev)
    # q0 against slot 0 only matches reversed; q0 against slot 1 ties (strict test)
    assert rev[0, 0] and not rev[0, 1] and not rev[2, 2]
    [(q, g, flags)] = matcher_module._match(m, logits, points, targets, tensor_ops=tensor_ops)
    assert (q.tolist(), g.tolist(), flags.tolist()) == ([0, 1, 2], [0, 1, 3], [True, False, False])


def _random_batch(gen, B=3, N=12, G=6, P=5, K=4, real_counts=(4, 0, 6), scattered=False):
    logits = torch.randn(B, N, K, generator=gen) * 2
    points = torch.rand(B, N, P, 2, generator=gen)
    inst_mask = torch.zeros(B, G, dtype=torch.bool)
    for b, count in enumerate(real_counts):
        inst_mask[b, torch.randperm(G, generator=gen)[:count]] = True
    counts = torch.randint(0, P + 1, (B, G), generator=gen)  # 0 valid slots included
    valid = torch.arange(P)[None, None, :] < counts[..., None]
    if scattered:  # valid slots that are not a prefix: costed by the same rules
        valid = valid[..., torch.randperm(P, generator=gen)]
    labels = torch.where(inst_mask, torch.randint(1, K + 1, (B, G), generator=gen), 0)
    return logits, points, {"labels": labels, "points": torch.rand(B, G, P, 2, generator=gen),
                            "valid": valid, "inst_mask": inst_mask}


def _tile(targets, k):
    return {"labels": targets["labels"].repeat(1, k), "points": targets["points"].repeat(1, k, 1, 1),
            "valid": targets["valid"].repeat(1, k, 1), "inst_mask": targets["inst_mask"].repeat(1, k)}


@pytest.mark.parametrize("k, scattered", [(1, False), (2, False), (3, False), (1, True)])
def test_host_path_equals_tensor_path_and_is_optimal(k, scattered):
    gen = torch.Generator().manual_seed(7 + k)
    logits, points, targets = _random_batch(gen, scattered=scattered)
    G = targets["labels"].shape[1]
    targets = _tile(targets, k)
    m = PolylineHungarianMatcher(cost_class=1.5, cost_point=4.0, focal_alpha=0.3, focal_gamma=1.5)
    host = matcher_module._matching_costs(m, logits, points, targets)
    ops = matcher_module._matching_costs(m, logits, points, targets, tensor_ops=True)
    ref = _reference_costs(logits, points, targets, m)
    for (hc, hr, hs), (oc, orv, os_), (rc, rr, rs, gap) in zip(host, ops, ref):
        torch.testing.assert_close(hc, oc, rtol=1e-5, atol=1e-5)
        torch.testing.assert_close(hc, rc, rtol=1e-4, atol=1e-4)
        sure = gap > 1e-5  # fp32 rounding may decide a near tie either way
        assert torch.equal(hr[sure], orv[sure]) and torch.equal(hr[sure], rr[sure])
        assert torch.equal(hs, os_) and torch.equal(hs, rs)
    got = m(logits, points, targets)
    assert len(got) == 3 and all(type(e) is tuple for e in got)
    for (q, g, rev), (tq, tg, trev), (cost, flags, real), (_, _, _, gap) in zip(
            got, matcher_module._match(m, logits, points, targets, tensor_ops=True), host, ref):
        # tiled copies tie exactly, so only the instance they copy is fixed
        assert torch.equal(q, tq) and torch.equal(g % G, tg % G)
        assert (q.dtype, g.dtype, rev.dtype) == (torch.int64, torch.int64, torch.bool)
        assert len(q) == min(logits.shape[1], len(real))
        assert torch.equal(q, torch.sort(q).values) and len(set(g.tolist())) == len(g)
        columns = [real.tolist().index(j) for j in g.tolist()]
        assert torch.equal(rev, flags[q, columns])
        sure = gap[q, columns] > 1e-5
        assert torch.equal(rev[sure], trev[sure])
        r, c = linear_sum_assignment(cost.double().numpy())
        assert cost.double()[q, columns].sum().item() == pytest.approx(
            cost.double().numpy()[r, c].sum(), rel=1e-9, abs=1e-9)
        # the copies of an instance go to its queries in order: lowest query,
        # lowest copy (q ascends, so g must ascend within each instance)
        for j in set((g % G).tolist()):
            mine = g[g % G == j]
            assert torch.equal(mine, torch.sort(mine).values)
    assert len(got[1][0]) == 0  # image without real instances
    if k > 1:
        assert max(g.max().item() for _, g, _ in got if len(g)) >= G


def test_more_instances_than_queries_and_no_queries():
    gen = torch.Generator().manual_seed(3)
    logits, points, targets = _random_batch(gen, N=4, real_counts=(6, 5, 0))
    m = PolylineHungarianMatcher()
    got = m(logits, points, targets)
    assert [len(q) for q, _, _ in got] == [4, 4, 0]
    assert all(torch.equal(q, torch.arange(4)) for q, _, _ in got[:2])
    empty = m(logits[:, :0], points[:, :0], targets)
    assert all(len(q) == len(g) == len(r) == 0 for q, g, r in empty)


def test_settings_are_plain_floats_read_at_call_time(hand_case):
    m = PolylineHungarianMatcher()
    assert (m.cost_class, m.cost_point, m.focal_alpha, m.focal_gamma) == (2.0, 5.0, 0.25, 2.0)
    m = PolylineHungarianMatcher(cost_class=1, cost_point=True, focal_alpha=np.float32(0.5), focal_gamma=3)
    assert all(type(v) is float for v in (m.cost_class, m.cost_point, m.focal_alpha, m.focal_gamma))
    assert repr(m) == "PolylineHungarianMatcher(cost_class=1.0, cost_point=1.0, focal_alpha=0.5, focal_gamma=3.0)"
    with pytest.raises(TypeError, match="cost_point"):
        PolylineHungarianMatcher(cost_point="5")
    logits, points, targets = hand_case
    m.cost_point = 0.0
    m.cost_class = 3.0
    [(cost, _, _)] = matcher_module._matching_costs(m, logits, points, targets)
    [(ref, _, _, _)] = _reference_costs(logits, points, targets, m)
    torch.testing.assert_close(cost, ref)


def test_runs_without_autograd_and_converts_dtypes(hand_case):
    logits, points, targets = hand_case
    logits = logits.double().requires_grad_()
    targets = dict(targets, labels=targets["labels"].int(), valid=targets["valid"].to(torch.uint8),
                   points=targets["points"].half())
    [(q, g, rev)] = PolylineHungarianMatcher()(logits, points.double(), targets)
    assert (q.tolist(), g.tolist(), rev.tolist()) == ([0, 1, 2], [0, 1, 3], [True, False, False])
    assert logits.grad is None and not q.requires_grad


# An infinite logit gives a finite class cost (p is 0 or 1), so only NaN there.
@pytest.mark.parametrize("where, image, bad", [
    ("logit", 0, math.nan), ("points", 2, math.nan), ("points", 2, math.inf),
    ("gt", 2, math.nan), ("gt", 0, -math.inf)])
@pytest.mark.parametrize("tensor_ops", [False, True])
def test_non_finite_cost_names_the_image(where, image, bad, tensor_ops):
    gen = torch.Generator().manual_seed(5)
    logits, points, targets = _random_batch(gen)
    targets["valid"][:] = True
    j = int(targets["inst_mask"][image].nonzero()[0])
    if where == "logit":
        logits[image, 3, targets["labels"][image, j] - 1] = bad
    elif where == "points":
        points[image, 5, 1, 0] = bad
    else:
        targets["points"][image, j, 2, 1] = bad
    with pytest.raises(ValueError, match=f"^matcher: non-finite matching cost in image {image}$"):
        matcher_module._match(PolylineHungarianMatcher(), logits, points, targets, tensor_ops=tensor_ops)


def test_non_finite_values_outside_the_costs_are_ignored():
    gen = torch.Generator().manual_seed(5)
    logits, points, targets = _random_batch(gen)
    padded = (~targets["inst_mask"]).nonzero()[0]
    targets["points"][padded[0], padded[1]] = math.nan        # a padded instance
    targets["valid"][:, :, -1] = False
    targets["points"][:, :, -1] = math.inf                    # padded vertex slots
    points[:, :, -1] = math.nan                               # of the predictions too
    logits[:, :, 0] = math.nan                                # a class no instance has
    targets["labels"] = torch.where(targets["inst_mask"], targets["labels"].clamp(min=2), 0)
    m = PolylineHungarianMatcher()
    for tensor_ops in (False, True):
        matcher_module._match(m, logits, points, targets, tensor_ops=tensor_ops)


def _shape_cases():
    B, N, K, G, P = 2, 5, 3, 4, 6
    ok = dict(logits=torch.zeros(B, N, K), points=torch.zeros(B, N, P, 2),
              labels=torch.ones(B, G, dtype=torch.int64), gt=torch.zeros(B, G, P, 2),
              valid=torch.ones(B, G, P, dtype=torch.bool), inst_mask=torch.ones(B, G, dtype=torch.bool))
    bad = [
        ("logits", torch.zeros(B, N), "logits must be"),
        ("points", torch.zeros(B, N + 1, P, 2), "points must be"),
        ("points", torch.zeros(B, N, P, 3), "points must be"),
        ("labels", torch.ones(B + 1, G, dtype=torch.int64), r"targets\['labels'\] must be"),
        ("gt", torch.zeros(B, G, P + 1, 2), r"targets\['points'\] must be"),
        ("valid", torch.ones(B, G + 1, P, dtype=torch.bool), r"targets\['valid'\] must be"),
        ("inst_mask", torch.ones(B, G, 1, dtype=torch.bool), r"targets\['inst_mask'\] must be"),
    ]
    return ok, bad


@pytest.mark.parametrize("case", range(7))
def test_shape_errors(case):
    ok, bad = _shape_cases()
    key, value, message = bad[case]
    args = dict(ok, **{key: value})
    targets = {"labels": args["labels"], "points": args["gt"], "valid": args["valid"],
               "inst_mask": args["inst_mask"]}
    with pytest.raises(ValueError, match="^matcher: " + message + r".*, got shape \(") as info:
        PolylineHungarianMatcher()(args["logits"], args["points"], targets)
    assert "\n" not in str(info.value)


@pytest.mark.parametrize("label", [0, 4, -1, 2**40])
def test_label_out_of_range_for_a_real_instance(label):
    ok, _ = _shape_cases()
    labels = ok["labels"].clone()
    labels[1, 2] = label
    targets = {"labels": labels, "points": ok["gt"], "valid": ok["valid"], "inst_mask": ok["inst_mask"]}
    with pytest.raises(ValueError, match=f"^matcher: label {label} of instance 2 in image 1 is outside 1..3$"):
        PolylineHungarianMatcher()(ok["logits"], ok["points"], targets)
    targets["inst_mask"] = ok["inst_mask"].clone()
    targets["inst_mask"][1, 2] = False  # a padded slot's label is never read
    PolylineHungarianMatcher()(ok["logits"], ok["points"], targets)


def test_missing_key_and_non_tensor():
    ok, _ = _shape_cases()
    targets = {"labels": ok["labels"], "points": ok["gt"], "valid": ok["valid"]}
    m = PolylineHungarianMatcher()
    with pytest.raises(KeyError, match="inst_mask"):
        m(ok["logits"], ok["points"], targets)
    targets["inst_mask"] = ok["inst_mask"].tolist()
    with pytest.raises(TypeError, match=r"^matcher: targets\['inst_mask'\] must be a Tensor, not list$"):
        m(ok["logits"], ok["points"], targets)
    with pytest.raises(TypeError, match="^matcher: logits must be a Tensor, not NoneType$"):
        m(None, ok["points"], targets)


def test_calls_matched_at_once_equal_each_call_or_none_where_it_raises():
    gen = torch.Generator().manual_seed(11)
    m = PolylineHungarianMatcher(cost_class=1.5, cost_point=4.0)
    calls = []
    for k, counts in [(1, (4, 0, 6)), (3, (6, 1, 2)), (2, (0, 0, 0)), (1, (5, 5, 5))]:
        logits, points, targets = _random_batch(gen, real_counts=counts)
        calls.append((logits, points, _tile(targets, k)))
    logits, points, targets = calls[0]
    nan_logits = logits.clone()
    nan_logits[2, 1, targets["labels"][2][targets["inst_mask"][2]][0] - 1] = math.nan
    refused = [(nan_logits, points, targets), (logits[:, :, :2], points, targets),
               (logits, points, {k: v for k, v in targets.items() if k != "valid"}),
               (logits, points.tolist(), targets), (logits, points), None]
    calls = calls[:2] + refused + calls[2:]
    got = matcher_module._match_calls(m, calls)
    assert type(got) is list and len(got) == len(calls)
    for call, result in zip(calls, got):
        if any(call is r for r in refused):
            assert result is None
            continue
        want = m(*call)
        assert len(result) == len(want)
        for mine, theirs in zip(result, want):
            assert all(torch.equal(a, b) and a.dtype == b.dtype for a, b in zip(mine, theirs))
    assert matcher_module._match_calls(m, []) == []

import math
import warnings

import numpy as np
import pytest
import torch
import torch.nn as nn

from norvex_trakel.models.queries import HierarchicalQueryEmbed

KEYS = ["inst_pos.weight", "inst_content.weight", "pt_pos.weight", "pt_content.weight",
        "ref_init.weight", "ref_init.bias"]


@pytest.fixture
def embed():
    torch.manual_seed(0)
    return HierarchicalQueryEmbed(2, 3, 4)


@pytest.mark.parametrize("n,p", [(2, 3), (1, 1)])
def test_rows_are_instance_major_sums(n, p):
    q = HierarchicalQueryEmbed(n, p, 5)
    assert q.num_queries == n * p and type(q.num_queries) is int
    for static, inst, pt in [(q.query_content_static, q.inst_content, q.pt_content),
                             (q.query_pos_static, q.inst_pos, q.pt_pos)]:
        assert static.shape == (n * p, 5)
        for r in range(n * p):
            assert torch.equal(static[r], inst.weight[r // p] + pt.weight[r % p])


def test_module_layout_and_state_dict(embed):
    assert isinstance(embed, nn.Module)
    assert (embed.num_instances, embed.p_max, embed.d_model) == (2, 3, 4)
    assert [type(embed.inst_pos), type(embed.ref_init)] == [nn.Embedding, nn.Linear]
    sd = embed.state_dict()
    assert list(sd) == KEYS
    assert [tuple(v.shape) for v in sd.values()] == [(2, 4), (2, 4), (3, 4), (3, 4), (2, 4), (2,)]
    assert sum(p.numel() for p in embed.parameters()) == 2 * 4 * (2 + 3 + 1) + 2


def test_same_random_draws_as_plain_construction():
    torch.manual_seed(123)
    q = HierarchicalQueryEmbed(3, 5, 6)
    after_q = torch.rand(3)
    torch.manual_seed(123)
    plain = [nn.Embedding(3, 6), nn.Embedding(3, 6), nn.Embedding(5, 6), nn.Embedding(5, 6)]
    lin = nn.Linear(6, 2)
    nn.init.xavier_uniform_(lin.weight)
    nn.init.zeros_(lin.bias)
    after_plain = torch.rand(3)
    want = [m.weight for m in plain] + [lin.weight, lin.bias]
    for got, w in zip(q.state_dict().values(), want):
        assert torch.equal(got, w)
    assert torch.equal(after_q, after_plain)
    assert torch.equal(q.ref_init.bias, torch.zeros(2))
    assert q.ref_init.weight.abs().max() <= math.sqrt(6 / (6 + 2))


def test_forward_returns_stride_zero_views(embed):
    content, pos, ref = embed(4)
    assert content.shape == pos.shape == (4, 6, 4) and ref.shape == (4, 6, 2)
    for t, want in [(content, embed.query_content_static), (pos, embed.query_pos_static),
                    (ref, embed.initial_reference())]:
        assert t.stride(0) == 0
        assert t[0].data_ptr() == t[3].data_ptr()
        for b in range(4):
            assert torch.equal(t[b], want)
    assert ref.dtype == torch.float32 and 0 <= ref.min() and ref.max() <= 1
    empty = embed(batch_size=0)
    assert [tuple(t.shape) for t in empty] == [(0, 6, 4), (0, 6, 4), (0, 6, 2)]


def test_gradients_reach_every_parameter(embed):
    content, pos, ref = embed(3)
    (content.sum() + pos.sum() + ref.sum()).backward()
    for name, p in embed.named_parameters():
        assert p.grad is not None and p.grad.abs().sum() > 0, name
    # Every batch entry adds into the same parameters.
    assert torch.allclose(embed.inst_content.weight.grad, torch.full((2, 4), 3.0 * 3))


def test_nothing_is_cached(embed):
    before = embed.query_pos_static.clone()
    with torch.no_grad():
        embed.pt_pos.weight.add_(1.0)
    assert torch.allclose(embed.query_pos_static, before + 1.0)


def test_precision_of_results(embed):
    embed.double()
    assert embed.query_content_static.dtype == embed.query_pos_static.dtype == torch.float64
    embed.float()
    with torch.autocast("cpu", dtype=torch.bfloat16):
        assert embed.ref_init(embed.query_pos_static).dtype == torch.bfloat16
        content, pos, ref = embed(2)
    assert content.dtype == torch.float32 and ref.dtype == torch.float32


def test_initial_reference_stays_in_unit_square(embed):
    with torch.no_grad():
        embed.ref_init.weight.fill_(1e4)
        embed.inst_pos.weight.normal_(0, 100)
    ref = embed.initial_reference()
    assert ref.requires_grad and 0 <= ref.min() and ref.max() <= 1


@pytest.mark.parametrize("args,kwargs", [
    (("a", 3, 8), {}),
    ((3, 8), {}),
    ((3, 8, 4, 1), {}),
    ((3, 8, 4), {"width": 2}),
])
def test_constructor_rejects_bad_arguments(args, kwargs):
    with pytest.raises(TypeError):
        HierarchicalQueryEmbed(*args, **kwargs)


def test_constructor_converts_sizes():
    q = HierarchicalQueryEmbed(4.9, p_max=3, d_model=8)
    assert q.num_instances == 4 and type(q.num_instances) is int
    assert q.inst_pos.weight.shape == (4, 8)
    with pytest.raises(RuntimeError):
        HierarchicalQueryEmbed(-1, 3, 8)


def test_combine_uses_stored_sizes(embed):
    with pytest.raises(RuntimeError):
        embed._combine(torch.zeros(3, 4), torch.zeros(3, 4))
    with pytest.raises(TypeError):
        embed(batch_size="2")


@pytest.mark.parametrize("dtype", [torch.float64, torch.bfloat16])
def test_converted_modules_run_ref_init_in_their_precision(embed, dtype):
    fp32_ref = embed.initial_reference()
    embed.to(dtype)
    content, pos, ref = embed(2)
    assert content.dtype == pos.dtype == dtype and ref.dtype == torch.float32
    want = torch.sigmoid(embed.ref_init(embed.query_pos_static).float())
    assert torch.equal(embed.initial_reference(), want) and torch.equal(ref[1], want)
    assert torch.allclose(want, fp32_ref, atol=1e-2)
    # Back in fp32 nothing differs from a module that never left it.
    if dtype == torch.float64:
        assert torch.equal(embed.float().initial_reference(), fp32_ref)


@pytest.mark.parametrize("batch", [torch.tensor(3), torch.tensor([3]), np.int64(3), 3, 3.7, True + 2])
def test_forward_takes_any_integer_batch_size(embed, batch):
    assert [tuple(t.shape) for t in embed(batch)] == [(3, 6, 4), (3, 6, 4), (3, 6, 2)]


@pytest.mark.parametrize("batch", [torch.tensor(3.0), "3", None])
def test_forward_refuses_non_integer_batch_sizes(embed, batch):
    with pytest.raises(TypeError, match="^batch_size must be a number, not "):
        embed(batch)


class AnchorsOfBatch(nn.Module):
    def __init__(self, embed):
        super().__init__()
        self.embed = embed

    def forward(self, x):
        return self.embed(x.shape[0])[2]


def test_forward_under_tracing(embed):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", torch.jit.TracerWarning)
        traced = torch.jit.trace(AnchorsOfBatch(embed), torch.zeros(5, 1))
    assert torch.equal(traced(torch.zeros(5, 1)), embed(5)[2])

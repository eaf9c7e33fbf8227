"""Random tensors for the loss harnesses: mostly the shape an entry point
expects, sometimes a wrong one; any dtype; contiguous or not; finite values
with NaN, infinities and huge numbers mixed in."""
import torch

FLOATS = [torch.float32, torch.float64, torch.float16, torch.bfloat16]
OTHERS = [torch.int64, torch.int32, torch.uint8, torch.bool, torch.complex64]
INTS = [torch.int64, torch.int32, torch.int16, torch.uint8, torch.bool]
SPECIALS = [float("nan"), float("inf"), float("-inf"), 1e38, -1e38, 3e38, 65504.0, 1e-45, -0.0]


def torch_gen(rng):
    return torch.Generator().manual_seed(rng.getrandbits(63))


def float_dtype(rng, wrong=0.1):
    return rng.choice(OTHERS) if rng.random() < wrong else rng.choice(FLOATS)


def mutate_shape(rng, shape, p=0.15):
    """shape itself, or (with probability p) a near miss of it."""
    shape = list(shape)
    if rng.random() >= p:
        return tuple(shape)
    kind = rng.randrange(6)
    if kind == 0 and shape:
        shape.pop(rng.randrange(len(shape)))
    elif kind == 1:
        shape.insert(rng.randrange(len(shape) + 1), rng.choice([1, 2, 3]))
    elif kind == 2 and shape:
        shape[rng.randrange(len(shape))] = 0
    elif kind == 3 and shape:
        j = rng.randrange(len(shape))
        shape[j] = max(0, shape[j] + rng.choice([-1, 1, 2, 5]))
    elif kind == 4:
        shape = []
    else:
        shape = [rng.randrange(0, 4) for _ in range(rng.randrange(0, 6))]
    return tuple(shape)


def _noncontiguous(rng, t):
    """t in another memory layout: a transposed copy, every second element of
    a larger tensor, a storage offset, or one axis broadcast with stride 0."""
    if t.dim() == 0 or t.numel() == 0:
        return t
    kind = rng.randrange(4)
    if kind == 0 and t.dim() >= 2:
        a, b = rng.sample(range(t.dim()), 2)
        return t.transpose(a, b).contiguous().transpose(a, b)
    if kind == 1:
        d = rng.randrange(t.dim())
        big = torch.repeat_interleave(t, 2, dim=d)
        return big[tuple(slice(None, None, 2) if k == d else slice(None) for k in range(t.dim()))]
    if kind == 2:
        flat = torch.cat([t.reshape(-1)[:1], t.reshape(-1)])
        return flat[1:].view(t.shape)
    d = rng.randrange(t.dim())
    return t.narrow(d, 0, 1).expand(t.shape)


def values(rng, shape, dtype, special=0.1, scale=1.0, low=None, high=None):
    """A tensor of the given shape and dtype with mostly ordinary values."""
    g = torch_gen(rng)
    if dtype == torch.bool:
        t = torch.rand(shape, generator=g) < 0.5
    elif dtype.is_floating_point or dtype.is_complex:
        if low is not None:
            t = torch.rand(shape, generator=g, dtype=torch.float64) * (high - low) + low
        else:
            t = torch.randn(shape, generator=g, dtype=torch.float64) * scale
        if t.numel() and rng.random() < special:
            flat = t.view(-1)
            for _ in range(rng.randrange(1, 4)):
                flat[rng.randrange(flat.numel())] = rng.choice(SPECIALS)
        t = t.to(dtype)
    else:
        lo = 0 if dtype in (torch.uint8,) else (low if low is not None else -3)
        hi = high if high is not None else 10
        t = torch.randint(int(lo), int(hi) + 1, shape, generator=g).to(dtype)
    if rng.random() < 0.3:
        t = _noncontiguous(rng, t)
    return t


def prefix_valid(rng, m, p, breaks=0.1):
    """(m, p) bool with a prefix of true slots per row, sometimes not a prefix."""
    n = torch.tensor([rng.randrange(0, p + 1) for _ in range(m)], dtype=torch.int64)
    v = torch.arange(p).unsqueeze(0) < n.unsqueeze(1)
    if m and p and rng.random() < breaks:
        v[rng.randrange(m), rng.randrange(p)] ^= True
    return v


def describe(x):
    """A short text of a tensor argument (or any other value) for a finding."""
    if isinstance(x, torch.Tensor):
        layout = "" if x.is_contiguous() else f" strides={tuple(x.stride())}"
        extra = ""
        if x.numel() and (x.dtype.is_floating_point or x.dtype.is_complex):
            bad = (~torch.isfinite(x)).sum().item()
            extra = f" nonfinite={bad}" if bad else ""
        elif x.numel() and x.dtype != torch.bool:
            extra = f" range=[{x.min().item()}, {x.max().item()}]"
        return f"Tensor{tuple(x.shape)}:{str(x.dtype).replace('torch.', '')}{layout}{extra}"
    if isinstance(x, dict):
        return "{" + ", ".join(f"{k!r}: {describe(v)}" for k, v in x.items()) + "}"
    if isinstance(x, (list, tuple)):
        inner = ", ".join(describe(v) for v in x)
        return f"[{inner}]" if isinstance(x, list) else f"({inner})"
    r = repr(x)
    return r if len(r) < 200 else r[:200] + "..."


def backward_if_possible(result):
    """Runs backward through every floating result that carries history, so
    that the gradient code sees the same inputs as the forward code."""
    items = result.values() if isinstance(result, dict) else (
        result if isinstance(result, (tuple, list)) else [result])
    total = None
    for r in items:
        if isinstance(r, torch.Tensor) and r.requires_grad and r.dtype.is_floating_point:
            s = r.sum()
            total = s if total is None else total + s
    if total is not None:
        total.backward()

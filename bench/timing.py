"""Timing for the benchmarks: medians of interleaved repeats, so that a drift
in the machine's load falls on every variant alike."""
import statistics
import time


def timed(fn):
    """(seconds, result) of one call of fn()."""
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def interleaved_medians(variants, repeats, warmup=0):
    """Median seconds of one call of each fn() in `variants` (name -> fn), over
    `repeats` rounds that call every variant once, in alternating order."""
    for fn in variants.values():
        for _ in range(warmup):
            fn()
    samples = {name: [] for name in variants}
    order = list(variants.items())
    for rep in range(repeats):
        for name, fn in order if rep % 2 == 0 else order[::-1]:
            samples[name].append(timed(fn)[0])
    return {name: statistics.median(s) for name, s in samples.items()}


def median_seconds(fn, repeats, warmup=0):
    """Median seconds of one call of fn() over `repeats` calls."""
    return interleaved_medians({"fn": fn}, repeats, warmup)["fn"]

"""Timing helper shared by the Python benchmarks."""
import time


def best_seconds(fn, repeats):
    """The fastest of `repeats` calls of `fn`; each result is dropped before the next call."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
        del result
    return best

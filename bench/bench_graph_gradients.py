"""get_gradients and set_gradients of tarn.nn.GradientReference over a graph of 10^7 parameters
against numpy.copy of as many floats.

Both calls move every gradient once, as a copy does (target ratio <= 1.2 each).
The graph is written by the test suite's writer of the saved form (tests/python/graph_writer.py).
Run: PYTHONPATH=build/python python3 bench/bench_graph_gradients.py
"""
import sys
from pathlib import Path

import numpy as np
from timing import best_seconds

import _lumora as L

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from graph_writer import dense_graph  # noqa: E402

INPUT_DIM = 999
OUTPUT_DIM = 10_000  # 9,990,000 weights and 10,000 biases: 10^7 parameters
REPEATS = 7


def main():
    weights = np.zeros(INPUT_DIM * OUTPUT_DIM, dtype=np.float32)
    biases = np.zeros(OUTPUT_DIM, dtype=np.float32)
    model = L.tarn.nn.Model.__new__(L.tarn.nn.Model)
    model.__setstate__(dense_graph(INPUT_DIM, OUTPUT_DIM, weights, biases))
    wrapper = L.tarn.DistributedTrainingWrapper(model, L.tarn.TrainConfig(0.01, 1), 0)
    reference = wrapper.gradient_reference()
    grads = reference.get_gradients()
    size = grads.size
    baseline = np.random.default_rng(0).random(size, dtype=np.float32)

    copy_seconds = best_seconds(lambda: np.copy(baseline), REPEATS)
    get_seconds = best_seconds(reference.get_gradients, REPEATS)
    set_seconds = best_seconds(lambda: reference.set_gradients(grads), REPEATS)
    for name, seconds in (("get_gradients", get_seconds), ("set_gradients", set_seconds)):
        print(f"{name} of {size} float32: {seconds * 1e3:.1f} ms; numpy.copy: "
              f"{copy_seconds * 1e3:.1f} ms; ratio {seconds / copy_seconds:.3f} (target <= 1.2)")


if __name__ == "__main__":
    main()

"""get_gradients and set_gradients of a 10^7-parameter model against numpy.copy of as many floats.

Both calls move every gradient once, as a copy does (target ratio <= 1.2 each).
The model comes from the fixture tool of the build: LUMORA_BUILD_DIR (default "build").
Run: PYTHONPATH=build/python python3 bench/bench_gradients.py
"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
from timing import best_seconds

from _lumora import tarn_v2

REPO = Path(__file__).resolve().parents[1]
INPUT_DIM = 1000
OUTPUT_DIM = 10_000  # no bias: 10^7 parameters
REPEATS = 7


def write_model(directory):
    build = Path(os.environ.get("LUMORA_BUILD_DIR", "build"))
    if not build.is_absolute():
        build = REPO / build
    tool = build / "tests" / "tools" / "lumora_model_fixture"
    if not tool.exists():
        sys.exit(f"{tool} not found: build the lumora_model_fixture target first")
    path = os.path.join(directory, "wide.model")
    subprocess.run([str(tool), "--input-dims", str(INPUT_DIM),
                    str(REPO / "tests" / "tools" / "configs" / "fc_options.json"), path,
                    f"output_dim={OUTPUT_DIM}", "sparsity=1.0", "activation=softmax",
                    "use_bias=false"], check=True, stdout=subprocess.DEVNULL)
    return path


def main():
    with tempfile.TemporaryDirectory() as directory:
        model = tarn_v2.nn.Model.load(write_model(directory))
    grads = model.get_gradients()
    size = grads.size
    baseline = np.random.default_rng(0).random(size, dtype=np.float32)

    copy_seconds = best_seconds(lambda: np.copy(baseline), REPEATS)
    get_seconds = best_seconds(model.get_gradients, REPEATS)
    set_seconds = best_seconds(lambda: model.set_gradients(grads), REPEATS)
    for name, seconds in (("get_gradients", get_seconds), ("set_gradients", set_seconds)):
        print(f"{name} of {size} float32: {seconds * 1e3:.1f} ms; numpy.copy: "
              f"{copy_seconds * 1e3:.1f} ms; ratio {seconds / copy_seconds:.3f} (target <= 1.2)")


if __name__ == "__main__":
    main()

"""from_numpy of a (1e6, 128) float32 array against a plain copy of the same array.

from_numpy makes views, so it should cost well under half a copy (target ratio < 0.5).
Run with the extension on PYTHONPATH: PYTHONPATH=build/python python3 bench/bench_from_numpy.py
"""

import numpy as np
from timing import best_seconds

from _lumora import dataset

ROWS = 1_000_000
DIM = 128
BATCH_SIZE = 2048
REPEATS = 5


def main():
    array = np.random.default_rng(0).random((ROWS, DIM), dtype=np.float32)
    copy_seconds = best_seconds(array.copy, REPEATS)
    from_numpy_seconds = best_seconds(lambda: dataset.from_numpy(array, BATCH_SIZE), REPEATS)
    ratio = from_numpy_seconds / copy_seconds
    print(f"from_numpy ({ROWS}, {DIM}) float32, batch {BATCH_SIZE}: "
          f"{from_numpy_seconds * 1e3:.1f} ms; array.copy(): {copy_seconds * 1e3:.1f} ms; "
          f"ratio {ratio:.3f} (target < 0.5)")


if __name__ == "__main__":
    main()

"""TokenArrayColumn from a (1M, 16) uint32 array, against arr.copy() of the same array.

The array form reads the numpy buffer in bulk, one row vector per row (target: at most 3x the
copy). Run with the extension on PYTHONPATH: PYTHONPATH=build/python python3 bench/bench_columns.py
"""

import numpy as np
from timing import best_seconds

from _lumora import data

ROWS = 1_000_000
WIDTH = 16
REPEATS = 5
TARGET = 3.0


def main():
    array = np.random.default_rng(0).integers(0, 2**31, (ROWS, WIDTH), dtype=np.uint32)
    copy_seconds = best_seconds(array.copy, REPEATS)
    column_seconds = best_seconds(lambda: data.columns.TokenArrayColumn(array), REPEATS)
    ratio = column_seconds / copy_seconds
    over = "" if ratio <= TARGET else "  ** OVER **"
    print(f"TokenArrayColumn ({ROWS}, {WIDTH}) uint32: {column_seconds * 1e3:.1f} ms; "
          f"array.copy(): {copy_seconds * 1e3:.1f} ms; "
          f"ratio {ratio:.2f} (target <= {TARGET}){over}")


if __name__ == "__main__":
    main()

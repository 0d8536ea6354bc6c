"""CPU load for the Python benchmarks: N spinning processes for the busy part of a run.

    with busy_processes(8):
        ...  # timed work beside 8 CPU-bound processes

Each process is a plain Python spin loop (no I/O, no memory traffic to speak of), started before
the block and killed when it ends, even on an exception. `load_line()` gives the 1, 5 and 15
minute load averages to print beside every figure.
"""
import contextlib
import os
import subprocess
import sys
import time

SPIN = "while True:\n    pass\n"


@contextlib.contextmanager
def busy_processes(count):
    """Runs `count` spinning processes for the duration of the block (none for count <= 0)."""
    spinners = [subprocess.Popen([sys.executable, "-c", SPIN], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                for _ in range(max(0, count))]
    try:
        if spinners:
            time.sleep(0.5)  # let every spinner start and take its core
        yield
    finally:
        for spinner in spinners:
            spinner.kill()
        for spinner in spinners:
            spinner.wait()


def load_line():
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f}, {five:.2f}, {fifteen:.2f}"

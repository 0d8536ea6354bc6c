import os
import subprocess
import sys
from pathlib import Path

import _lumora


def test_demo_runs_the_main_road():
    repo = Path(__file__).resolve().parents[2]
    module_dir = str(Path(_lumora.__file__).resolve().parent)
    env = dict(os.environ, PYTHONPATH=module_dir)
    run = subprocess.run([sys.executable, str(repo / "examples" / "demo.py")], env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    accuracy = next(line for line in run.stdout.splitlines() if line.startswith("test accuracy"))
    assert float(accuracy.split()[-1]) >= 0.9
    assert "the loaded model predicts the same: True" in run.stdout

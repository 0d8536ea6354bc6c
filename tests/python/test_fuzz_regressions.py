"""Saved-form inputs found by fuzzing, replayed through the Python bindings.

Each input of tests/fuzz/regressions/saved_forms/ starts with the byte that picks its loader (the
order of `savedFormKinds` in tests/fuzz/fuzz_targets.cc); where that kind has a binding, the rest is
unpickled into the bound class and loaded from a file by its `load` (the order of the loaders comes
from `lumora_fuzz_seeds --kinds`). Each replay runs in a child
process, so a crash fails the test instead of killing pytest. The seed corpus (valid objects of
every kind) goes through the same bindings and must load.
"""

import os
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
REGRESSIONS = REPO / "tests" / "fuzz" / "regressions" / "saved_forms"

# Per kind: the bound class (dotted path under _lumora), whether it pickles, whether it loads
# from a file with `load`.
BINDINGS = {
    "dwta_hash_function": ("hashing.DWTA", True, True),
    "sampled_hash_table": ("tarn.nn.HashTable", True, True),
    "in_memory_dataset": ("dataset.TarnDataset", False, True),
    "mach_index": ("dataset.MachIndex", False, True),
    "model": ("tarn_v2.nn.Model", True, True),
    "train_config": ("tarn.TrainConfig", True, False),
    "tabular_dataset_factory": ("tarn.models.TabularDatasetFactory", True, False),
    "cold_start_metadata": ("tarn.distributed_preprocessing.ColdStartMetaData", True, False),
}

# Run in the child: exit 0 when loaded, 3 when refused with a Python exception; a crash gives a
# negative return code.
CHILD = r"""
import io, os, pickle, sys, tempfile
import _lumora
path, cls_path, pickles, loads = sys.argv[1], sys.argv[2], sys.argv[3] == "1", sys.argv[4] == "1"
cls = _lumora
for part in cls_path.split("."):
    cls = getattr(cls, part)
state = open(path, "rb").read()[1:]
outcomes = []
if pickles:
    # A pickle of the class whose state is the input: unpickling calls __new__, then __setstate__.
    class Unpickler(pickle.Unpickler):
        def find_class(self, module, name):
            return cls if (module, name) == ("lumora_fuzz", "Bound") else super().find_class(
                module, name)
    payload = (b"\x80\x03clumora_fuzz\nBound\n)\x81" + pickle.dumps(state, 3)[2:-1] + b"b.")
    try:
        Unpickler(io.BytesIO(payload)).load()
        outcomes.append(True)
    except Exception:
        outcomes.append(False)
if loads:
    with tempfile.TemporaryDirectory() as folder:
        file = os.path.join(folder, "saved")
        with open(file, "wb") as out:
            out.write(state)
        try:
            cls.load(file)
            outcomes.append(True)
        except Exception:
            outcomes.append(False)
sys.exit(0 if all(outcomes) else 3)
"""


def replay(path, kind):
    cls_path, pickles, loads = BINDINGS[kind]
    return subprocess.run([sys.executable, "-c", CHILD, str(path), cls_path, str(int(pickles)),
                           str(int(loads))], capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def seed_tool():
    build = Path(os.environ.get("LUMORA_BUILD_DIR", "build"))
    build = build if build.is_absolute() else REPO / build
    tool = build / "tests" / "fuzz" / "lumora_fuzz_seeds"
    if not tool.exists():
        pytest.fail(f"{tool} not found: build the lumora_fuzz_seeds target")
    return tool


@pytest.fixture(scope="module")
def bound_inputs(seed_tool):
    """Returns inputs(folder) -> [(path, kind)] of the inputs whose loader has a binding."""
    kinds = subprocess.run([str(seed_tool), "--kinds"], check=True, capture_output=True,
                           text=True).stdout.split()

    def inputs(folder):
        found = []
        for path in sorted(folder.iterdir()) if folder.is_dir() else []:
            data = path.read_bytes()
            kind = kinds[data[0] % len(kinds)] if data else None
            if kind in BINDINGS:
                found.append((path, kind))
        return found

    return inputs


def test_kept_inputs_raise_or_load_in_python(bound_inputs):
    for path, kind in bound_inputs(REGRESSIONS):
        run = replay(path, kind)
        assert run.returncode in (0, 3), f"{path.name} ({kind}): {run.returncode}\n{run.stderr}"


def test_seed_of_every_bound_kind_loads_in_python(seed_tool, bound_inputs, tmp_path):
    subprocess.run([str(seed_tool), str(tmp_path)], check=True, capture_output=True)
    inputs = bound_inputs(tmp_path / "saved_forms")
    assert {kind for _, kind in inputs} == set(BINDINGS)
    for path, kind in inputs:
        run = replay(path, kind)
        assert run.returncode == 0, f"{path.name} ({kind}): {run.returncode}\n{run.stderr}"

"""Inputs found by fuzzing, replayed through the Python bindings.

Each input of tests/fuzz/regressions/saved_forms/ starts with the byte that picks its loader (the
order of `savedFormKinds` in tests/fuzz/fuzz_targets.cc, printed by `lumora_fuzz_seeds --kinds`);
where that kind has a binding, the rest is unpickled into the bound class and loaded from a file
by its static loader (`load` or `deserialize_from_file`). Compressed vectors
(regressions/compression/) go through `ParameterReference.concat`, model configurations
(regressions/model_config/) through an `AxmModel` built from the configuration file. Each replay
runs in a child process, so a crash fails the test instead of killing pytest. The seed corpus
(valid objects of every kind) goes through the same bindings and must load.
"""

import json

import os
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
REGRESSIONS = REPO / "tests" / "fuzz" / "regressions" / "saved_forms"
COMPRESSION_REGRESSIONS = REPO / "tests" / "fuzz" / "regressions" / "compression"
CONFIG_REGRESSIONS = REPO / "tests" / "fuzz" / "regressions" / "model_config"

# Per kind: the bound class (dotted path under _lumora), whether it pickles, the static method
# that loads it from a file ("" for none).
BINDINGS = {
    "dwta_hash_function": ("hashing.DWTA", True, "load"),
    "sampled_hash_table": ("tarn.nn.HashTable", True, "load"),
    "in_memory_dataset": ("dataset.TarnDataset", False, "load"),
    "mach_index": ("dataset.MachIndex", False, "load"),
    "model": ("tarn_v2.nn.Model", True, "load"),
    "train_config": ("tarn.TrainConfig", True, ""),
    "tabular_dataset_factory": ("tarn.models.TabularDatasetFactory", True, ""),
    "cold_start_metadata": ("tarn.distributed_preprocessing.ColdStartMetaData", True, ""),
    "doc_search": ("search.DocRetrieval", False, "deserialize_from_file"),
    "axm_model": ("tarn.AxmModel", True, "load"),
}

# Run in the child: exit 0 when loaded, 3 when refused with a Python exception; a crash gives a
# negative return code.
CHILD = r"""
import io, os, pickle, sys, tempfile
import _lumora
path, cls_path, pickles, loader = sys.argv[1], sys.argv[2], sys.argv[3] == "1", sys.argv[4]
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
if loader:
    with tempfile.TemporaryDirectory() as folder:
        file = os.path.join(folder, "saved")
        with open(file, "wb") as out:
            out.write(state)
        try:
            getattr(cls, loader)(file)
            outcomes.append(True)
        except Exception:
            outcomes.append(False)
sys.exit(0 if all(outcomes) else 3)
"""


# Kept inputs whose damaged header must be refused, naming the field, before it sizes anything:
# (input, bound class, start of the message).
REFUSED_HEADERS = [
    ("dwta-hash-function-declaring-a-quarter-billion-hashes-per-table", "hashing.DWTA",
     "Unable to load DWTAHashFunction: hashes_per_table 268435456 of binsize 4 yields hashes up "
     "to 2^32 or more, which do not fit the range 16."),
    ("graph-model-numerical-column-of-nan-range", "tarn.AxmModel",
     "Unable to load TabularHashFeatures: field 'range' of a numerical column needs a finite range"),
    ("graph-model-numerical-column-binning-past-the-integers", "tarn.AxmModel",
     "Unable to load TabularHashFeatures: field 'bin_size' of a numerical column is "
     "-1.6525053733918694e-243"),
]

# Loads the input (without its kind byte) from a file by the class's static `load`, allowed 1 GiB
# of data beyond what the process holds: an allocation of gigabytes shows as a MemoryError.
# Prints the exception's type and message.
REFUSED_CHILD = r"""
import os, resource, sys, tempfile
import _lumora
path, cls_path = sys.argv[1], sys.argv[2]
cls = _lumora
for part in cls_path.split("."):
    cls = getattr(cls, part)
with open("/proc/self/status") as status:
    data_kib = next(int(line.split()[1]) for line in status if line.startswith("VmData:"))
limit = data_kib * 1024 + (1 << 30)
resource.setrlimit(resource.RLIMIT_DATA, (limit, resource.getrlimit(resource.RLIMIT_DATA)[1]))
with tempfile.TemporaryDirectory() as folder:
    file = os.path.join(folder, "saved")
    with open(file, "wb") as out:
        out.write(open(path, "rb").read()[1:])
    try:
        cls.load(file)
        print("loaded")
    except Exception as error:
        print(type(error).__name__, error)
"""

# Compressed vectors: byte 0 picks the kind in the harness, the rest is the buffer, which carries
# its own kind word. Concatenating two copies deserialises both and appends one to the other.
COMPRESSION_CHILD = r"""
import sys
import numpy as np
import _lumora
buffer = np.frombuffer(open(sys.argv[1], "rb").read()[1:], dtype=np.int8)
try:
    _lumora.tarn_v2.nn.ParameterReference.concat([buffer, buffer])
except Exception:
    sys.exit(3)
"""

# A model configuration file (scrambled as stored) behind a classifier of 3 classes.
CONFIG_CHILD = r"""
import sys
import _lumora
path, input_dim = sys.argv[1], int(sys.argv[2])
types = _lumora.tarn.types
try:
    _lumora.tarn.AxmModel(data_types={"x": types.categorical(), "y": types.categorical()},
                          target="y", n_target_classes=3, model_config=path,
                          options={"input_dim": input_dim})
except Exception:
    sys.exit(3)
"""


def run_child(code, *arguments):
    return subprocess.run([sys.executable, "-c", code, *map(str, arguments)],
                          capture_output=True, text=True, timeout=120)


def small_numbers(value, exponent=False):
    """The harness's rule for configurations it builds (large models are valid requests)."""
    if isinstance(value, bool):
        return True
    if isinstance(value, (int, float)):
        return -4096 < value < (16 if exponent else 4096)
    if isinstance(value, dict):
        return all(small_numbers(v, k in ("range_pow", "log_embedding_block_size"))
                   for k, v in value.items())
    if isinstance(value, list):
        return all(small_numbers(v) for v in value)
    return True


def replay(path, kind):
    cls_path, pickles, loader = BINDINGS[kind]
    return subprocess.run([sys.executable, "-c", CHILD, str(path), cls_path, str(int(pickles)),
                           loader], capture_output=True, text=True, timeout=120)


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


@pytest.mark.parametrize("name, cls_path, message", REFUSED_HEADERS)
def test_damaged_header_is_refused_naming_the_field(name, cls_path, message):
    run = run_child(REFUSED_CHILD, REGRESSIONS / name, cls_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith(f"RuntimeError {message}"), run.stdout


def test_seed_of_every_bound_kind_loads_in_python(seed_tool, bound_inputs, tmp_path):
    subprocess.run([str(seed_tool), str(tmp_path)], check=True, capture_output=True)
    inputs = bound_inputs(tmp_path / "saved_forms")
    assert {kind for _, kind in inputs} == set(BINDINGS)
    for path, kind in inputs:
        run = replay(path, kind)
        assert run.returncode == 0, f"{path.name} ({kind}): {run.returncode}\n{run.stderr}"


def test_kept_compressed_vectors_raise_or_load_in_python():
    inputs = sorted(COMPRESSION_REGRESSIONS.iterdir())
    assert inputs
    for path in inputs:
        run = run_child(COMPRESSION_CHILD, path)
        assert run.returncode in (0, 3), f"{path.name}: {run.returncode}\n{run.stderr}"


def test_kept_model_configs_raise_or_build_in_python(tmp_path):
    """Plain configurations the harness builds, scrambled as a stored file is."""
    build = Path(os.environ.get("LUMORA_BUILD_DIR", "build"))
    build = build if build.is_absolute() else REPO / build
    scramble = build / "tests" / "tools" / "lumora_scramble_config"
    replayed = 0
    for path in sorted(CONFIG_REGRESSIONS.iterdir()):
        data = path.read_bytes()
        if data[0] & 1:
            continue  # scrambled under the build's key: only the C++ replay reads it
        try:
            config = json.loads(data[1:].decode())
        except ValueError:
            continue
        if not small_numbers(config):
            continue
        plain, stored = tmp_path / f"{path.name}.json", tmp_path / path.name
        plain.write_bytes(data[1:])
        subprocess.run([str(scramble), str(plain), str(stored)], check=True, capture_output=True)
        run = run_child(CONFIG_CHILD, stored, max(1, data[0] >> 2))
        assert run.returncode in (0, 3), f"{path.name}: {run.returncode}\n{run.stderr}"
        replayed += 1
    assert replayed

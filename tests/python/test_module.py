import functools
import os
import re
import struct
import subprocess
import sys

import pytest

import _lumora


def test_version_is_release_plus_build_hash():
    assert re.fullmatch(r"\d+\.\d+\.\d+\+[0-9a-f]{7}", _lumora.__version__)


def test_root_names_and_submodule_order():
    names = [k for k in vars(_lumora) if not k.startswith("__")]
    assert names == [
        "set_global_num_threads", "set_seed", "logging", "dataset_internal", "dataset",
        "telemetry", "data", "hashing", "tarn", "search", "tarn_v2",
    ]


@pytest.mark.parametrize("path", [
    "dataset.blocks", "data.columns", "data.transformations", "tarn.nn.losses", "tarn.callbacks",
    "tarn.models", "tarn.distributed_preprocessing", "tarn.types", "tarn.temporal",
    "tarn_v2.nn", "tarn_v2.train.callbacks",
])
def test_submodule_tree(path):
    module = functools.reduce(getattr, path.split("."), _lumora)
    assert module.__name__ == "_lumora." + path


def test_set_seed_takes_unsigned_32_bit_integers():
    assert _lumora.set_seed(4294967295) is None
    assert _lumora.set_seed(0) is None
    for bad in (-1, 2**32, 1.0):
        with pytest.raises(TypeError):
            _lumora.set_seed(bad)
    with pytest.raises(TypeError):
        _lumora.set_global_num_threads(2.0)


def test_set_global_num_threads_docstring():
    doc = _lumora.set_global_num_threads.__doc__
    assert "Set the maximum number of threads to use to any future calls to the lumora library." in doc
    assert _lumora.set_global_num_threads(4) is None


def test_instance_uuid_is_fixed_for_the_process():
    uuid = _lumora.telemetry.uuid()
    assert re.fullmatch("[0-9A-F]{32}", uuid)
    _lumora.set_seed(1)
    assert _lumora.telemetry.uuid() == uuid


# Each case once crashed the interpreter; it runs in a child so that a regression fails the test.
CRASH_CASES = {
    "loaded_batch_size_hint": """
import numpy as np
m = L.tarn_v2.nn.Model.load(sys.argv[1])
x = L.dataset.from_numpy(np.ones((4, 4), np.float32), 4)
y = L.dataset.from_numpy(np.eye(3, dtype=np.float32)[[0, 1, 2, 0]], 4)
w = L.tarn_v2.train.DistributedTrainingWrapper(m, L.tarn.TrainConfig(0.01, 1), 0)
w.set_datasets([x, y])
w.compute_and_store_batch_gradients(0)
print(len(m.get_gradients()))
""",
    "thread_counts": """
for count in (0, -1, 10**5, 2**31 - 1):
    try:
        L.set_global_num_threads(count)
    except ValueError as e:
        print(e)
L.hashing.SignedRandomProjection(16, 4, 8).hash_batch(np.ones((64, 16), np.float32)) \
    if hasattr(L.hashing.SignedRandomProjection, "hash_batch") else None
L.set_global_num_threads(2)
""",
    "uninitialised_objects": """
import pickle
cases = [
    lambda: L.tarn_v2.nn.Model.__new__(L.tarn_v2.nn.Model).get_gradients(),
    lambda: pickle.loads(b"\\x80\\x02c_lumora.tarn_v2.nn\\nModel\\n)\\x81.").get_gradients(),
    lambda: pickle.loads(b"\\x80\\x02c_lumora.tarn\\nTrainConfig\\n)\\x81.").num_epochs(),
    lambda: L.hashing.DWTA.__new__(L.hashing.DWTA).save("unused"),
    lambda: L.tarn.TrainConfig.__new__(L.tarn.TrainConfig).__setstate__(None),
]
for case in cases:
    try:
        case()
    except TypeError as e:
        print("TypeError")
""",
}

CRASH_EXPECTED = {
    "loaded_batch_size_hint": "15\n",
    "thread_counts": "".join(f"max_num_threads must be between 1 and 4096, got {n}.\n"
                             for n in (0, -1, 10**5, 2**31 - 1)),
    "uninitialised_objects": "TypeError\n" * 5,
}


@pytest.fixture(scope="module")
def batch_size_hint_model(make_model_file, tmp_path_factory):
    """fc.json over 4 inputs, saved with a stored allocation batch size of 5 instead of 0."""
    data = bytearray(open(make_model_file("fc.json", "4"), "rb").read())
    # The file ends with: batch size u32, sparsity flag, train steps u32, uuid (u64 length 32,
    # then 32 digits), total training samples u64.
    assert data[-48:-40] == struct.pack("<Q", 32)
    assert data[-57:-53] == struct.pack("<I", 0)
    data[-57:-53] = struct.pack("<I", 5)
    path = tmp_path_factory.mktemp("hint") / "fc_hint.model"
    path.write_bytes(bytes(data))
    return str(path)


@pytest.mark.parametrize("case", sorted(CRASH_CASES))
def test_former_crash_cases_fail_cleanly(case, batch_size_hint_model):
    env = dict(os.environ)
    module_dir = os.path.dirname(_lumora.__file__)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    code = "import sys\nimport numpy as np\nimport _lumora as L\n" + CRASH_CASES[case]
    run = subprocess.run([sys.executable, "-c", code, batch_size_hint_model], env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout == CRASH_EXPECTED[case]


@pytest.fixture(scope="module")
def savable_objects(make_model_file, tmp_path_factory):
    folder = tmp_path_factory.mktemp("savable")
    svm = folder / "d.svm"
    svm.write_text("1 2:0.5\n")
    dwta = folder / "dwta"
    dwta.write_bytes(struct.pack("<8I", 1, 4, 1, 1, 4, 4, 2, 1) + struct.pack("<Q4i", 4, 0, 0, 0, 0)
                     + struct.pack("<Q4i", 4, 2, 3, 0, 1) + struct.pack("<I", 2571218619))
    docs = _lumora.search.DocRetrieval([[1, 0], [0, 1]], 4, 16, 2)
    return {
        "model": _lumora.tarn_v2.nn.Model.load(make_model_file("fc.json", "4")),
        "dwta": _lumora.hashing.DWTA.load(str(dwta)),
        "mach": _lumora.dataset.MachIndex(9, 10),
        "dataset": _lumora.dataset.load_tarn_svm_dataset(str(svm), 4)[0],
        "docs": docs,
    }


NUL_PATH_CALLS = {
    "Model.load": lambda o, p: _lumora.tarn_v2.nn.Model.load(p),
    "DWTA.load": lambda o, p: _lumora.hashing.DWTA.load(p),
    "MachIndex.load": lambda o, p: _lumora.dataset.MachIndex.load(p),
    "TarnDataset.load": lambda o, p: _lumora.dataset.TarnDataset.load(p),
    "DocRetrieval.deserialize_from_file":
        lambda o, p: _lumora.search.DocRetrieval.deserialize_from_file(p),
    "WordpieceTokenizer": lambda o, p: _lumora.dataset.WordpieceTokenizer(p),
    "FileDataSource": lambda o, p: _lumora.dataset.FileDataSource(p),
    "load_tarn_svm_dataset": lambda o, p: _lumora.dataset.load_tarn_svm_dataset(p, 4),
    "load_click_through_dataset": lambda o, p: _lumora.dataset.load_click_through_dataset(p, 4, 1, 1),
    "logging.setup": lambda o, p: _lumora.logging.setup(log_to_stderr=False, path=p),
    "Model.save": lambda o, p: o["model"].save(p),
    "Model.checkpoint": lambda o, p: o["model"].checkpoint(p),
    "DWTA.save": lambda o, p: o["dwta"].save(p),
    "MachIndex.save": lambda o, p: o["mach"].save(p),
    "TarnDataset.save": lambda o, p: o["dataset"].save(p),
    "DocRetrieval.serialize_to_file": lambda o, p: o["docs"].serialize_to_file(p),
}


@pytest.mark.parametrize("call", sorted(NUL_PATH_CALLS))
def test_paths_with_nul_bytes_are_refused(call, savable_objects, tmp_path):
    # The system would read such a path only up to the NUL and use the file named before it.
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep")
    path = str(victim) + "\0.new"
    message = f"Invalid path '{victim}\\0.new': a path cannot contain a NUL byte."
    with pytest.raises(ValueError, match=re.escape(message)):
        NUL_PATH_CALLS[call](savable_objects, path)
    assert victim.read_bytes() == b"keep"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["victim"]

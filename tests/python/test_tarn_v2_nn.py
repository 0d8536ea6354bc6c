import filecmp
import os
import pickle
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _lumora as L

nn = L.tarn_v2.nn

NUM_PARAMS = 15  # fc.json over 4 inputs: 3 × 4 weights and 3 biases


@pytest.fixture(scope="session")
def fc_file(make_model_file):
    """Dense input 4 → dense fully connected 3, softmax → categorical cross-entropy."""
    return make_model_file("fc.json", "4")


@pytest.fixture(scope="session")
def sparse_file(make_model_file):
    """A sparse output layer, so that the model has hash tables."""
    return make_model_file("fc_options.json", "8", "output_dim=32", "sparsity=0.25", "activation=softmax", "use_bias=true")


@pytest.fixture
def model(fc_file):
    return nn.Model.load(fc_file)


def test_model_has_no_constructor():
    with pytest.raises(TypeError):
        nn.Model()


def test_get_gradients_returns_an_owned_copy(model):
    g = model.get_gradients()
    assert g.dtype == np.float32 and g.shape == (NUM_PARAMS,)
    assert g.flags.c_contiguous and g.flags.writeable
    g[:] = 7
    assert not np.any(model.get_gradients() == 7)


@pytest.mark.parametrize("convert", [
    lambda v: v,
    lambda v: v.astype(np.float64),
    lambda v: np.repeat(v, 2)[::2],  # strided
    lambda v: v.tolist(),
], ids=["float32", "float64", "strided", "list"])
def test_set_gradients_converts_flat_values(model, convert):
    values = np.linspace(-1, 1, NUM_PARAMS, dtype=np.float32)
    model.set_gradients(convert(values))
    np.testing.assert_array_equal(model.get_gradients(), values)
    model.set_gradients(new_values=model.get_gradients())
    np.testing.assert_array_equal(model.get_gradients(), values)


@pytest.mark.parametrize("make_bad, message", [
    (lambda g: g.reshape(1, -1), "Expected grads to be flattened."),
    (lambda g: g.reshape(3, 5), "Expected grads to be flattened."),
    (lambda g: np.float32(1), "Expected grads to be flattened."),
    (lambda g: g[:-1], "Expected 15 parameters in setValues, but received 14 parameters."),
    (lambda g: np.zeros(16), "Expected 15 parameters in setValues, but received 16 parameters."),
])
def test_set_gradients_rejects_other_shapes_and_writes_nothing(model, make_bad, message):
    before = model.get_gradients()
    with pytest.raises(ValueError, match=re.escape(message)):
        model.set_gradients(make_bad(before + 1))
    np.testing.assert_array_equal(model.get_gradients(), before)


def test_set_gradients_of_a_non_array_is_a_type_error(model):
    with pytest.raises(TypeError):
        model.set_gradients("abc")


def test_pickle_carries_optimizer_state_only_after_checkpoint(model, tmp_path):
    values = np.arange(NUM_PARAMS, dtype=np.float32)
    model.set_gradients(values)
    model.checkpoint(str(tmp_path / "c.model"))
    after_checkpoint = pickle.dumps(model)
    np.testing.assert_array_equal(pickle.loads(after_checkpoint).get_gradients(), values)

    model.save(str(tmp_path / "s.model"))
    after_save = pickle.dumps(model)
    assert len(after_save) < len(after_checkpoint)
    assert not np.any(pickle.loads(after_save).get_gradients())

    pickle.loads(after_save).save(str(tmp_path / "t.model"))
    assert filecmp.cmp(tmp_path / "s.model", tmp_path / "t.model", shallow=False)


# Every prefix of a pickle is a truncated archive: each must raise, none may crash.
def test_setstate_of_truncated_bytes_raises(model):
    state = model.__getstate__()
    accepted = []
    for length in range(len(state)):
        try:
            nn.Model.__new__(nn.Model).__setstate__(state[:length])
            accepted.append(length)
        except RuntimeError:
            pass
    assert accepted == []
    restored = nn.Model.__new__(nn.Model)
    restored.__setstate__(state)
    assert restored.__getstate__() == state


def test_save_and_checkpoint_write_metadata_unless_asked_not_to(model, tmp_path):
    for method in (model.save, model.checkpoint):
        path = tmp_path / f"{method.__name__}.model"
        method(str(path), save_metadata=False)
        assert path.exists() and not Path(f"{path}.metadata").exists()
        method(filename=str(path))
        lines = Path(f"{path}.metadata").read_text().splitlines()
        assert [line.split("=")[0] for line in lines] == [
            "lumora_version", "model_uuid", "date_saved", "train_steps_before_save"]


def test_load_is_static_and_returns_a_new_model_each_time(fc_file, tmp_path):
    a = nn.Model.load(filename=fc_file)
    b = nn.Model.load(fc_file)
    assert a is not b
    a.set_gradients(np.ones(NUM_PARAMS, np.float32))
    assert not np.any(b.get_gradients())
    missing = str(tmp_path / "missing.model")
    with pytest.raises(RuntimeError, match=re.escape(f"Unable to open input file '{missing}'")):
        nn.Model.load(missing)


# The switches go to every op: their effect shows in the saved form of the sparse layer.
def test_switches_reach_the_ops(sparse_file):
    initial = nn.Model.load(sparse_file).__getstate__()

    frozen = nn.Model.load(sparse_file)
    frozen.freeze_hash_tables()
    frozen_without_labels = nn.Model.load(sparse_file)
    frozen_without_labels.freeze_hash_tables(insert_labels_if_not_found=False)
    states = {initial, frozen.__getstate__(), frozen_without_labels.__getstate__()}
    assert len(states) == 3
    frozen.unfreeze_hash_tables()
    assert frozen.__getstate__() not in states

    dense_updates = nn.Model.load(sparse_file)
    dense_updates.disable_sparse_parameter_updates()
    assert dense_updates.__getstate__() != initial
    dense_updates.enable_sparse_parameter_updates()
    assert dense_updates.__getstate__() == initial


LOAD_FROM_STDIN = """
import sys
import _lumora as L
try:
    sys.stdout.buffer.write(L.tarn_v2.nn.Model.load("/dev/stdin").__getstate__())
except RuntimeError as e:
    print(e)
"""


@pytest.mark.parametrize("keep", [None, 30000])
def test_model_loads_through_a_pipe(make_model_file, keep):
    # A pipe cannot seek: counts are checked against what it delivers, not what it has buffered.
    path = make_model_file("fc.json", "4000")
    data = Path(path).read_bytes()
    assert len(data) > 100000
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(L.__file__),
                                                      env.get("PYTHONPATH")]))
    run = subprocess.run([sys.executable, "-c", LOAD_FROM_STDIN], input=data[:keep], env=env,
                         capture_output=True, timeout=60)
    assert run.returncode == 0, run.stderr
    if keep is None:
        assert run.stdout == L.tarn_v2.nn.Model.load(path).__getstate__()
    else:
        assert run.stdout.decode() == (
            "Unable to load FullyConnectedLayer: field 'weights' claims 12000 elements of 4 bytes "
            "but only 29754 bytes remain in the input.\n")

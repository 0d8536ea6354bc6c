import os
import pickle
import re
import struct
import subprocess
import sys

import numpy as np
import pytest

import _lumora as L

nn, tr = L.tarn_v2.nn, L.tarn_v2.train

NUM_PARAMS = 15  # fc.json over 4 inputs: 3 × 4 weights and 3 biases


@pytest.fixture(scope="session")
def fc_file(make_model_file):
    """Dense input 4 → dense fully connected 3, softmax → categorical cross-entropy."""
    return make_model_file("fc.json", "4")


def datasets(rows=8, batch_size=4, seed=0):
    rng = np.random.default_rng(seed)
    x = L.dataset.from_numpy(rng.random((rows, 4), dtype=np.float32), batch_size)
    y = L.dataset.from_numpy(np.eye(3, dtype=np.float32)[np.arange(rows) % 3], batch_size)
    return x, y


def config():
    return L.tarn.TrainConfig(0.01, 1).with_metrics(["categorical_accuracy"])


@pytest.fixture
def wrapper(fc_file):
    return tr.DistributedTrainingWrapper(model=nn.Model.load(fc_file), train_config=config(),
                                         worker_id=0)


def test_new_wrapper_has_no_data(wrapper):
    assert wrapper.num_batches() == 0
    assert wrapper.validate_and_save_if_best() == {}
    with pytest.raises(ValueError,
                       match=re.escape("Cannot compute gradients for invalid batch index: 0.")):
        wrapper.compute_and_store_batch_gradients(0)


def test_set_datasets_checks_the_count_and_replaces_the_data(wrapper):
    x, y = datasets()
    with pytest.raises(ValueError, match=re.escape(
            "Cannot pass 3 datasets to a model expecting 1 inputs and 1 labels.")):
        wrapper.set_datasets([x, x, y])
    wrapper.set_datasets(all_datasets=[x, y])
    assert wrapper.num_batches() == 2
    wrapper.set_datasets(list(datasets(rows=12)))
    assert wrapper.num_batches() == 3
    with pytest.raises(ValueError, match=re.escape(
            "Cannot compute gradients for invalid batch index: 3.")):
        wrapper.compute_and_store_batch_gradients(batch_idx=3)


def test_gradient_reference_views_the_wrappers_model(wrapper):
    wrapper.set_datasets(list(datasets()))
    wrapper.compute_and_store_batch_gradients(1)
    reference = wrapper.gradient_reference()
    gradients = reference.get_gradients()
    assert gradients.dtype == np.float32 and gradients.shape == (NUM_PARAMS,)
    assert np.array_equal(gradients, wrapper.model.get_gradients())
    assert np.any(gradients != 0)

    # Arrays are the caller's: writing one changes nothing in the model.
    gradients[:] = 7
    assert not np.array_equal(reference.get_gradients(), gradients)

    reference.set_gradients(np.arange(NUM_PARAMS, dtype=np.float64))
    assert np.array_equal(wrapper.model.get_gradients(), np.arange(NUM_PARAMS, dtype=np.float32))
    reference.set_gradients(flattened_gradients=np.ones(NUM_PARAMS, dtype=np.float32))
    assert np.array_equal(wrapper.model.get_gradients(), np.ones(NUM_PARAMS, dtype=np.float32))
    with pytest.raises(ValueError, match=re.escape("Expected grads to be flattened.")):
        reference.set_gradients(np.ones((1, NUM_PARAMS), dtype=np.float32))
    with pytest.raises(ValueError, match=re.escape(
            "Expected 15 parameters in setValues, but received 14 parameters.")):
        reference.set_gradients(np.ones(NUM_PARAMS - 1, dtype=np.float32))


def test_gradient_reference_keeps_the_wrapper_alive(wrapper):
    wrapper.set_datasets(list(datasets()))
    wrapper.compute_and_store_batch_gradients(0)
    reference = wrapper.gradient_reference()
    expected = wrapper.model.get_gradients()
    del wrapper
    assert np.array_equal(reference.get_gradients(), expected)
    with pytest.raises(TypeError):
        tr.GradientReference()


def test_updated_metrics_append_the_reset_values(wrapper):
    wrapper.set_datasets(list(datasets()))
    wrapper.compute_and_store_batch_gradients(1)
    wrapper.update_parameters()
    first = wrapper.get_updated_metrics()
    second = wrapper.get_updated_metrics()
    assert list(first) == ["categorical_accuracy"] and len(first["categorical_accuracy"]) == 1
    assert second["categorical_accuracy"] == [first["categorical_accuracy"][0], 0.0]
    # Each call builds a new dictionary: the first one did not grow.
    assert len(first["categorical_accuracy"]) == 1


def test_learning_rate_zero_leaves_the_parameters(wrapper):
    wrapper.set_datasets(list(datasets()))
    reference = wrapper.gradient_reference()
    wrapper.compute_and_store_batch_gradients(0)
    before = reference.get_gradients()
    wrapper.update_learning_rate(learning_rate=0.0)
    wrapper.update_parameters()
    wrapper.compute_and_store_batch_gradients(0)
    # Samples add their gradients in thread order, so only the last bits may differ.
    assert np.allclose(reference.get_gradients(), before, rtol=1e-5, atol=1e-7)

    wrapper.update_learning_rate(0.5)
    wrapper.update_parameters()
    wrapper.compute_and_store_batch_gradients(0)
    assert not np.allclose(reference.get_gradients(), before, rtol=1e-3)


def test_mechanical_members(wrapper):
    model = wrapper.model
    assert wrapper.model is model  # the shared model, one Python object
    wrapper.finish_training()
    wrapper.finish_training()
    wrapper.increment_epoch_count()
    wrapper.should_save_optimizer(should_save_optimizer=True)
    wrapper.freeze_hash_tables(insert_labels_if_not_found=False)
    with pytest.raises(TypeError):
        wrapper.freeze_hash_tables()


def test_validation_reports_the_last_pass(fc_file):
    vx, vy = datasets(seed=1)
    cfg = config().with_validation([vx], vy, L.tarn.EvalConfig().with_metrics(["loss"]))
    wrapper = tr.DistributedTrainingWrapper(nn.Model.load(fc_file), cfg, 1)
    first = wrapper.validate_and_save_if_best()
    assert sorted(first) == ["val_loss", "val_times"]
    wrapper.set_datasets(list(datasets(seed=1)))
    for step in range(30):
        wrapper.compute_and_store_batch_gradients(step % 2)
        wrapper.update_parameters()
    assert wrapper.validate_and_save_if_best()["val_loss"] < first["val_loss"]


@pytest.mark.parametrize("arguments", [
    dict(worker_id=-1),
    dict(worker_id=2**32),
    dict(train_config="config"),
    dict(model=object()),
])
def test_constructor_refuses_wrong_types(fc_file, arguments):
    full = dict(model=nn.Model.load(fc_file), train_config=config(), worker_id=0)
    full.update(arguments)
    with pytest.raises(TypeError):
        tr.DistributedTrainingWrapper(**full)


def test_save_context_is_not_supported(fc_file):
    # No builder sets a save context; only a configuration record can carry one: the absence
    # byte 0, then the prefix (u64 length and bytes) and the frequency (u32).
    record = config().__getstate__()
    assert record[-1] == 1
    record = record[:-1] + b"\x00" + struct.pack("<Q", 4) + b"ckpt" + struct.pack("<I", 10)
    cfg = L.tarn.TrainConfig.__new__(L.tarn.TrainConfig)
    cfg.__setstate__(record)
    with pytest.raises(RuntimeError, match=re.escape(
            "Function not yet implemented: Training with a save context is not yet supported for "
            "tarn v2 distributed.")):
        tr.DistributedTrainingWrapper(nn.Model.load(fc_file), cfg, 0)


def test_a_two_worker_round_leaves_equal_replicas(fc_file):
    # Two workers in one process, exchanging through their gradient references.
    workers = [tr.DistributedTrainingWrapper(nn.Model.load(fc_file), config(), worker_id)
               for worker_id in range(2)]
    for seed, worker in enumerate(workers):
        worker.set_datasets(list(datasets(seed=seed)))
    references = [worker.gradient_reference() for worker in workers]
    for batch in range(2):
        for worker in workers:
            worker.compute_and_store_batch_gradients(batch)
        average = sum(reference.get_gradients() for reference in references) / 2
        for reference, worker in zip(references, workers):
            reference.set_gradients(average)
            worker.update_parameters()
    assert pickle.dumps(workers[0].model) == pickle.dumps(workers[1].model)
    assert pickle.dumps(workers[0].model) != pickle.dumps(nn.Model.load(fc_file))


LOGGING_SCRIPT = """
import sys, numpy as np, _lumora as L
model_file, directory = sys.argv[1], sys.argv[2]
x = L.dataset.from_numpy(np.random.default_rng(0).random((8, 4), dtype=np.float32), 4)
y = L.dataset.from_numpy(np.eye(3, dtype=np.float32)[np.arange(8) % 3], 4)
for worker_id, frequency in [(0, 5), (1, 5), (0, 0)]:
    L.logging.setup(log_to_stderr=False, path=f"{directory}/{worker_id}_{frequency}.log",
                    level="info", pattern="%v", flush_interval=0)
    cfg = L.tarn.TrainConfig(0.01, 1).with_metrics(["categorical_accuracy"])
    w = L.tarn_v2.train.DistributedTrainingWrapper(
        L.tarn_v2.nn.Model.load(model_file), cfg.with_log_loss_frequency(frequency), worker_id)
    w.set_datasets([x, y])
    for step in range(15):
        w.compute_and_store_batch_gradients(step % 2)
        w.update_parameters()
    L.logging.flush()
"""


def test_only_worker_zero_logs_the_loss_at_its_frequency(fc_file, tmp_path):
    # The logger is process-wide, so the run gets a process of its own.
    run = subprocess.run([sys.executable, "-c", LOGGING_SCRIPT, fc_file, str(tmp_path)],
                         capture_output=True, text=True, env=os.environ)
    assert run.returncode == 0, run.stderr
    line = re.compile(r"train \| train_steps (\d+) \| categorical_accuracy=\S+ ")

    def steps(name):
        text = (tmp_path / name).read_text()
        return [int(m.group(1)) for m in line.finditer(text)]

    assert steps("0_5.log") == [4, 9, 14]
    assert steps("1_5.log") == []
    assert steps("0_0.log") == []

import os
import pickle
import re
import struct
import subprocess
import sys

import numpy as np
import pytest

import _lumora as L
from graph_writer import dense_graph as write_graph

tarn, dataset = L.tarn, L.dataset
W, B = [0.01] * 12, [0.0] * 4


def datasets(rows=8, label_columns=4, batch_size=4, input_rows=None):
    x = dataset.from_numpy(np.eye(3, dtype=np.float32)[np.arange(input_rows or rows) % 3],
                           batch_size)
    y = dataset.from_numpy(np.eye(label_columns, dtype=np.float32)[np.arange(rows) % 4],
                           batch_size)
    return x, y


def config(metrics=("categorical_accuracy",)):
    return tarn.TrainConfig(0.01, 1).with_metrics(list(metrics))


def saving_config(prefix, frequency=1):
    # No builder sets a save context; the configuration record carries one: absence byte 0,
    # the prefix (u64 length and bytes) and the frequency (u32).
    record = config().__getstate__()
    assert record[-1] == 1
    data = prefix.encode()
    record = record[:-1] + b"\x00" + struct.pack("<Q", len(data)) + data + struct.pack(
        "<I", frequency)
    cfg = tarn.TrainConfig.__new__(tarn.TrainConfig)
    cfg.__setstate__(record)
    return cfg


def test_one_worker_round(dense_graph, load_model):
    R = pytest.raises
    raw = dense_graph(3, 4, W, B)
    m = load_model(raw)
    assert m.__getstate__() == raw and pickle.loads(pickle.dumps(m)).__getstate__() == raw
    for bad in (raw[:-1], dense_graph(3, 4, W, B, input_node_dim=5)):
        with R(RuntimeError):
            load_model(bad)
    with R(RuntimeError, match="Cannot save graph that is not compiled.$"):
        load_model(dense_graph(3, 4, W, B, loss=None)).__getstate__()
    x, y = datasets()
    w = tarn.DistributedTrainingWrapper(m, config(), 0)
    r = w.gradient_reference()
    assert w.num_batches() == 0 and not r.get_gradients().any()
    with R(RuntimeError, match="^You must call setNewDataasets before you"):
        w.update_parameters()
    w.set_datasets([x, y])
    w.compute_and_store_batch_gradients(0)
    g = r.get_gradients()
    assert w.num_batches() == 2 and g.dtype == np.float32 and g.shape == (16,) and g.any()
    with R(ValueError):
        r.set_gradients(g[:-1])
    assert np.array_equal(r.get_gradients(), g)
    w.update_parameters()
    assert not r.get_gradients().any()
    assert struct.unpack("<IIQ", w.model.__getstate__()[-16:]) == (0, 1, 4)
    assert [len(w.get_updated_metrics()["categorical_accuracy"]) for _ in "ab"] == [1, 2]
    with R(IndexError, match="^invalid vector subscript$"):
        w.compute_and_store_batch_gradients(2)
    with R(RuntimeError, match="^Bad optional access$"):
        w.validate_and_save_if_best()
    w.should_save_optimizer(True)
    assert len(w.model.__getstate__()) == len(raw) + 242
    with R(ValueError, match=r"^'cce' is not a valid loss function\. .*'WMAPE'$"):
        tarn.nn.losses.get_loss_function("cce")


def test_gradients_are_laid_out_bias_first(dense_graph, load_model):
    raw = dense_graph(3, 4, W, B)
    w = tarn.DistributedTrainingWrapper(load_model(raw), config(), 0)
    r = w.gradient_reference()
    gradients = np.zeros(16)  # any numeric dtype is converted
    gradients[:4] = 1.0
    r.set_gradients(gradients)
    assert np.array_equal(r.get_gradients(), gradients.astype(np.float32))
    w.set_datasets(list(datasets()))
    w.update_parameters()  # Adam's first step moves each parameter with a gradient by ~0.01
    state = w.model.__getstate__()

    def floats(data, values):
        start = raw.find(struct.pack("<Q", len(values)) + struct.pack(f"<{len(values)}f",
                                                                      *values)) + 8
        return np.frombuffer(data[start:start + 4 * len(values)], dtype=np.float32)

    assert np.array_equal(floats(state, W), np.float32(W))
    assert np.allclose(floats(state, B), 0.01, rtol=1e-3)


def test_gradient_reference_and_model_keep_the_wrapper_alive(dense_graph, load_model):
    w = tarn.DistributedTrainingWrapper(load_model(dense_graph(3, 4, W, B)), config(), 0)
    r, m = w.gradient_reference(), w.model
    del w
    assert r.get_gradients().shape == (16,) and len(m.__getstate__()) > 0


def test_label_checks_in_training_and_validation(dense_graph, load_model):
    message = ("Passed in label TarnVector is larger than the output dim: Received dense "
               "TarnVector with dimension=5, but was supposed to have dimension=4")
    x, y = datasets(label_columns=5)
    w = tarn.DistributedTrainingWrapper(load_model(dense_graph(3, 4, W, B)), config(), 0)
    w.set_datasets([x, y])
    with pytest.raises(ValueError, match=re.escape(message)):
        w.compute_and_store_batch_gradients(0)
    assert struct.unpack("<Q", w.model.__getstate__()[-8:]) == (4,)

    good_x, good_y = datasets()
    for labels, expected in ((y, None), (good_y, {"categorical_accuracy", "test_time"})):
        cfg = config().with_validation([good_x, labels], L.tarn.EvalConfig().silence()
                                       .with_metrics(["categorical_accuracy"]), 1, "")
        w = tarn.DistributedTrainingWrapper(load_model(dense_graph(3, 4, W, B)), cfg, 0)
        if expected is None:
            with pytest.raises(ValueError, match=re.escape(message)):
                w.validate_and_save_if_best()
        else:
            assert set(w.validate_and_save_if_best()) == expected


def test_dataset_checks(dense_graph, load_model):
    w = tarn.DistributedTrainingWrapper(load_model(dense_graph(3, 4, W, B)), config(), 0)
    with pytest.raises(ValueError, match=re.escape(
            "All passed in datasets must have the same number of total examples, but found 7 "
            "samples in one dataset and 8 samples in another.")):
        w.set_datasets(list(datasets(rows=7, input_rows=8)))
    # The counts are compared before the batch sizes.
    def rows(n, batch_size):
        return dataset.from_numpy(np.eye(3, dtype=np.float32)[np.arange(n) % 3], batch_size)

    with pytest.raises(ValueError, match=re.escape(
            "All passed in datasets must have the same number of total examples, but found 999 "
            "samples in one dataset and 1000 samples in another.")):
        w.set_datasets([rows(1000, 100), rows(1000, 50), rows(999, 100)])
    with pytest.raises(ValueError, match="Expected at least two datasets"):
        w.set_datasets([datasets()[0]])
    w.set_datasets(list(datasets()))
    with pytest.raises(ValueError, match="^New datasets must have the same batch size as the "
                                         "original datasets$"):
        w.set_datasets(list(datasets(batch_size=2)))
    assert w.num_batches() == 2


def test_nan_output_raises_and_leaves_the_process_alive(dense_graph, load_model):
    model = load_model(dense_graph(3, 4, [float("nan")] * 12, B, activation="linear"))
    w = tarn.DistributedTrainingWrapper(model, config(), 0)
    w.set_datasets(list(datasets()))
    with pytest.raises(RuntimeError, match="^Unable to find a output activation larger than the "
                                           "minimum representable float"):
        w.compute_and_store_batch_gradients(0)
    w.update_parameters()


def test_two_workers_averaging_gradients_stay_equal(dense_graph, load_model):
    raw = dense_graph(3, 4, [0.01 * i for i in range(12)], B)
    workers = [tarn.DistributedTrainingWrapper(load_model(raw), config(), i) for i in range(2)]
    rng = np.random.default_rng(0)
    for worker in workers:
        x = dataset.from_numpy(rng.random((8, 3), dtype=np.float32), 4)
        worker.set_datasets([x, datasets()[1]])
    references = [worker.gradient_reference() for worker in workers]
    for batch in range(2):
        for worker in workers:
            worker.compute_and_store_batch_gradients(batch)
        average = sum(reference.get_gradients() for reference in references) / 2
        for reference, worker in zip(references, workers):
            reference.set_gradients(average)
            worker.update_parameters()
    states = [pickle.dumps(worker.model) for worker in workers]
    assert states[0] == states[1] and workers[0].model.__getstate__() != raw


def test_checkpoints(dense_graph, load_model, tmp_path):
    prefix = str(tmp_path / "run")
    for worker_id in (1, 0):
        w = tarn.DistributedTrainingWrapper(load_model(dense_graph(3, 4, W, B)),
                                            saving_config(prefix), worker_id)
        w.set_datasets(list(datasets()))
        w.compute_and_store_batch_gradients(0)
        w.update_parameters()
        if worker_id == 1:
            assert os.listdir(tmp_path) == []
    assert sorted(os.listdir(tmp_path)) == ["run.last.tarn"]
    assert (tmp_path / "run.last.tarn").read_bytes() == w.model.__getstate__()

    x, y = datasets()
    cfg = saving_config(prefix).with_validation(
        [x, y], L.tarn.EvalConfig().silence().with_metrics(["categorical_accuracy"]), 1,
        "categorical_accuracy")
    w = tarn.DistributedTrainingWrapper(load_model(dense_graph(3, 4, W, B)), cfg, 0)
    w.validate_and_save_if_best()
    assert (tmp_path / "run.best.tarn").read_bytes() == w.model.__getstate__()


LOGGING_SCRIPT = """
import sys, numpy as np, _lumora as L
sys.path.insert(0, sys.argv[2])
from graph_writer import dense_graph
L.logging.setup(log_to_stderr=False, path=sys.argv[1], level="info", pattern="%v",
                flush_interval=0)
x = L.dataset.from_numpy(np.eye(3, dtype=np.float32)[np.arange(8) % 3], 4)
y = L.dataset.from_numpy(np.eye(4, dtype=np.float32)[np.arange(8) % 4], 4)
cfg = L.tarn.TrainConfig(0.01, 1).with_metrics(["categorical_accuracy"]).with_validation(
    [x, y], L.tarn.EvalConfig().silence().with_metrics(["categorical_accuracy"]), 1, "")
model = L.tarn.nn.Model.__new__(L.tarn.nn.Model)
model.__setstate__(dense_graph(3, 4, [0.01] * 12, [0.0] * 4))
w = L.tarn.DistributedTrainingWrapper(model, cfg, 0)
w.set_datasets([x, y])
w.compute_and_store_batch_gradients(0)
w.update_parameters()
w.validate_and_save_if_best()
L.logging.flush()
"""


def test_training_and_evaluation_log_lines(tmp_path):
    log = tmp_path / "run.log"
    run = subprocess.run([sys.executable, "-c", LOGGING_SCRIPT, str(log),
                          os.path.dirname(__file__)], capture_output=True, text=True,
                         env=os.environ)
    assert run.returncode == 0, run.stderr
    text = log.read_text()
    assert re.search(r"^train \| epoch 0 \| train_steps 1 \| \{categorical_accuracy: [0-9.]+\}$",
                     text, re.M), text
    assert re.search(r"^evaluate \| epoch 0 \| train_steps 1 \| \{categorical_accuracy: [0-9.]+\}"
                     r" \| eval_batches 2 \| time \d+ms$", text, re.M), text


@pytest.mark.parametrize("name, cls", [("bce", "BinaryCrossEntropy"),
                                       ("Bce", "BinaryCrossEntropy"),
                                       ("MSE", "MeanSquaredError"),
                                       ("WMAPE", "WeightedMeanAbsolutePercentageError"),
                                       ("CategoricalCrossEntropyLoss", "CategoricalCrossEntropy")])
def test_loss_names(name, cls):
    loss = tarn.nn.losses.get_loss_function(name)
    assert type(loss) is getattr(tarn.nn.losses, cls)
    assert isinstance(loss, tarn.nn.losses.LossFunction)


def test_pickle_only_classes_cannot_be_constructed():
    for cls in (tarn.nn.Model, tarn.nn.InferenceOutput, tarn.nn.GradientReference):
        with pytest.raises(TypeError):
            cls()
    assert tarn.nn.losses.MarginBCE(0.1, 0.2, True) is not None


@pytest.mark.parametrize("loss, margins", [("CategoricalCrossEntropyLoss", None),
                                           ("BinaryCrossEntropyLoss", None),
                                           ("MeanSquaredError", None),
                                           ("WeightedMeanAbsolutePercentageErrorLoss", None),
                                           ("MarginBCE", (0.1, 0.2, True))])
def test_every_loss_kind_round_trips(dense_graph, load_model, loss, margins):
    raw = dense_graph(3, 4, W, B, loss=loss, margins=margins, epoch=2, train_steps=7,
                      trained_samples=30)
    assert load_model(raw).__getstate__() == raw


def test_a_bad_loss_record_raises(dense_graph, load_model):
    raw = dense_graph(3, 4, W, B, loss="MarginBCE", margins=(0.1, 0.2, True))
    bad_flag = raw[:-17] + b"\x02" + raw[-16:]  # MarginBCE's bound flag is the byte before
    with pytest.raises(RuntimeError, match="bound"):
        load_model(bad_flag)
    with pytest.raises(RuntimeError):
        load_model(dense_graph(3, 4, W, B, loss="MarginBC"))

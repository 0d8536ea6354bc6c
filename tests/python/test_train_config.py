import pickle
import re

import numpy as np
import pytest

import _lumora as L

VALIDATION_MESSAGE = "Expected at least 1 validation input and 1 label."


@pytest.fixture
def dataset():
    return L.dataset.from_numpy(np.zeros((4, 3), np.float32), 2)


def test_pickle_record_bytes_and_copies():
    a = L.tarn.TrainConfig(learning_rate=0.001, epochs=3)
    assert a.__getstate__() == bytes.fromhex("030000006f12833a000000000000000001010101")
    b = a.with_metrics(["loss"])
    assert a.__getstate__() == b.__getstate__() and len(b.__getstate__()) == 32
    b.silence()
    assert a.__getstate__()[-4] == 1 and b.__getstate__()[-4] == 0


def test_pickle_round_trip_drops_log_loss_frequency():
    a = L.tarn.TrainConfig(learning_rate=0.001, epochs=3)
    c = pickle.loads(pickle.dumps(a.with_log_loss_frequency(25)))
    assert (c.num_epochs(), c.learning_rate()) == (3, 0.0010000000474974513)
    assert c.with_metrics(["precision@1"]).__getstate__() == a.with_metrics(
        ["precision@1"]).__getstate__()


def test_with_validation_overloads(dataset):
    a = L.tarn.TrainConfig(0.001, 3)
    e = L.tarn.EvalConfig()
    with pytest.raises(ValueError, match=re.escape(VALIDATION_MESSAGE)):
        a.with_validation(validation_data=[], validation_labels=dataset, eval_config=e)
    with pytest.raises(ValueError, match=re.escape(VALIDATION_MESSAGE)):
        a.with_validation([dataset], e)
    a.with_validation([dataset, dataset], e)
    # A later failing call keeps the context that is there.
    with pytest.raises(ValueError):
        a.with_validation([dataset], e)
    with pytest.raises(RuntimeError,
                       match=re.escape(
                           "Cannot serialize a training config that has a validation context.")):
        pickle.dumps(a)
    b = L.tarn.TrainConfig(0.001, 3).with_validation([dataset], dataset, e, 5, "loss")
    with pytest.raises(RuntimeError):
        pickle.dumps(b)


def test_eval_config_is_not_picklable_and_chains():
    e = L.tarn.EvalConfig()
    with pytest.raises(TypeError):
        pickle.dumps(e)
    f = e.with_metrics(["categorical_accuracy"]).enable_sparse_inference().silence()
    assert isinstance(f.return_activations(), L.tarn.EvalConfig)


@pytest.mark.parametrize("args", [(0.001, -1), ("x", 3), (0.001, 2**32)])
def test_bad_constructor_arguments(args):
    with pytest.raises(TypeError):
        L.tarn.TrainConfig(*args)


@pytest.mark.parametrize("state", [
    bytes.fromhex("03000000"),
    bytes.fromhex("030000006f12833a") + b"\xff" * 8,
    bytes.fromhex("030000006f12833a" + "0100000000000000" + "ffffffffffffff7f"),
    bytes.fromhex("030000006f12833a000000000000000002010101"),
])
def test_setstate_rejects_bad_records(state):
    t = L.tarn.TrainConfig.__new__(L.tarn.TrainConfig)
    with pytest.raises(RuntimeError):
        t.__setstate__(state)


def test_with_validation_docstring():
    doc = L.tarn.TrainConfig.with_validation.__doc__
    lines = [
        "",
        "Add validation options to execute validation during training. Can be used to",
        "configure input data and labels, frequency to validate and optionally saving",
        "best model per a specified metric.",
        "",
        "Args:",
        "    validation_data (dataset.TarnDataset): ",
        "        Input dataset for validation",
        "    validation_label (dataset.TarnDataset): ",
        "        Ground truth labels to use during validation",
        "    eval_config (tarn.EvalConfig): ",
        "        See EvalConfig.",
        "    validation_frequency (int, optional): ",
        "        Interval of updates (batches) to run validation and report",
        "        metrics. Defaults to 0, which is no validation amidst",
        "        training.",
        "    save_best_per_metric (str, optional): ",
        "        Whether to save best model based on validation. Needs",
        "        with_save_parameters(...) configured.  Defaults to empty",
        "        string, which implies no saving best model. Note that this requires the",
        "        tracked metric to be configured via `with_metrics(...)`.",
        "",
    ]
    assert "\n".join(lines) in doc
    assert L.tarn.TrainConfig.num_epochs.__doc__.strip().endswith(
        "Returns the number of epochs a model with this TrainConfig will train for.")

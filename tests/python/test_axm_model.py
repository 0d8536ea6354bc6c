import pytest


def test_train_options_defaults_and_fresh_seeds(lumora):
    options = lumora.tarn.TrainOptions()
    assert (
        options.batch_size,
        options.max_in_memory_batches,
        options.steps_per_validation,
        options.sparse_validation,
        options.verbose,
        options.logging_interval,
    ) == (None, None, None, False, True, None)
    assert isinstance(options.shuffle_config, lumora.dataset.ShuffleConfig)


def test_train_options_properties_round_trip(lumora):
    options = lumora.tarn.TrainOptions()
    options.batch_size = 512
    options.max_in_memory_batches = 4294967295
    options.steps_per_validation = 10
    options.sparse_validation = True
    options.verbose = False
    options.logging_interval = 3
    assert (
        options.batch_size,
        options.max_in_memory_batches,
        options.steps_per_validation,
        options.sparse_validation,
        options.verbose,
        options.logging_interval,
    ) == (512, 4294967295, 10, True, False, 3)
    options.batch_size = None
    assert options.batch_size is None


def test_shuffle_config_takes_only_shuffle_configs(lumora):
    options = lumora.tarn.TrainOptions()
    options.shuffle_config = lumora.dataset.ShuffleConfig(10, 7)
    with pytest.raises(TypeError):
        options.shuffle_config = 3


@pytest.mark.parametrize("field", ["batch_size", "max_in_memory_batches"])
@pytest.mark.parametrize(
    "bad, error", [("x", TypeError), (-1, TypeError), (0, ValueError), (2**32, ValueError)]
)
def test_batch_counts_refuse_what_32_bits_cannot_hold(lumora, field, bad, error):
    options = lumora.tarn.TrainOptions()
    with pytest.raises(error) as raised:
        setattr(options, field, bad)
    if error is ValueError:
        assert str(raised.value) == (
            f"{field} must be between 1 and 4294967295, but received {bad}."
        )
    assert getattr(options, field) is None


def test_validation_is_read_only(lumora):
    validation = lumora.tarn.Validation("f", ["loss"])
    assert (
        validation.filename,
        validation.metrics,
        validation.steps_per_validation,
        validation.sparse_validation,
    ) == ("f", ["loss"], None, False)
    scheduled = lumora.tarn.Validation("f", [], interval=10, use_sparse_inference=True)
    assert (scheduled.steps_per_validation, scheduled.sparse_validation) == (10, True)
    with pytest.raises(AttributeError):
        validation.filename = "g"
    with pytest.raises(TypeError):
        lumora.tarn.Validation("f")


# ---------------------------------------------------------------------------------------------
# AxmModel over a small text table (options keep the network small: the defaults take ~820 MB).

import os
import pickle
import re

import numpy as np

import _lumora as lm

T, ty = lm.tarn, lm.tarn.types
O = {"input_dim": 10000, "embedding_dimension": 32}
SAMPLE = {"text": "red apple"}
TEXT_TYPES = {"text": ty.text(), "label": ty.categorical()}


def write_csv(path, rows):
    path.write_text("\n".join(rows) + "\n")
    return str(path)


def source(path):
    return lm.dataset.FileDataSource(path)


def quiet_options(batch_size=100):
    options = T.TrainOptions()
    options.batch_size = batch_size
    options.verbose = False
    return options


@pytest.fixture(scope="module")
def text_csv(tmp_path_factory):
    rows = ["text,label"]
    rows += [f"red apple {i},fruit" for i in range(300)]
    rows += [f"blue car {i},vehicle" for i in range(300)]
    return write_csv(tmp_path_factory.mktemp("axm") / "t.csv", rows)


def text_model(**overrides):
    arguments = dict(data_types=TEXT_TYPES, target="label", n_target_classes=3, options=O)
    arguments.update(overrides)
    return T.AxmModel(**arguments)


@pytest.fixture(scope="module")
def trained(text_csv):
    model = text_model()
    history = model.train(source(text_csv), learning_rate=0.01, epochs=3,
                          train_metrics=["categorical_accuracy"], options=quiet_options())
    return model, history


def copy_of(model):
    return pickle.loads(pickle.dumps(model))


def test_trains_and_predicts_a_text_table(trained):
    model, history = trained
    assert history["train_categorical_accuracy"][-1] > 0.95
    assert model.class_name(model.predict(SAMPLE, return_predicted_class=True)) == "fruit"
    assert model.class_name(2) == "[UNSEEN CLASS]"
    activations = model.predict(SAMPLE)
    assert activations.shape == (3,)
    assert abs(float(activations.sum()) - 1) < 1e-5
    assert model.model_dims() == [10000, 32, 3]
    assert model.get_entity_embedding("fruit").shape == (32,)
    explanations = model.explain(SAMPLE)
    assert {e.keyword for e in explanations} == {"red", "apple"}
    assert abs(sum(abs(e.percentage_significance) for e in explanations) - 100) < 0.1
    assert model.embedding_representation(SAMPLE).shape == (32,)


def test_batches_evaluation_and_top_k(trained, text_csv):
    model, _ = trained
    classes = model.predict_batch([SAMPLE, {"text": "blue car"}], return_predicted_class=True)
    assert [model.class_name(int(c)) for c in classes] == ["fruit", "vehicle"]
    assert model.predict_batch([SAMPLE, SAMPLE]).shape == (2, 3)
    ids, activations = model.predict(SAMPLE, top_k=2)
    assert ids.shape == activations.shape == (2,)
    assert model.class_name(int(ids[0])) == "fruit"
    metrics = model.evaluate(source(text_csv), metrics=["categorical_accuracy"], verbose=False)
    assert metrics["val_categorical_accuracy"][-1] > 0.95


def test_default_network_dims():
    # Only the dimensions are read: building the default network is cheap, training it is not.
    model = T.AxmModel(data_types=TEXT_TYPES, target="label", n_target_classes=3)
    assert model.model_dims() == [100000, 512, 3]


def test_integer_target_names_classes_by_id(tmp_path):
    model = text_model(integer_target=True, n_target_classes=10)
    assert model.class_name(7) == "7"
    assert model.get_entity_embedding(2).shape == (32,)
    with pytest.raises(ValueError, match=re.escape(
            "Received a string but integer_target is set to True. Target must be passed in as "
            "an integer.")):
        model.get_entity_embedding("fruit")
    model.verify_can_distribute()


# An integer label without digits trained as class 0, and a negative one wrapped.
@pytest.mark.parametrize("label", ["abc", "2.5", "-1", "1x"])
def test_integer_target_refuses_labels_that_are_not_whole_numbers(tmp_path, label):
    path = write_csv(tmp_path / "bad.csv", ["text,label", "red apple,1", f"blue car,{label}"])
    model = text_model(integer_target=True, n_target_classes=10)
    message = (f"Record 3 of '{path}': The label '{label}' is not an integer from 0 to "
               "4294967295.")
    with pytest.raises(ValueError, match=re.escape(message)):
        model.train(source(path), learning_rate=0.01, epochs=1, options=quiet_options())


def test_cold_start_trains_on_titles_and_bodies(tmp_path):
    rows = ["title,body,label"]
    rows += [f"red apple {i},sweet fruit from a tree {i},fruit" for i in range(40)]
    rows += [f"blue car {i},fast vehicle with wheels {i},vehicle" for i in range(40)]
    path = write_csv(tmp_path / "cold.csv", rows)
    model = text_model()
    history = model.cold_start(source(path), ["title"], ["body"], learning_rate=0.01, epochs=2,
                               train_metrics=["categorical_accuracy"], val_data=None,
                               val_metrics=[], callbacks=[], options=quiet_options())
    assert len(history["train_categorical_accuracy"]) == 2
    metadata = model.get_cold_start_meta_data()
    assert isinstance(metadata, T.distributed_preprocessing.ColdStartMetaData)


def test_train_batch_returns_none_and_learns():
    model = text_model()
    batch = [{"text": "red apple", "label": "fruit"}, {"text": "blue car", "label": "vehicle"}]
    for _ in range(30):
        assert model.train_batch(batch, learning_rate=0.01, metrics=["ignored"]) is None
    assert model.class_name(model.predict(SAMPLE, return_predicted_class=True)) == "fruit"


# A sample without features used to fail allocating its input ("Cannot allocate tensor with 0
# nonzeros.").
@pytest.mark.parametrize("target_class", [None, "fruit"])
def test_explain_without_features_says_nothing_was_learned(target_class):
    model = text_model()
    model.train_batch([{"text": "red apple", "label": "fruit"}], learning_rate=0.01)
    with pytest.raises(ValueError, match=re.escape(
            "The model has not learned enough to give explanations. Try decreasing the learning "
            "rate.")):
        model.explain({"text": ""}, target_class=target_class)


def test_explain_towards_a_new_class_adds_it():
    model = text_model()
    model.train_batch([{"text": "red apple", "label": "fruit"}], learning_rate=0.01)
    model.explain(SAMPLE, target_class="vegetable")
    assert [model.class_name(i) for i in range(3)] == ["fruit", "vegetable", "[UNSEEN CLASS]"]


@pytest.mark.parametrize("types, target, error", [
    ({"n": ty.neighbors(), "label": ty.categorical()}, "label",
     "found 1 neighbor data types and 0 node id data types."),
    ({"text": ty.text(), "when": ty.date()}, "when",
     "Unsupported AXM configuration: non numeric/categorical/sequential target."),
    ({"text": ty.text()}, "label", "Target column provided was not found in data_types."),
])
def test_constructor_refuses_bad_tables(types, target, error):
    with pytest.raises(ValueError) as raised:
        T.AxmModel(data_types=types, target=target, n_target_classes=3)
    assert str(raised.value).endswith(error)


def test_categorical_target_needs_a_class_count():
    with pytest.raises(ValueError, match=re.escape(
            "The number of target classes must be specified for categorical data.")):
        T.AxmModel(data_types=TEXT_TYPES, target="label")


@pytest.mark.parametrize("options, error", [
    ({"extreme_classification": 1},
     "Expected parameter 'extreme_classification' to have type boolean."),
    ({"x": None}, "Invalid type '<class 'NoneType'>'. Values of parameters dictionary must be "
                  "bool, int, float, str, list of integers or AXMConfig."),
    ({"x": (1, 2)}, "Invalid type '<class 'tuple'>'. Values of parameters dictionary must be "
                    "bool, int, float, str, list of integers or AXMConfig."),
    ({1: True}, "Keys of parameters map must be strings."),
    ({"input_dim": "big", "fhr": 10}, "Expected parameter 'input_dim' to have type integer."),
])
def test_option_dictionary_errors(options, error):
    with pytest.raises(ValueError, match=re.escape(error)):
        T.AxmModel(data_types=TEXT_TYPES, target="label", n_target_classes=3, options=options)


SMALL = {"input_dim": 1000, "embedding_dimension": 8}


# A zero size used to reach a layer, which named no option ("Cannot make a FullyConnected op with
# dimension 0.").
@pytest.mark.parametrize("make, name", [
    (lambda: text_model(n_target_classes=0), "n_target_classes"),
    (lambda: text_model(options={**SMALL, "input_dim": 0}), "input_dim"),
    (lambda: text_model(options={**SMALL, "embedding_dimension": 0}), "embedding_dimension"),
    (lambda: text_model(n_target_classes=0, integer_target=True,
                        options={**SMALL, "extreme_classification": True}), "n_target_classes"),
    (lambda: T.AxmModel(file_format="svm", n_target_classes=0, input_dim=10, options=SMALL),
     "n_target_classes"),
    (lambda: T.AxmModel(file_format="svm", n_target_classes=2, input_dim=0, options=SMALL),
     "input_dim"),
    (lambda: T.AxmModel(data_types={"text": ty.text(), "s": ty.sequence(max_length=3)},
                        target="s", n_target_classes=0, options=SMALL), "n_target_classes"),
    (lambda: T.AxmModel(data_types={"text": ty.text(), "s": ty.sequence(max_length=3)},
                        target="s", n_target_classes=2,
                        options={**SMALL, "embedding_dimension": 0}), "embedding_dimension"),
    (lambda: T.AxmModel(data_types={"id": ty.node_id(), "nb": ty.neighbors(),
                                    "y": ty.categorical()},
                        target="y", n_target_classes=0, integer_target=True), "n_target_classes"),
])
def test_zero_sizes_name_their_option(make, name):
    with pytest.raises(ValueError, match=re.escape(f"{name} must be at least 1.")):
        make()


def test_option_values_out_of_range_fail_to_convert():
    with pytest.raises(RuntimeError):
        T.AxmModel(data_types=TEXT_TYPES, target="label", n_target_classes=3,
                   options={"input_dim": -1})


def test_fhr_replaces_input_dim():
    model = text_model(options={"input_dim": 5000, "fhr": 7000, "embedding_dimension": 8})
    assert model.model_dims() == [7000, 8, 3]


def test_file_format_constructor():
    with pytest.raises(ValueError, match=re.escape("File format csv is not supported.")):
        T.AxmModel(file_format="csv", n_target_classes=2, input_dim=10)
    T.AxmModel(file_format="SVM", n_target_classes=2, input_dim=10, options=O)


def test_method_errors(trained):
    model, _ = trained
    with pytest.raises(ValueError, match=re.escape(
            "Input column name 'bogus' not found in data_types.")):
        model.predict({"bogus": "x"})
    with pytest.raises(ValueError, match=re.escape(
            "Received an integer but integer_target is set to False (it is False by default). "
            "Target must be passed in as a string.")):
        model.get_entity_embedding(2)
    with pytest.raises(ValueError, match=re.escape(
            "AXM with a categorical target cannot be trained in distributed setting without "
            "integer_target=True.")):
        model.verify_can_distribute()
    with pytest.raises(RuntimeError, match=re.escape(
            "Method 'forget' is not supported for this type of model.")):
        model.forget(1)
    with pytest.raises(RuntimeError, match=re.escape(
            "top_k value is invalid. top_k > 0 and top_k <= number of target classes")):
        model.predict(SAMPLE, top_k=0)
    with pytest.raises(TypeError):
        model.class_name(cls=1)
    with pytest.raises(TypeError):
        model.set_parameters(params=model.get_parameters())


def test_parameters_round_trip(trained):
    model = copy_of(trained[0])
    before = model.predict(SAMPLE)
    parameters = model.get_parameters()
    assert parameters.dtype == np.float32 and parameters.ndim == 1
    model.set_parameters(parameters)
    np.testing.assert_array_equal(model.predict(SAMPLE), before)
    with pytest.raises(ValueError, match=re.escape("Expected params to be flattened.")):
        model.set_parameters(parameters.reshape(1, -1))
    # The array is the caller's copy.
    parameters[:] = 0
    np.testing.assert_array_equal(model.predict(SAMPLE), before)


def test_set_model_takes_a_compatible_network(trained):
    model = copy_of(trained[0])
    twin = text_model(options={"input_dim": 10000, "embedding_dimension": 16})
    model._set_model(twin._get_model())
    assert model.embedding_representation(SAMPLE).size == 16

    model = copy_of(trained[0])
    before = model.predict(SAMPLE)
    four = text_model(n_target_classes=4)
    with pytest.raises(ValueError, match=re.escape("Output dim mismatch in set_model.")):
        model._set_model(four._get_model())
    np.testing.assert_array_equal(model.predict(SAMPLE), before)


def test_set_output_sparsity_and_data_access(trained):
    model = copy_of(trained[0])
    model.set_output_sparsity(0.5, False)
    assert sorted(model.data_types()) == ["label", "text"]
    assert isinstance(model.get_data_processor(), T.models.TabularDatasetFactory)
    assert isinstance(model._get_model(), lm.tarn_v2.nn.Model)


# 3 × 0.01 rounds to no neuron: the sparsity used to be kept although the model could not
# reallocate, so training and sparse prediction failed from then on, and the broken model
# saved and loaded.
def test_refused_output_sparsity_leaves_the_model_as_it_was(trained, tmp_path):
    model, untouched = copy_of(trained[0]), copy_of(trained[0])
    for sparsity in (0.01, 0.3):
        with pytest.raises(ValueError, match=(
                rf"^Sparsity {sparsity} leaves no active neuron in FullyConnected op \S+ of dim "
                r"3: dim times sparsity must be at least 1\.$")):
            model.set_output_sparsity(sparsity)
    paths = [str(tmp_path / name) for name in ("refused", "untouched")]
    model.save(paths[0])
    untouched.save(paths[1])
    assert open(paths[0], "rb").read() == open(paths[1], "rb").read()

    batch = [{"text": "red apple", "label": "fruit"}, {"text": "blue car", "label": "vehicle"}]
    for m in (model, untouched):
        np.testing.assert_array_equal(m.predict(SAMPLE, sparse_inference=True),
                                      untouched.predict(SAMPLE))
        m.train_batch(batch, learning_rate=0.01)
    np.testing.assert_allclose(model.predict(SAMPLE, sparse_inference=True),
                               untouched.predict(SAMPLE, sparse_inference=True), rtol=1e-5)
    model.save(paths[0])
    loaded = T.AxmModel.load(paths[0])
    np.testing.assert_array_equal(loaded.predict(SAMPLE, sparse_inference=True),
                                  model.predict(SAMPLE, sparse_inference=True))
    loaded.train_batch(batch, learning_rate=0.01)
    # A sparsity that keeps one neuron is applied.
    loaded.set_output_sparsity(0.34)
    loaded.train_batch(batch, learning_rate=0.01)
    assert np.isfinite(loaded.predict(SAMPLE, sparse_inference=True)).all()


def test_saved_file_layout_and_round_trips(trained, tmp_path):
    model = copy_of(trained[0])
    f, g, again = (str(tmp_path / name) for name in ("f", "g", "again"))
    model.save(f)
    saved = open(f, "rb").read()
    version = lm.__version__.encode()
    name = b"lumora::automl::axm::AXMClassifier"
    assert saved.startswith(
        b"\x02\0\0\0" + len(version).to_bytes(8, "little") + version + b"\x01\0\0\x80"
        + len(name).to_bytes(8, "little") + name + b"\x01\x01\0\0\0")
    model.save(again)
    assert open(again, "rb").read() == saved

    for loaded in (T.AxmModel.load(f), pickle.loads(pickle.dumps(model))):
        np.testing.assert_array_equal(loaded.predict(SAMPLE), model.predict(SAMPLE))
        assert loaded.class_name(0) == model.class_name(0)

    model.checkpoint(g)
    checkpointed = open(g, "rb").read()
    assert model.__getstate__() == checkpointed
    assert len(checkpointed) > len(saved)
    model.save(again)
    assert open(again, "rb").read() == saved


def test_loaded_models_keep_training(trained, tmp_path, text_csv):
    path = str(tmp_path / "c")
    trained[0].checkpoint(path)
    model = T.AxmModel.load(path)
    history = model.train(source(text_csv), learning_rate=0.01, epochs=1,
                          train_metrics=["categorical_accuracy"], options=quiet_options())
    assert history["train_categorical_accuracy"][-1] > 0.95


def test_corrupted_files_raise(trained, tmp_path):
    state = trained[0].__getstate__()
    newer = b"\x03" + state[1:]
    with pytest.raises(ValueError, match=re.escape(
            "The model you are loading is not compatible with the current version of lumora")):
        T.AxmModel.__new__(T.AxmModel).__setstate__(newer)
    path = tmp_path / "bad"
    path.write_bytes(newer)
    with pytest.raises(ValueError):
        T.AxmModel.load(str(path))
    for length in np.linspace(0, len(state) - 1, 50).astype(int):
        path.write_bytes(state[:length])
        with pytest.raises((RuntimeError, ValueError)):
            T.AxmModel.load(str(path))
    missing = str(tmp_path / "missing")
    with pytest.raises(RuntimeError, match=re.escape(f"Unable to open input file '{missing}'")):
        T.AxmModel.load(missing)


def test_save_into_a_missing_folder_keeps_the_message(trained, tmp_path):
    path = str(tmp_path / "no" / "model")
    with pytest.raises(RuntimeError, match=re.escape(f"Unable to open output file '{path}'")):
        trained[0].save(path)


# ---------------------------------------------------------------------------------------------
# Callbacks, Ctrl-C and telemetry around training.

Callback = lm.tarn_v2.train.callbacks.Callback


def test_epoch_end_callback_sees_the_run(text_csv):
    seen = []

    class Recorder(Callback):
        def on_epoch_end(self):
            seen.append((isinstance(self.model, lm.tarn_v2.nn.Model),
                         self.train_state.batches_in_dataset(),
                         len(self.history["train_categorical_accuracy"])))

    text_model().train(source(text_csv), learning_rate=0.01, epochs=2,
                       train_metrics=["categorical_accuracy"], callbacks=[Recorder()],
                       options=quiet_options())
    assert seen == [(True, 6, 1), (True, 6, 2)]


def test_callbacks_steer_training(text_csv):
    class Freeze(Callback):
        def on_batch_begin(self):
            self.train_state.learning_rate = 0.0

    model = text_model()
    before = model.get_parameters()
    model.train(source(text_csv), learning_rate=0.01, epochs=1, callbacks=[Freeze()],
                options=quiet_options())
    np.testing.assert_array_equal(model.get_parameters(), before)

    calls = []

    class Stop(Callback):
        def on_batch_end(self):
            calls.append("batch")
            self.train_state.stop_training()

        def on_epoch_end(self):
            calls.append("epoch")

    text_model().train(source(text_csv), learning_rate=0.01, epochs=5, callbacks=[Stop()],
                       options=quiet_options())
    assert calls == ["batch"]

    class Raise(Callback):
        def on_batch_end(self):
            raise KeyError("from the hook")

    with pytest.raises(KeyError, match="from the hook"):
        text_model().train(source(text_csv), learning_rate=0.01, epochs=1, callbacks=[Raise()],
                           options=quiet_options())


CTRL_C_CHILD = r"""
import sys, _lumora as lm
T, ty = lm.tarn, lm.tarn.types
model = T.AxmModel(data_types={"text": ty.text(), "label": ty.categorical()}, target="label",
                   n_target_classes=3, options={"input_dim": 10000, "embedding_dimension": 32})
options = T.TrainOptions(); options.batch_size = 100; options.verbose = False
print("training", flush=True)
try:
    model.train(lm.dataset.FileDataSource(sys.argv[1]), learning_rate=0.01, epochs=100000,
                options=options)
except KeyboardInterrupt:
    print("interrupted", model.predict({"text": "red apple"}).shape, flush=True)
"""


def test_ctrl_c_stops_training_and_keeps_the_model(text_csv):
    import signal
    import subprocess
    import sys
    import time

    child = subprocess.Popen([sys.executable, "-c", CTRL_C_CHILD, text_csv],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "training\n"
        time.sleep(1)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
    assert out == "interrupted (3,)\n"


def telemetry_counts(port):
    import urllib.request

    from prometheus_client.parser import text_string_to_metric_families

    text = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10).read().decode()
    return {sample.name: sample.value for family in text_string_to_metric_families(text)
            for sample in family.samples if sample.name.endswith("_count")}


def test_calls_are_timed_into_telemetry(trained, text_csv):
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    model = copy_of(trained[0])
    lm.telemetry.stop()
    lm.telemetry.start(port)
    try:
        base = "lumora_axm_{}_duration_seconds_count"
        model.train(source(text_csv), learning_rate=0.01, epochs=1, options=quiet_options())
        model.train_batch([{"text": "red apple", "label": "fruit"}])
        model.predict(SAMPLE)
        model.evaluate(source(text_csv), verbose=False)
        model.explain(SAMPLE)
        model.predict_batch([SAMPLE] * 5)
        with pytest.raises(ValueError):
            model.predict({"bogus": "x"})
        counts = telemetry_counts(port)
        assert [counts[base.format(kind)] for kind in (
            "training", "prediction", "evaluation", "explanation", "batch_prediction")] == [
            2, 1, 1, 1, 5]
    finally:
        lm.telemetry.stop()


def test_temporal_context_is_indexed_and_reset():
    model = T.AxmModel(
        data_types={"user": ty.categorical(), "item": ty.categorical(), "date": ty.date(),
                    "label": ty.categorical()},
        temporal_tracking_relationships={"user": ["item"]}, target="label", n_target_classes=3,
        integer_target=True, options={"input_dim": 1000, "embedding_dimension": 8})
    query = {"user": "u", "date": "2024-01-05"}
    fresh = model.predict(query)
    model.index({"user": "u", "item": "i0", "date": "2024-01-01", "label": "0"})
    model.index_batch([{"user": "u", "item": f"i{k}", "date": f"2024-01-0{k + 1}", "label": "1"}
                       for k in range(1, 3)])
    assert not np.array_equal(model.predict(query), fresh)
    model.reset_temporal_trackers()
    np.testing.assert_array_equal(model.predict(query), fresh)
    with pytest.raises(ValueError, match=re.escape("Cannot featurize empty batch.")):
        model.index_batch([])
    with pytest.raises(ValueError, match=re.escape(
            "AXM with temporal relationships cannot be trained in a distributed setting.")):
        model.verify_can_distribute()


CLASSIFIER_CONFIG = {
    "inputs": ["features"],
    "nodes": [{"name": "output", "type": "fully_connected", "predecessor": "features", "dim": 2,
               "sparsity": 1.0, "activation": "softmax"}],
    "output": "output",
    "loss": "CategoricalCrossEntropyLoss",
}

MODEL_CONFIG_CONSTRUCTORS = {
    "tabular": lambda T, path: T.AxmModel(
        data_types={"x": T.types.categorical(), "label": T.types.categorical()}, target="label",
        n_target_classes=2, model_config=path),
    "svm": lambda T, path: T.AxmModel(file_format="svm", n_target_classes=2, input_dim=10,
                                      model_config=path),
    "query reformulation": lambda T, path: T.AxmModel(target_column="good", dataset_size="small",
                                                      model_config=path),
}


# A configuration saved as plain JSON (not in the stored, scrambled form) once surfaced as a
# decoding error of the parser's message.
@pytest.mark.parametrize("constructor", sorted(MODEL_CONFIG_CONSTRUCTORS))
def test_plain_json_model_config_is_not_a_configuration_file(lumora, tmp_path, constructor):
    import json
    import re

    path = tmp_path / "config.json"
    path.write_text(json.dumps(CLASSIFIER_CONFIG))
    message = f"The file '{path}' is not a model configuration file of this library."
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        MODEL_CONFIG_CONSTRUCTORS[constructor](lumora.tarn, str(path))


@pytest.mark.parametrize("constructor", ["tabular", "svm"])
def test_stored_model_config_builds_the_model(lumora, scrambled_config, constructor):
    model = MODEL_CONFIG_CONSTRUCTORS[constructor](lumora.tarn, scrambled_config(CLASSIFIER_CONFIG))
    assert model.model_dims()[-1] == 2


# Loads the model file argv[1] with its u32 at offset argv[2] replaced by each id of 1..19, then
# predicts; prints one line per id: "ok" or the exception. A crash ends the child.
BACK_REFERENCE_CHILD = r"""
import sys
import _lumora
path, offset = sys.argv[1], int(sys.argv[2])
saved = open(path, "rb").read()
for object_id in range(1, 20):
    with open(path + ".bad", "wb") as out:
        out.write(saved[:offset] + object_id.to_bytes(4, "little") + saved[offset + 4:])
    try:
        model = _lumora.tarn.AxmModel.load(path + ".bad")
        model.predict({"p": "a", "d": "2024-01-01"})
        print(object_id, "ok", flush=True)
    except Exception as error:
        print(object_id, type(error).__name__, error, flush=True)
"""


# A history block of the unlabeled featurizer refers back to the collection of its twin in the
# labeled one; pointed at any other object, it used to be read as a collection and the first
# predict crashed.
def test_item_history_collection_referring_to_another_object_is_refused(tmp_path):
    import subprocess
    import sys

    model = T.AxmModel(
        data_types={"p": ty.categorical(), "d": ty.date(), "label": ty.categorical()},
        temporal_tracking_relationships={"p": ["label"]}, target="label", n_target_classes=3,
        options={"input_dim": 1000, "embedding_dimension": 8})
    path = tmp_path / "temporal"
    model.save(str(path))
    saved = path.read_bytes()
    query = {"p": "a", "d": "2024-01-01"}
    np.testing.assert_array_equal(T.AxmModel.load(str(path)).predict(query), model.predict(query))
    # The block's unbounded dim and its null metadata pointer come right before the collection.
    before = b"\xff\xff\xff\xff\x00\x00\x00\x00"
    offset = next(at + len(before) for at in range(len(saved))
                  if saved.startswith(before, at)
                  and int.from_bytes(saved[at + 8:at + 12], "little") < 0x80000000)
    run = subprocess.run([sys.executable, "-c", BACK_REFERENCE_CHILD, str(path), str(offset)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert [int(line.split()[0]) for line in lines] == list(range(1, 20))
    refused = re.compile(r"\d+ RuntimeError Unable to load UserItemHistoryBlock: field "
                         r"'collection' refers to (an object of another class|object \d+ that "
                         r"was never read)\.")
    assert all(refused.fullmatch(line) for line in lines), run.stdout


TT = lm.tarn.temporal
TEMPORAL_TYPES = {"user": ty.categorical(), "item": ty.categorical(), "date": ty.date(),
                  "label": ty.categorical()}


# A numerical config on a missing column used to raise IndexError "map::at".
@pytest.mark.parametrize("relationships, message", [
    ({"user": [TT.numerical("gone", 3)]}, "The tracked column 'gone' is not found in data_types."),
    ({"user": [TT.categorical("gone", 3)]},
     "The tracked column 'gone' is not found in data_types."),
    ({"user": ["gone"]}, "The tracked column 'gone' is not found in data_types."),
    ({"nobody": ["item"]}, "The tracking key 'nobody' is not found in data_types."),
])
def test_temporal_relationships_name_missing_columns(relationships, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        T.AxmModel(data_types=TEMPORAL_TYPES, temporal_tracking_relationships=relationships,
                   target="label", n_target_classes=3, options=SMALL)


# A metadata row without its key column used to raise IndexError "unordered_map::at".
def test_metadata_rows_need_their_key_column(tmp_path):
    path = write_csv(tmp_path / "users.csv", ["id,age", "u1,30"])
    metadata = ty.metadata(path, "id", {"age": ty.numerical((0, 99))})
    model = T.AxmModel(data_types={"user": ty.categorical(metadata=metadata),
                                   "label": ty.categorical()},
                       target="label", n_target_classes=2, options=SMALL)
    before = model.predict({"user": "u2"})
    with pytest.raises(ValueError, match=re.escape(
            "The metadata update of column 'user' has no value for its key column 'id'.")):
        model.index_metadata("user", {"age": "40"})
    np.testing.assert_array_equal(model.predict({"user": "u2"}), before)
    # In a batch, the rows before the one without a key are stored.
    with pytest.raises(ValueError, match=re.escape(
            "The metadata update in row 1 of column 'user' has no value for its key column 'id'.")):
        model.index_metadata_batch("user", [{"id": "u2", "age": "40"}, {"age": "41"}])
    after_batch = model.predict({"user": "u2"})
    assert not np.array_equal(after_batch, before)
    model.index_metadata("user", {"id": "u2", "age": "40"})
    np.testing.assert_array_equal(model.predict({"user": "u2"}), after_batch)


def test_one_thread_and_many_train_the_same_model(tmp_path):
    # Class ids follow the order of the rows and every gradient sum of a batch runs in batch order,
    # so the number of threads changes nothing in the trained model.
    rows = ["text,label"]
    rows += [f"w{i % 7} v{(i * 13) % 50} t{i % 30},c{(i * 17) % 30}" for i in range(900)]
    path = write_csv(tmp_path / "many.csv", rows)
    samples = [{"text": f"w{i % 7} t{i % 30}"} for i in range(40)]

    def train(threads):
        lm.set_global_num_threads(threads)
        lm.set_seed(3)
        model = text_model(n_target_classes=30)
        model.train(source(path), learning_rate=0.01, epochs=2, options=quiet_options())
        return [model.class_name(i) for i in range(30)], model.predict_batch(samples)

    try:
        names, predictions = train(1)
        assert names[:3] == ["c0", "c17", "c4"]
        for threads in (4, 8):
            other_names, other_predictions = train(threads)
            assert other_names == names
            np.testing.assert_array_equal(other_predictions, predictions)
    finally:
        default = len(os.sched_getaffinity(0))
        lm.set_global_num_threads(int(os.environ.get("OMP_NUM_THREADS", default)))


def test_sampled_output_trains_the_same_model_on_any_threads(tmp_path):
    # A sampled output layer (1,200 classes) whose hash tables freeze after the first epoch: from
    # then on training queries insert missing labels into the tables, which a batch does after
    # its rows in batch order, and every query lists its neurons in a fixed order.
    classes = 1200
    rows = ["text,label"]
    rows += [f"w{i % 11} v{(i * 13) % 97} t{(i * 7) % 300},c{(i * 17) % classes}"
             for i in range(2400)]
    path = write_csv(tmp_path / "sampled.csv", rows)
    samples = [{"text": f"w{i % 11} t{(i * 7) % 300}"} for i in range(200)]

    def train(threads):
        lm.set_global_num_threads(threads)
        lm.set_seed(5)
        model = text_model(n_target_classes=classes, options={"input_dim": 2000,
                                                              "embedding_dimension": 16})
        model.train(source(path), learning_rate=0.01, epochs=3, options=quiet_options(200))
        return model

    def sparse_predictions(model):
        return model.predict_batch(samples, sparse_inference=True)

    default = len(os.sched_getaffinity(0))
    all_threads = int(os.environ.get("OMP_NUM_THREADS", default))
    try:
        reference = train(1)
        parameters = reference.get_parameters()
        first = sparse_predictions(reference)
        second = sparse_predictions(reference)
        for part in range(2):
            np.testing.assert_array_equal(first[part], second[part])
        for threads in (3, all_threads, all_threads):
            model = train(threads)
            np.testing.assert_array_equal(model.get_parameters(), parameters)
            predictions = sparse_predictions(model)
            for part in range(2):
                np.testing.assert_array_equal(predictions[part], first[part])
    finally:
        lm.set_global_num_threads(all_threads)

"""Learning rates and sample counts given by the caller are checked before any work."""

import math
import pickle
import re
import struct

import numpy as np
import pytest

import _lumora as lm

T, ty = lm.tarn, lm.tarn.types
O = {"input_dim": 10000, "embedding_dimension": 32}
S = {"q": "topic 3 words"}
PAIR = [(S, {"q": "topic 5 words"})]
BAD_RATES = [float("nan"), float("inf"), float("-inf"), -0.001]


def rate_message(rate):
    return f"The learning rate must be a finite number of at least 0, got {rate}."


def write_csv(path, rows):
    path.write_text("\n".join(rows) + "\n")
    return str(path)


def src(path):
    return lm.dataset.FileDataSource(path)


def quiet():
    options = T.TrainOptions()
    options.batch_size = 100
    options.verbose = False
    return options


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("checks")
    return {
        "text": write_csv(folder / "text.csv", ["text,label"] + [
            f"{word} {i},{label}" for i in range(50) for word, label in
            [("red apple", "fruit"), ("blue car", "vehicle")]]),
        "cold": write_csv(folder / "cold.csv", ["title,body,label"] + [
            f"red apple {i},sweet fruit {i},fruit" for i in range(20)]),
        "mach": write_csv(folder / "mach.csv", ["q,id"] + [
            f"topic {i} words {j},{i}" for i in range(100) for j in range(2)]),
        "mach_cold": write_csv(folder / "mach_cold.csv", ["id,title,body"] + [
            f"{i},title {i},body text {i}" for i in range(20)]),
    }


def text_model():
    return T.AxmModel(data_types={"text": ty.text(), "label": ty.categorical()}, target="label",
                      n_target_classes=3, options=O)


@pytest.fixture(scope="module")
def mach_state(files):
    model = T.AxmModel(data_types={"q": ty.text(), "id": ty.categorical()}, target="id",
                       n_target_classes=100, integer_target=True,
                       options={"extreme_classification": True, "extreme_output_dim": 500,
                                "rlhf": True, **O})
    model.train(src(files["mach"]), learning_rate=0.01, epochs=1, options=quiet())
    return pickle.dumps(model)


class SetRate(lm.tarn_v2.train.callbacks.Callback):
    def __init__(self, rate):
        super().__init__()
        self.rate = rate

    def on_train_begin(self):
        self.train_state.learning_rate = self.rate


# Each entry: (make the model, call with a rate). The model is an AxmModel whose parameters
# must be the same after a refused call.
AXM_ENTRY_POINTS = {
    "train": ("text", lambda m, f, r: m.train(src(f["text"]), learning_rate=r, epochs=1,
                                              options=quiet())),
    "train_batch": ("text", lambda m, f, r: m.train_batch([{"text": "red", "label": "fruit"}],
                                                          learning_rate=r)),
    "cold_start": ("text", lambda m, f, r: m.cold_start(
        src(f["cold"]), ["title"], ["body"], learning_rate=r, epochs=1, train_metrics=[],
        val_data=None, val_metrics=[], callbacks=[], options=quiet())),
    "callback": ("text", lambda m, f, r: m.train(src(f["text"]), learning_rate=0.01, epochs=1,
                                                 callbacks=[SetRate(r)], options=quiet())),
    "mach_train": ("mach", lambda m, f, r: m.train(src(f["mach"]), learning_rate=r, epochs=1,
                                                   options=quiet())),
    "train_with_hashes": ("mach", lambda m, f, r: m.train_with_hashes(
        [{"q": "topic 3 words", "id": "1 2 3"}], learning_rate=r)),
    "upvote": ("mach", lambda m, f, r: m.upvote([(S, 3)], learning_rate=r)),
    "associate": ("mach", lambda m, f, r: m.associate(PAIR, n_buckets=7, learning_rate=r)),
    "associate_train_data_source": ("mach", lambda m, f, r: m.associate_train_data_source(
        src(f["mach"]), PAIR, n_buckets=7, n_association_samples=4, learning_rate=r, epochs=1,
        metrics=["loss"], options=quiet())),
    "associate_cold_start_data_source": ("mach", lambda m, f, r:
                                         m.associate_cold_start_data_source(
        src(f["mach_cold"]), ["title"], ["body"], PAIR, n_buckets=7, n_association_samples=4,
        learning_rate=r, epochs=1, metrics=["loss"], options=quiet())),
}


@pytest.mark.parametrize("rate", BAD_RATES + [0.0], ids=str)
@pytest.mark.parametrize("entry", sorted(AXM_ENTRY_POINTS))
def test_axm_learning_rates(entry, rate, files, mach_state):
    kind, call = AXM_ENTRY_POINTS[entry]
    model = text_model() if kind == "text" else pickle.loads(mach_state)
    before = model.get_parameters()
    if rate == 0.0:
        # Finite and not negative: the call runs, and a step of size 0 moves nothing.
        call(model, files, rate)
    else:
        with pytest.raises(ValueError, match=re.escape(rate_message(rate))):
            call(model, files, rate)
    np.testing.assert_array_equal(model.get_parameters(), before)
    if rate != 0.0 and kind == "text":
        model.train_batch([{"text": "red", "label": "fruit"}], learning_rate=0.01)
        assert np.isfinite(model.predict({"text": "red"})).all()


def nan_config():
    """A TrainConfig whose pickled learning rate is NaN, bypassing the constructor's check."""
    record = bytearray(T.TrainConfig(0.01, 1).__getstate__())
    record[4:8] = struct.pack("<f", float("nan"))
    config = T.TrainConfig.__new__(T.TrainConfig)
    config.__setstate__(bytes(record))
    assert math.isnan(config.learning_rate())
    return config


@pytest.mark.parametrize("rate", BAD_RATES, ids=str)
def test_training_configurations_and_wrappers_refuse_bad_rates(rate, make_model_file, dense_graph,
                                                               load_model, tmp_path):
    with pytest.raises(ValueError, match=re.escape(rate_message(rate))):
        T.TrainConfig(rate, 1)

    # Second generation: the wrapper keeps its rate, so it trains exactly like an untouched one
    # (one sample per batch, so that the gradients add up in one order).
    fc_file = make_model_file("fc.json", "4")
    x = lm.dataset.from_numpy(np.eye(4, dtype=np.float32), 1)
    y = lm.dataset.from_numpy(np.eye(3, dtype=np.float32)[[0, 1, 2, 0]], 1)
    saved = []
    for refuse in (True, False):
        wrapper = lm.tarn_v2.train.DistributedTrainingWrapper(
            lm.tarn_v2.nn.Model.load(fc_file), T.TrainConfig(0.01, 1), 0)
        if refuse:
            with pytest.raises(ValueError, match=re.escape(rate_message(rate))):
                wrapper.update_learning_rate(rate)
        wrapper.set_datasets([x, y])
        wrapper.compute_and_store_batch_gradients(0)
        wrapper.update_parameters()
        path = tmp_path / f"v2_{refuse}"
        wrapper.model.save(str(path), False)
        saved.append(path.read_bytes())
    assert saved[0] == saved[1]

    # First generation: the same, on the graph's saved bytes.
    graph = dense_graph(3, 4, [0.01] * 12, [0.0] * 4)
    gx = lm.dataset.from_numpy(np.eye(3, dtype=np.float32)[[0, 1, 2, 0]], 1)
    gy = lm.dataset.from_numpy(np.eye(4, dtype=np.float32), 1)
    states = []
    for refuse in (True, False):
        wrapper = T.DistributedTrainingWrapper(load_model(graph), T.TrainConfig(0.01, 1), 0)
        if refuse:
            with pytest.raises(ValueError, match=re.escape(rate_message(rate))):
                wrapper.update_learning_rate(rate)
        wrapper.set_datasets([gx, gy])
        wrapper.compute_and_store_batch_gradients(0)
        wrapper.update_parameters()
        states.append(wrapper.model.__getstate__())
    assert states[0] == states[1]


def test_wrappers_refuse_a_pickled_configuration_with_a_nan_rate(make_model_file, dense_graph,
                                                                load_model):
    message = re.escape(rate_message(float("nan")))
    with pytest.raises(ValueError, match=message):
        lm.tarn_v2.train.DistributedTrainingWrapper(
            lm.tarn_v2.nn.Model.load(make_model_file("fc.json", "4")), nan_config(), 0)
    graph = load_model(dense_graph(3, 4, [0.01] * 12, [0.0] * 4))
    before = graph.__getstate__()
    with pytest.raises(ValueError, match=message):
        T.DistributedTrainingWrapper(graph, nan_config(), 0)
    assert graph.__getstate__() == before


def memory_message(what):
    return (re.escape(what) + r" needs \d+ bytes, more than the \d+ bytes of memory of this "
            r"machine\.$")


MAX = 2**32 - 1
MACH_COUNTS = [
    (lambda m, f: m.upvote([(S, 3)], n_upvote_samples=MAX),
     f"n_upvote_samples = {MAX} over 1 samples"),
    (lambda m, f: m.upvote([(S, 3), (S, 4)], n_balancing_samples=MAX),
     f"n_balancing_samples = {MAX} over 2 samples"),
    (lambda m, f: m.associate(PAIR, n_buckets=7, n_association_samples=MAX),
     f"n_association_samples = {MAX} over 1 samples"),
    (lambda m, f: m.associate(PAIR, n_buckets=7, n_balancing_samples=MAX),
     f"n_balancing_samples = {MAX} over 1 samples"),
    (lambda m, f: m.associate_train_data_source(
        src(f["mach"]), PAIR, n_buckets=7, n_association_samples=MAX, learning_rate=0.01,
        epochs=1, metrics=["loss"], options=quiet()),
     f"n_association_samples = {MAX} over 1 samples"),
]


# These calls used to append one training row per request and grow past gigabytes before
# failing; they are now refused at once, the model unchanged.
@pytest.mark.parametrize("call, what", MACH_COUNTS)
def test_sample_counts_beyond_memory_are_refused_up_front(call, what, files, mach_state):
    model = pickle.loads(mach_state)
    before = model.get_parameters()
    with pytest.raises(MemoryError, match=memory_message(what)):
        call(model, files)
    np.testing.assert_array_equal(model.get_parameters(), before)
    model.upvote([(S, 3)], n_upvote_samples=2, n_balancing_samples=2, epochs=1)


@pytest.mark.parametrize("arguments, what", [
    ((MAX, 7), f"MachIndex output_range = {MAX}"),
    ((MAX, 7, 10), f"MachIndex output_range = {MAX}"),
    ((1000, 7, MAX), f"MachIndex num_elements = {MAX} with num_hashes = 7"),
    ((MAX, MAX, MAX), f"MachIndex output_range = {MAX}"),
])
def test_mach_index_sizes_beyond_memory_are_refused_up_front(arguments, what):
    with pytest.raises(MemoryError, match=memory_message(what)):
        lm.dataset.MachIndex(*arguments)
    # Sizes that fit still build.
    assert lm.dataset.MachIndex(1000, 7, 100).output_range() == 1000

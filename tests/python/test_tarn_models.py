import pickle

import pytest

from _lumora import dataset, tarn

F = tarn.models.TabularDatasetFactory


def unpickled(state):
    factory = F.__new__(F)
    factory.__setstate__(state)
    return factory


def test_class_has_no_constructor():
    assert [n for n in vars(tarn.models) if not n.startswith("__")] == ["TabularDatasetFactory"]
    with pytest.raises(TypeError):
        F()


def test_pickle_round_trip_keeps_bytes_and_vectors(factory_pickle, tmp_path):
    raw = factory_pickle()
    f = unpickled(raw)
    assert f.__getstate__() == raw
    g = pickle.loads(pickle.dumps(f))
    assert isinstance(g, F) and g.__getstate__() == raw

    q = tmp_path / "q.csv"
    q.write_text('query,id\nred car,1\n"blue, bike",2\n')
    a, b = (x.get_dataset_loader(dataset.FileDataSource(str(q)), False)
            .load_all(4, verbose=False) for x in (f, g))
    assert len(a) == 2
    assert [v.to_string() for v in a[1][0]] == ["[(1, 1)]", "[(2, 1)]"]
    assert [v.to_string() for v in a[0][0]] == [v.to_string() for v in b[0][0]]


def test_loader_shuffles_with_the_given_config(factory_pickle, tmp_path):
    f = unpickled(factory_pickle())
    q = tmp_path / "q.csv"
    q.write_text("id,query\n" + "".join(f"{i % 10},word{i}\n" for i in range(200)))

    def labels(**kwargs):
        loader = f.get_dataset_loader(dataset.FileDataSource(str(q)), **kwargs)
        return [v.to_string() for v in loader.load_all(256, verbose=False)[1][0]]

    config = dataset.ShuffleConfig(min_vecs_in_buffer=10, seed=3)
    in_order = labels(training=False)
    assert in_order == [f"[({i % 10}, 1)]" for i in range(200)]
    shuffled = labels(training=True, shuffle_config=config)
    assert shuffled != in_order and sorted(shuffled) == sorted(in_order)
    assert labels(training=True, shuffle_config=config) == shuffled


def test_truncated_or_foreign_states_raise(factory_pickle):
    raw = factory_pickle()
    for length in range(len(raw)):
        with pytest.raises(RuntimeError):
            unpickled(raw[:length])
    with pytest.raises(RuntimeError):
        unpickled(b"\x01" * 64)


def test_corrupted_states_load_or_raise_runtime_error(factory_pickle):
    # Every byte set to 0 or 255 in turn: each state either loads or raises RuntimeError; names
    # read from the state reach the message escaped, so it is never a decoding error instead.
    raw = factory_pickle()
    for i in range(len(raw)):
        for value in (0x00, 0xFF):
            state = bytearray(raw)
            state[i] = value
            try:
                unpickled(bytes(state))
            except RuntimeError:
                pass

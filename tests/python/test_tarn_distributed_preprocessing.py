import pickle

import pytest

from _lumora import dataset, tarn

DP = tarn.distributed_preprocessing
CS = DP.ColdStartMetaData
F = tarn.models.TabularDatasetFactory


def metadata(state):
    m = CS.__new__(CS)
    m.__setstate__(state)
    return m


@pytest.fixture
def factory(factory_pickle):
    f = F.__new__(F)
    f.__setstate__(factory_pickle())
    return f


def test_submodule_surface():
    assert DP.__doc__ is None
    assert [n for n in vars(DP) if not n.startswith("__")] == [
        "ColdStartMetaData", "preprocess_cold_start_train_source"]
    with pytest.raises(TypeError):
        CS()
    doc = DP.preprocess_cold_start_train_source.__doc__
    assert "ColdStartMetaData" in doc and "TabularDatasetFactory" in doc
    assert "lumora::" not in doc


@pytest.mark.parametrize("state", [
    b"\x00;\x06" + b"\0" * 7 + b"labels",
    b"\x01\x06" + b"\0" * 7 + b"labels",
    b"\x01" + b"\0" * 8,
])
def test_metadata_state_round_trips(state):
    assert metadata(state).__getstate__() == state
    assert pickle.loads(pickle.dumps(metadata(state))).__getstate__() == state


@pytest.mark.parametrize("state", [
    b"\x02\x06" + b"\0" * 7 + b"labels",  # flag neither 0 nor 1
    b"\x01\x07" + b"\0" * 7 + b"labels",  # name longer than the bytes left
    b"\x01\0\0\0\0\0\x01\0\0",  # a name of 2^40 bytes
    b"\x00;",
    b"",
])
def test_bad_metadata_states_raise(state):
    with pytest.raises(RuntimeError):
        metadata(state)


def test_preprocessed_source_trains_through_the_factory(factory, tmp_path):
    m = metadata(b"\x01\x02" + b"\0" * 7 + b"id")
    p = tmp_path / "docs.csv"
    p.write_text('id,title,body\n1,Red car,"A fast, red car"\n2,Blue bike,A light blue bike\n')
    s = DP.preprocess_cold_start_train_source(dataset.FileDataSource(str(p)), ["title"], ["body"],
                                              factory, m)
    assert type(s) is dataset.ColdStartDataSource
    assert s.resource_name() == str(p)
    assert s.next_line() == "id,query"
    lines = []
    while (line := s.next_line()) is not None:
        lines.append(line)
    assert {line.split(",")[0] for line in lines} == {"1", "2"}
    assert "1,Red car A fast red car " in lines

    s.restart()
    datasets = factory.get_dataset_loader(s, True).load_all(64, verbose=False)
    assert len(datasets) == 2
    assert sorted(v.to_string() for v in datasets[1][0]) == sorted(
        f"[({line[0]}, 1)]" for line in lines)


def test_preprocessing_errors(factory, tmp_path):
    p = tmp_path / "docs.csv"
    p.write_text("id,title\n1,Red car\n")
    m = metadata(b"\x01\x02" + b"\0" * 7 + b"id")
    with pytest.raises(ValueError, match="Unable to find column with name 'body'"):
        DP.preprocess_cold_start_train_source(dataset.FileDataSource(str(p)), ["title"], ["body"],
                                              factory, m)
    with pytest.raises(TypeError):
        DP.preprocess_cold_start_train_source(dataset.FileDataSource(str(p)), ["title"], [],
                                              factory)

import re
import struct

import pytest

from _lumora import dataset


def test_two_number_form_checks_nothing():
    index = dataset.MachIndex(9, 10)
    assert (index.output_range(), index.num_hashes()) == (9, 10)
    with pytest.raises(ValueError,
                       match=re.escape("Invalid entity in index: 0.")):
        index.get_entity_hashes(0)


def test_drawn_form_rejects_more_hashes_than_buckets():
    with pytest.raises(ValueError, match="^Can't have more hashes than buckets$"):
        dataset.MachIndex(9, 10, 3)


@pytest.mark.parametrize("args", [(0, 1), (0, 0, 0), ({}, 0, 1)])
def test_zero_output_range_is_refused(args):
    with pytest.raises(ValueError):
        dataset.MachIndex(*args)


def test_explicit_hashes():
    index = dataset.MachIndex({0: [1, 2]}, 10, 2)
    assert index.get_entity_hashes(0) == [1, 2]
    assert index.get_hash_to_entities(1) == [0]
    assert index.get_hash_to_entities(3) == []


@pytest.mark.parametrize("call, message", [
    (lambda m: m.get_entity_hashes(5), "Invalid entity in index: 5."),
    (lambda m: m.get_hash_to_entities(10), "Invalid hash 10 for index with range 10."),
    (lambda m: dataset.MachIndex({0: [1]}, 10, 2),
     "Wrong number of hashes for entity 0 expected 2 hashes but received 1 hashes."),
    (lambda m: dataset.MachIndex({0: [1, 12]}, 10, 2),
     "Invalid hash 12 for index with range 10."),
])
def test_errors(call, message):
    index = dataset.MachIndex({0: [1, 2]}, 10, 2)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        call(index)


def test_drawn_buckets_are_fixed_by_the_seed():
    index = dataset.MachIndex(100, 3, 2)
    assert index.get_entity_hashes(0) == [26, 31, 92]
    assert index.get_entity_hashes(1) == [56, 72, 69]

    full = dataset.MachIndex(10, 10, 3)
    assert full.get_entity_hashes(0) == [2, 3, 9, 5, 7, 6, 8, 4, 0, 1]
    assert all(sorted(full.get_entity_hashes(i)) == list(range(10)) for i in range(3))


def test_save_and_load(tmp_path):
    index = dataset.MachIndex(10, 10, 3)
    path = str(tmp_path / "m.bin")
    index.save(path)
    loaded = dataset.MachIndex.load(path)
    for entity in range(3):
        assert loaded.get_entity_hashes(entity) == index.get_entity_hashes(entity)
    for bucket in range(10):
        assert loaded.get_hash_to_entities(bucket) == index.get_hash_to_entities(bucket)
    assert (loaded.output_range(), loaded.num_hashes()) == (10, 10)


def test_load_missing_file():
    message = "Unable to open input file 'nope'"
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        dataset.MachIndex.load("nope")


def _saved_bytes(tmp_path):
    index = dataset.MachIndex({3: [1, 2]}, 10, 2)
    path = tmp_path / "good.bin"
    index.save(str(path))
    return path.read_bytes()


def _load_bytes(tmp_path, data):
    path = tmp_path / "bad.bin"
    path.write_bytes(data)
    return dataset.MachIndex.load(str(path))


def test_corrupt_files_raise(tmp_path):
    good = _saved_bytes(tmp_path)
    # u64 1 | u32 entity 3 | u64 2 | u32 1 | u32 2 | u64 10 | 10 buckets | u32 2
    assert len(good) == 8 + 4 + 8 + 8 + 8 + 10 * 8 + 2 * 4 + 4
    _load_bytes(tmp_path, good)

    for length in range(len(good)):
        with pytest.raises((RuntimeError, ValueError)):
            _load_bytes(tmp_path, good[:length])

    huge = struct.pack("<Q", 1 << 40) + good[8:]
    with pytest.raises(RuntimeError, match="1099511627776"):
        _load_bytes(tmp_path, huge)

    hash_offset = 8 + 4 + 8 + 4  # the entity's second hash
    for bad_hash in (10, 11, 0xFFFFFFFF):
        data = good[:hash_offset] + struct.pack("<I", bad_hash) + good[hash_offset + 4:]
        with pytest.raises(RuntimeError, match=re.escape(
                f"Invalid hash {bad_hash} for index with range 10.")):
            _load_bytes(tmp_path, data)


# Closing check of the whole dataset surface: every public name, its submodule and its base.
_SURFACE = {
    "dataset_internal": {
        "Block": None,
        "TextTokenizer": None,
        "AbstractCategoricalBlock": "Block",
        "MockBlock": "Block",
        "dense_tarn_dataset_matches_dense_matrix": None,
        "dense_tarn_dataset_is_permutation_of_dense_matrix": None,
        "dense_tarn_datasets_are_equal": None,
    },
    "dataset": {
        "TarnVector": None,
        "Explanation": None,
        "MachIndex": None,
        "CharKGramTokenizer": "TextTokenizer",
        "NaiveSplitTokenizer": "TextTokenizer",
        "WordPunctTokenizer": "TextTokenizer",
        "WordpieceTokenizer": "TextTokenizer",
        "TextEncoder": None,
        "NGramEncoder": "TextEncoder",
        "PairGramEncoder": "TextEncoder",
        "ShuffleConfig": None,
        "DatasetLoader": None,
        "DataSource": None,
        "ColdStartDataSource": "DataSource",
        "FileDataSource": "DataSource",
        "make_sparse_vector": None,
        "make_dense_vector": None,
        "load_click_through_dataset": None,
        "TarnDataset": None,
        "NumpyInMemoryDataset": "TarnDataset",
        "TarnBatch": None,
        "load_tarn_svm_dataset": None,
        "from_numpy": None,
        "blocks": None,
    },
    "dataset.blocks": {
        "TextBlock": "Block",
        "NumericalId": "AbstractCategoricalBlock",
        "Date": "Block",
        "DenseArray": "Block",
    },
}


def _module(path):
    import _lumora
    module = _lumora
    for part in path.split("."):
        module = getattr(module, part)
    return module


@pytest.mark.parametrize("path", sorted(_SURFACE))
def test_public_names_and_bases(path):
    module = _module(path)
    expected = _SURFACE[path]
    assert sorted(n for n in dir(module) if not n.startswith("_")) == sorted(expected)
    for name, base in expected.items():
        obj = getattr(module, name)
        if isinstance(obj, type):
            bases = [b.__name__ for b in obj.__bases__]
            assert bases == ([base] if base else ["pybind11_object"]), name


def test_text_block_signature_and_docstrings():
    init_doc = dataset.blocks.TextBlock.__init__.__doc__
    arguments = re.findall(r"(\w+): ", init_doc.split("(self", 1)[1])
    assert arguments[:5] == ["col", "tokenizer", "encoder", "lowercase", "dim"]

    from _lumora import dataset_internal
    assert dataset_internal.Block.__doc__.startswith("Block abstract class.")
    assert dataset.blocks.Date.__doc__.startswith(
        "Encodes a date column given in YYYY-MM-DD format.")
    assert dataset_internal.AbstractCategoricalBlock.__doc__.startswith(
        "A block that encodes categorical features (e.g. a numerical ID or an identification "
        "string).")

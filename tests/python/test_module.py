import functools
import re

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

import copyreg
import os
import pickle
import re
import struct

import pytest

from _lumora import hashing as h

# DWTA(input_dim 4, hashes_per_table 1, num_tables 1, range_pow 2, binsize 4, seed 42).
DWTA_BYTES = (
    struct.pack("<8I", 1, 4, 1, 1, 4, 4, 2, 1)
    + struct.pack("<Q4i", 4, 0, 0, 0, 0)
    + struct.pack("<Q4i", 4, 2, 3, 0, 1)
    + struct.pack("<I", 2571218619)
)


@pytest.fixture
def dwta_file(tmp_path):
    path = tmp_path / "dwta"
    path.write_bytes(DWTA_BYTES)
    return str(path)


def test_class_docstrings():
    assert h.HashFunction.__doc__ == (
        "Represents an abstract hash function that maps input DenseVectors and SparseVectors to "
        "sets of positive integers")
    assert h.MinHash.__doc__ == (
        "A concrete implementation of a HashFunction that performs an extremly efficient minhash. "
        "A statistical estimator of jaccard similarity.")
    assert h.SignedRandomProjection.__doc__ == (
        "A concrete implementation of a HashFunction that performs an extremly efficient signed "
        "random projection. A statistical estimator of cossine similarity.")
    assert issubclass(h.MinHash, h.HashFunction)
    assert issubclass(h.SignedRandomProjection, h.HashFunction)
    assert issubclass(h.DWTA, h.HashFunction)
    assert h.HashFunction.get_num_tables.__doc__.strip().endswith(
        "Returns the number of hash tables in this hash function, which is equivalently the "
        "number of hashes that get returned by the function for each input.")
    assert h.HashFunction.get_range.__doc__.strip().endswith(
        "All hashes returned from this function will be >= 0 and <= get_range().")
    assert h.DWTA.__doc__ is None


def test_tables_and_ranges():
    s = h.SignedRandomProjection(100, 4, 8)
    assert (s.get_num_tables(), s.get_range()) == (8, 16)
    assert h.SignedRandomProjection(100, 4, 8, 10).get_range() == 10
    assert h.SignedRandomProjection(input_dim=100, hashes_per_table=31, num_tables=1,
                                    range=4294967295).get_range() == 2**31
    m = h.MinHash(2, 4, 1000)
    assert (m.get_num_tables(), m.get_range()) == (4, 1000)
    m = h.MinHash(hashes_per_table=2, num_tables=4, range=1000)
    assert m.get_range() == 1000


def test_dwta_load_save_pickle_are_byte_exact(dwta_file, tmp_path):
    d = h.DWTA.load(dwta_file)
    assert (d.get_num_tables(), d.get_range()) == (1, 4)
    assert d.__getstate__() == DWTA_BYTES
    out = tmp_path / "out"
    d.save(str(out))
    assert out.read_bytes() == DWTA_BYTES
    copy = pickle.loads(pickle.dumps(d))
    assert copy.__getstate__() == DWTA_BYTES
    assert (copy.get_num_tables(), copy.get_range()) == (1, 4)


def test_dwta_file_errors(dwta_file, tmp_path):
    d = h.DWTA.load(dwta_file)
    missing = str(tmp_path / "no" / "file")
    with pytest.raises(RuntimeError, match=re.escape(f"Unable to open output file '{missing}'")):
        d.save(missing)
    with pytest.raises(RuntimeError, match=re.escape("Unable to open input file 'nope'")):
        h.DWTA.load("nope")


def _with(offset, fmt, value):
    data = bytearray(DWTA_BYTES)
    struct.pack_into(fmt, data, offset, value)
    return bytes(data)


class _PickledDWTA:
    """Pickles as a DWTA whose state is the given bytes (protocol 1: protocol 2 and above refuse
    to write __newobj__ for an object of another class)."""

    def __init__(self, state):
        self.state = state

    def __reduce__(self):
        return copyreg.__newobj__, (h.DWTA,), self.state


@pytest.mark.parametrize("data", [
    _with(32, "<Q", 5),         # bin_map count 5
    _with(32, "<Q", 2**40),     # bin_map count 2^40
    _with(12, "<I", 2),         # num_hashes 2
    DWTA_BYTES[:-1],            # cut by one byte
    b"",
], ids=["count-5", "count-2^40", "num-hashes-2", "truncated", "empty"])
def test_hostile_dwta_bytes_raise(data, tmp_path):
    path = tmp_path / "hostile"
    path.write_bytes(data)
    with pytest.raises(RuntimeError):
        h.DWTA.load(str(path))
    with pytest.raises(RuntimeError):
        pickle.loads(pickle.dumps(_PickledDWTA(data), protocol=1))


def test_pickle_helper_loads_good_bytes():
    copy = pickle.loads(pickle.dumps(_PickledDWTA(DWTA_BYTES), protocol=1))
    assert isinstance(copy, h.DWTA)
    assert copy.__getstate__() == DWTA_BYTES


def test_srp_refuses_32_hashes_per_table():
    with pytest.raises(ValueError, match=re.escape("For now, we require <31 SRP per hash")):
        h.SignedRandomProjection(100, 32, 8)
    h.SignedRandomProjection(100, 31, 1)


@pytest.mark.parametrize("make", [
    lambda: h.MinHash(0, 4, 10),
    lambda: h.MinHash(2, 0, 10),
    lambda: h.MinHash(2, 4, 0),
    lambda: h.MinHash(65536, 65536, 10),
    lambda: h.SignedRandomProjection(0, 4, 8),
    lambda: h.SignedRandomProjection(100, 4, 8, 0),
])
def test_zero_and_overflowing_sizes_raise_value_error(make):
    with pytest.raises(ValueError):
        make()


def test_structure_larger_than_memory_raises_memory_error_at_once():
    if os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") >= 55834574835:
        pytest.skip("this machine could hold the structure")
    with pytest.raises(MemoryError, match="Signed random projection needs 55834574835 bytes"):
        h.SignedRandomProjection(2**32 - 1, 4, 2, 16)


@pytest.mark.parametrize("make", [
    lambda: h.HashFunction(),
    lambda: h.DWTA(),
    lambda: h.MinHash(-1, 4, 10),
    lambda: h.MinHash(2, 4, 2**32),
    lambda: h.SignedRandomProjection(100, 4, 8, -1),
])
def test_bad_types_raise_type_error(make):
    with pytest.raises(TypeError):
        make()

import re
import struct

import numpy as np
import pytest

from _lumora import search


def beams(result):
    return [[(list(classes), cost) for classes, cost in seq] for seq in result]


def test_beam_search_two_steps():
    p = np.array([[[0.6, 0.4], [0.3, 0.7]]], np.float32)
    tau = np.array([[0.9, 0.1], [0.5, 0.5]], np.float32)
    two = search.beam_search(p, tau, 2)
    assert [c for c, _ in two[0]] == [[0, 0], [1, 1]]
    assert [cost for _, cost in two[0]] == pytest.approx([1.8201590, 1.9661129], rel=1e-6)
    four = search.beam_search(p, tau, 4)
    assert [c for c, _ in four[0]] == [[0, 0], [1, 1], [1, 0], [0, 1]]
    assert [cost for _, cost in four[0]][2:] == pytest.approx([2.8134108, 3.1700857], rel=1e-6)


def test_beam_search_single_step_and_empty_shapes():
    p = np.array([[[0.1, 0.6, 0.3]]], np.float32)
    result = search.beam_search(p, np.full((3, 3), 0.5, np.float32), 2)
    assert [c for c, _ in result[0]] == [[1], [2]]
    assert [cost for _, cost in result[0]] == pytest.approx([0.5108256, 1.2039728], rel=1e-6)
    assert beams(search.beam_search(np.zeros((3, 0, 4)), np.ones((4, 4)), 2)) == [[([], 0.0)]] * 3
    assert search.beam_search(np.zeros((2, 3, 0)), np.zeros((0, 0)), 2) == [[], []]


def test_beam_search_huge_beam_over_a_small_input():
    # Only the four sequences of the input exist; nothing may be reserved for the beam size.
    p, tau = np.full((1, 2, 2), 0.5, np.float32), np.full((2, 2), 0.5, np.float32)
    assert search.beam_search(p, tau, 2**32 - 1) == search.beam_search(p, tau, 4)


@pytest.mark.parametrize(
    "p_shape, tau_shape, beam_size, message",
    [
        ((2, 5), (5, 5), 2, "probabilities should be 3D array."),
        ((1, 2, 3), (3,), 2, "Transition matrix should be 2D array."),
        ((1, 2, 3), (4, 3), 2,
         "transition matrix shape does not match output dimension of probabilities."),
        ((1, 2, 3), (3, 3), 0, "The beam size must be at least 1, was 0."),
    ],
)
def test_beam_search_errors(p_shape, tau_shape, beam_size, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        search.beam_search(np.full(p_shape, 0.5), np.full(tau_shape, 0.5), beam_size)


def test_beam_search_threads_agree(lumora):
    rng = np.random.default_rng(5)
    p = rng.uniform(0.01, 1, (64, 9, 7)).astype(np.float32)
    tau = rng.uniform(0.01, 1, (7, 7)).astype(np.float32)
    lumora.set_global_num_threads(1)
    single = search.beam_search(p, tau, 5)
    lumora.set_global_num_threads(4)
    assert search.beam_search(p, tau, 5) == single


CENTROIDS = [[1, 0], [0, 1], [-1, 0]]


@pytest.fixture
def index():
    d = search.DocRetrieval(CENTROIDS, 4, 16, 2)
    assert d.add_doc("a", "text a", np.array([[1, 0.1], [0.9, 0]], np.float32)) is True
    assert d.add_doc("b", "text b", np.array([[-1, 0.2], [-0.8, -0.1]])) is True
    return d


def test_doc_retrieval_queries(index):
    r = index.query(np.array([[1, 0.1]], np.float32), 1)
    assert r.shape == (1, 2) and list(r[0]) == ["a", "text a"]
    assert index.query(np.array([[-1, 0]], np.float32), 2)[0, 0] == "b"
    assert index.query(np.array([[1, 0]], np.float32), [2], 1)[0, 0] == "b"
    assert index.query(np.array([[1, 0]], np.float32), [1], 1).shape == (0,)
    assert index.get_doc("a") == "text a" and index.get_doc("zz") is None
    assert index.delete_doc("zz") is False


def test_doc_retrieval_refuses_overwrite_and_delete(index):
    q = np.array([[1, 0], [-1, 0.1]], np.float32)
    before = index.query(q, 2)
    message = "Function not yet implemented: Deleting documents is not yet implemented."
    with pytest.raises(RuntimeError, match=re.escape(message)):
        index.add_doc("a", "other", np.array([[1, 0]], np.float32))
    with pytest.raises(RuntimeError, match=re.escape(message)):
        index.delete_doc("a")
    assert index.get_doc("a") == "text a"
    with pytest.raises(IndexError):
        index.add_doc("c", "", np.array([[1, 0]], np.float32), [99])
    assert index.get_doc("c") is None
    assert (index.query(q, 2) == before).all()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: d.query(np.ones((1, 2), np.float32), 0),
         "The passed in top_k must be at least 1, was 0"),
        (lambda d: d.query(np.ones((1, 2), np.float32), 5, 4),
         "The passed in top_k must be <= the passed in num_to_rerank"),
        (lambda d: d.query(np.ones((1, 3), np.float32), 1),
         "Embedding 0 has dimension 3 but should have dimension equal to the original passed "
         "in dense dimension, 2"),
        (lambda d: d.add_doc("x", "", np.ones((1, 3), np.float32)),
         "Embedding 0 has dimension 3 but should have dimension equal to the original passed "
         "in dense dimension, 2"),
        (lambda d: d.query(np.ones((0, 2), np.float32), 1),
         "Must pass in at least one batch to the dataset constructor but found 0."),
        (lambda d: d.add_doc("x", "", np.ones((0, 2), np.float32)),
         "Must pass in at least one batch to the dataset constructor but found 0."),
    ],
)
def test_doc_retrieval_value_errors(index, call, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call(index)


@pytest.mark.parametrize(
    "args, message",
    [
        (([], 4, 16, 2), "Must pass in at least one centroid, found 0."),
        (([[1, 0], [1, 0, 0]], 4, 16, 2),
         "Every centroids must have dimension equal to dense_dim. Instead found centroid 1 with "
         "dimension of 3 and passed in dense_dim of 2"),
        ((CENTROIDS, 0, 16, 2),
         "The passed in dense dimension, number of tables, and hashes per table must all be "
         "greater than 0."),
        ((CENTROIDS, 32, 1, 2), "For now, we require <31 SRP per hash"),
        ((CENTROIDS, 24, 300, 2), "more than 4294967295"),
    ],
)
def test_doc_retrieval_constructor_errors(args, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        search.DocRetrieval(*args)


def test_doc_retrieval_file_form(index, tmp_path):
    p = str(tmp_path / "index.bin")
    index.serialize_to_file(p)
    raw = open(p, "rb").read()
    assert raw[:18] == struct.pack("<4I", 2, 2, 1, 3) + b"\x01\xff"
    assert b"lumora::hashing::FastSRP\x01" + struct.pack("<3I", 16, 16, 4) in raw
    loaded = search.DocRetrieval.deserialize_from_file(p)
    rng = np.random.default_rng(1)
    for _ in range(20):
        q = rng.uniform(-1, 1, (3, 2)).astype(np.float32)
        assert (loaded.query(q, 2) == index.query(q, 2)).all()

    missing = str(tmp_path / "missing")
    with pytest.raises(RuntimeError, match=re.escape(f"Unable to open input file '{missing}'")):
        search.DocRetrieval.deserialize_from_file(missing)
    bad = tmp_path / "bad"
    for cut in range(0, len(raw), 7):
        bad.write_bytes(raw[:cut])
        with pytest.raises(RuntimeError):
            search.DocRetrieval.deserialize_from_file(str(bad))
    # A flipped count of centroid documents.
    flipped = bytearray(raw)
    flipped[8] ^= 0xFF
    bad.write_bytes(bytes(flipped))
    with pytest.raises(RuntimeError):
        search.DocRetrieval.deserialize_from_file(str(bad))


def test_doc_retrieval_docstrings():
    assert search.DocRetrieval.__doc__ == (
        "The DocRetrieval module allows you to build, query, save, and load a semantic document "
        "search index.")
    assert "thecost" in search.DocRetrieval.__init__.__doc__
    assert "averagedocument" in search.DocRetrieval.__init__.__doc__
    assert "thiswas" in search.DocRetrieval.add_doc.__doc__
    assert "centroidto" in search.DocRetrieval.query.__doc__
    assert "succesfully" in search.DocRetrieval.delete_doc.__doc__

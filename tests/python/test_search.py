import re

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

#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace lumora::search {

/// One decoded sequence: the class of every step and its cost, −ln of its probability.
using Beam = std::pair<std::vector<uint32_t>, float>;

/**
 * Beam search over per-step class probabilities with a transition matrix between consecutive
 * classes, decoding every sequence of a batch in parallel.
 *
 * @param probabilities      [B × T × C] C-contiguous, probability of class c at step t
 * @param probabilities_shape  the shape of `probabilities`; must have exactly 3 extents
 * @param transition_matrix  [C × C] C-contiguous, probability of class c following class a
 * @param transition_shape   the shape of `transition_matrix`; must be (C, C)
 * @param beam_size          beams kept per step and results per sequence at most; at least 1
 * @return per sequence up to `beam_size` beams, lowest cost first
 * @throws std::invalid_argument for wrong shapes or a beam size of 0
 */
std::vector<std::vector<Beam>> beamSearch(const float* probabilities,
                                          const std::vector<int64_t>& probabilities_shape,
                                          const float* transition_matrix,
                                          const std::vector<int64_t>& transition_shape,
                                          uint32_t beam_size);

/**
 * Decodes one sequence of `num_steps` steps over `num_classes` classes.
 * @param probabilities      [num_steps × num_classes]
 * @param transition_matrix  [num_classes × num_classes]
 * @return up to `beam_size` beams, lowest cost first
 */
std::vector<Beam> beamSearchSequence(const float* probabilities, uint32_t num_steps,
                                     uint32_t num_classes, const float* transition_matrix,
                                     uint32_t beam_size);

}  // namespace lumora::search

#include "lumora/search/BeamSearch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "lumora/module/Check.h"
#include "lumora/module/parallel.h"

namespace lumora::search {

namespace {

/**
 * A beam of the current step, its class list held as a back-pointer into the previous step's
 * beams so that admitting a candidate copies three words instead of a list.
 */
struct BeamNode {
  float cost;
  uint32_t parent;  ///< position among the previous step's beams
  uint32_t last_class;
};

/// Max-heap on cost alone: ties must come out exactly as a heap of full beams would order them.
struct CostLess {
  bool operator()(const BeamNode& a, const BeamNode& b) const { return a.cost < b.cost; }
};

/**
 * The decoding with the negative logarithms precomputed: costs are the same f32 operations in
 * the same order as taking logarithms in the inner loop, so results are bit-identical.
 */
std::vector<Beam> decode(const float* neg_log_probs, uint32_t num_steps, uint32_t num_classes,
                         const float* neg_log_transitions, uint32_t beam_size) {
  // history[t] holds the beams after step t, highest cost first, as the pool emptied them.
  std::vector<std::vector<BeamNode>> history(num_steps);
  std::vector<BeamNode> pool;
  std::vector<BeamNode> root{{0.0F, 0, 0}};

  for (uint32_t t = 0; t < num_steps; t++) {
    const std::vector<BeamNode>& beams = t == 0 ? root : history[t - 1];
    const float* step = neg_log_probs + size_t{t} * num_classes;
    pool.clear();
    // The pool never holds more than the step's candidates (plus the one pushed before a pop):
    // a huge beam size over a small input must not reserve for the beam size.
    const uint64_t num_candidates = uint64_t{beams.size()} * num_classes;
    pool.reserve(std::min<uint64_t>(beam_size, num_candidates) + 1);
    for (uint32_t c = 0; c < num_classes; c++) {
      const float* to_c = neg_log_transitions + size_t{c} * num_classes;
      for (uint32_t b = 0; b < beams.size(); b++) {
        float cost = beams[b].cost + step[c];
        if (t > 0) {
          cost = cost + to_c[beams[b].last_class];
        }
        if (pool.size() < beam_size || cost < pool.front().cost) {
          pool.push_back({cost, b, c});
          std::push_heap(pool.begin(), pool.end(), CostLess{});
          if (pool.size() > beam_size) {
            std::pop_heap(pool.begin(), pool.end(), CostLess{});
            pool.pop_back();
          }
        }
      }
    }
    std::vector<BeamNode>& next = history[t];
    next.reserve(pool.size());
    while (!pool.empty()) {
      std::pop_heap(pool.begin(), pool.end(), CostLess{});
      next.push_back(pool.back());
      pool.pop_back();
    }
  }

  if (num_steps == 0) {
    return {Beam{{}, 0.0F}};
  }
  const std::vector<BeamNode>& last = history[num_steps - 1];
  std::vector<Beam> result;
  result.reserve(last.size());
  for (size_t i = last.size(); i-- > 0;) {
    std::vector<uint32_t> classes(num_steps);
    uint32_t position = static_cast<uint32_t>(i);
    for (uint32_t t = num_steps; t-- > 0;) {
      const BeamNode& node = history[t][position];
      classes[t] = node.last_class;
      position = node.parent;
    }
    result.emplace_back(std::move(classes), last[i].cost);
  }
  return result;
}

/// −ln of a square matrix, transposed so that row c holds the transitions into class c.
std::vector<float> negativeLogTransitions(const float* values, uint32_t num_classes) {
  std::vector<float> result(size_t{num_classes} * num_classes);
  for (size_t a = 0; a < num_classes; a++) {
    for (size_t c = 0; c < num_classes; c++) {
      result[c * num_classes + a] = -std::log(values[a * num_classes + c]);
    }
  }
  return result;
}

std::vector<float> negativeLogs(const float* values, size_t n) {
  std::vector<float> result(n);
  for (size_t i = 0; i < n; i++) {
    result[i] = -std::log(values[i]);
  }
  return result;
}

}  // namespace

std::vector<Beam> beamSearchSequence(const float* probabilities, uint32_t num_steps,
                                     uint32_t num_classes, const float* transition_matrix,
                                     uint32_t beam_size) {
  LUMORA_CHECK_ARG(beam_size > 0, "The beam size must be at least 1, was 0.");
  std::vector<float> neg_log_probs = negativeLogs(probabilities, size_t{num_steps} * num_classes);
  std::vector<float> neg_log_transitions = negativeLogTransitions(transition_matrix, num_classes);
  return decode(neg_log_probs.data(), num_steps, num_classes, neg_log_transitions.data(),
                beam_size);
}

std::vector<std::vector<Beam>> beamSearch(const float* probabilities,
                                          const std::vector<int64_t>& probabilities_shape,
                                          const float* transition_matrix,
                                          const std::vector<int64_t>& transition_shape,
                                          uint32_t beam_size) {
  LUMORA_CHECK_ARG(probabilities_shape.size() == 3, "probabilities should be 3D array.");
  LUMORA_CHECK_ARG(transition_shape.size() == 2, "Transition matrix should be 2D array.");
  const int64_t num_classes = probabilities_shape[2];
  LUMORA_CHECK_ARG(transition_shape[0] == num_classes && transition_shape[1] == num_classes,
                   "transition matrix shape does not match output dimension of probabilities.");
  LUMORA_CHECK_ARG(beam_size > 0, "The beam size must be at least 1, was 0.");
  for (int64_t extent : probabilities_shape) {
    LUMORA_CHECK_ARG(
        extent >= 0 && extent <= int64_t{UINT32_MAX},
        fmt::format("probabilities has an extent of {}, which does not fit 32 bits.", extent));
  }
  const auto batch_size = static_cast<uint32_t>(probabilities_shape[0]);
  const auto num_steps = static_cast<uint32_t>(probabilities_shape[1]);
  const auto classes = static_cast<uint32_t>(num_classes);
  const size_t sequence_size = size_t{num_steps} * classes;

  // Logarithms of the whole input are taken once per call, not once per beam and class.
  std::vector<float> neg_log_probs = negativeLogs(probabilities, batch_size * sequence_size);
  std::vector<float> neg_log_transitions = negativeLogTransitions(transition_matrix, classes);

  std::vector<std::vector<Beam>> results(batch_size);
  parallelFor(0, batch_size, [&](int64_t b) {
    results[b] = decode(neg_log_probs.data() + b * sequence_size, num_steps, classes,
                        neg_log_transitions.data(), beam_size);
  });
  return results;
}

}  // namespace lumora::search

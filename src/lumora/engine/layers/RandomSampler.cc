/*
 * Implements the random neuron sampler. Construction shuffles the ids 0 … dim − 1 into a fixed
 * permutation. A query copies the sample's labels, then fills the remaining slots with a wrapping
 * window of that permutation whose start comes from the input's first value. Save and load move
 * the permutation, and load refuses anything that is not one.
 */
#include "lumora/engine/layers/RandomSampler.h"

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

#include "lumora/module/Check.h"
#include "lumora/module/Random.h"
#include "lumora/module/archive_utils.h"

namespace lumora::tarn::nn {

RandomSampler::RandomSampler(uint32_t dim) {
  LUMORA_CHECK_ARG(dim > 0, "RandomSampler needs a dimension above 0.");
  rand_neurons_.resize(dim);
  for (uint32_t i = 0; i < dim; i++) {
    rand_neurons_[i] = i;
  }
  std::mt19937 generator(nextRandomSeed());
  std::shuffle(rand_neurons_.begin(), rand_neurons_.end(), generator);
}

void RandomSampler::query(const TarnVector& input, TarnVector& output,
                          const TarnVector* labels) const {
  const uint32_t n = output.len;
  const auto dim = static_cast<uint32_t>(rand_neurons_.size());
  uint32_t written = 0;
  // Labels come first and in order; those beyond the output's `len` slots are dropped, so a window
  // gets whatever slots the labels leave.
  if (labels != nullptr) {
    forEachLabel(*labels, [&](uint32_t id) {
      if (written < n) {
        output.active_neurons[written++] = id;
      }
    });
  }
  uint32_t first_bits = input.len > 0 ? std::bit_cast<uint32_t>(input.activations[0]) : 0;
  // The same first value always picks the same start, and an empty input starts from the mix of 0.
  // Example: dim 10, start 7, five free slots gives positions 7, 8, 9 and then 0, 1.
  uint32_t start = mixNeuronSeed(first_bits) % dim;
  // Two block copies; a window longer than the permutation wraps again.
  while (written < n) {
    uint32_t count = std::min(n - written, dim - start);
    std::memcpy(output.active_neurons + written, rand_neurons_.data() + start,
                count * sizeof(uint32_t));
    written += count;
    start = 0;
  }
}

void RandomSampler::save(cereal::BinaryOutputArchive& archive) const { archive(rand_neurons_); }

void RandomSampler::load(cereal::BinaryInputArchive& archive) {
  std::vector<uint32_t> rand_neurons;
  archive::loadVector(archive, rand_neurons, "RandomSampler", "rand_neurons");
  LUMORA_CHECK_STATE(!rand_neurons.empty(), "Unable to load RandomSampler: rand_neurons is empty.");
  // With `dim` ids, each below `dim` and none seen twice, the list holds every id exactly once.
  std::vector<uint8_t> seen(rand_neurons.size(), 0);
  for (uint32_t id : rand_neurons) {
    LUMORA_CHECK_STATE(id < rand_neurons.size() && seen[id] == 0,
                       "Unable to load RandomSampler: rand_neurons is not a permutation.");
    seen[id] = 1;
  }
  // Assigned only after every check passes, so a failed load leaves the previous permutation in
  // place.
  rand_neurons_ = std::move(rand_neurons);
}

}  // namespace lumora::tarn::nn

CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::nn::RandomSampler,
                               "lumora::tarn::nn::RandomSampler")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::nn::NeuronIndex,
                                     lumora::tarn::nn::RandomSampler)

#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "lumora/engine/layers/NeuronIndex.h"

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

namespace lumora::tarn::nn {

/**
 * Labels first, then a contiguous (wrapping) window of a fixed random permutation of the neurons
 * that starts where the mixed bits of the input's first value point. Nothing to build. Queries
 * only read. Saved as "lumora::tarn::nn::RandomSampler".
 */
class RandomSampler final : public NeuronIndex {
 public:
  /// Draws the permutation from a seed of `nextRandomSeed`; std::invalid_argument for dim 0.
  explicit RandomSampler(uint32_t dim);

  void query(const TarnVector& input, TarnVector& output, const TarnVector* labels) const final;
  void buildIndex(const std::vector<float>& /*weights*/, uint32_t /*dim*/,
                  bool /*use_new_seed*/) final {}
  void autotuneForNewSparsity(uint32_t /*dim*/, uint32_t /*input_dim*/, float /*sparsity*/,
                              bool /*experimental_autotune*/) final {}
  void insertLabelsIfNotFound() final {}
  void summarize(std::ostream& summary) const final { summary << "random"; }

  const std::vector<uint32_t>& randNeurons() const { return rand_neurons_; }
  uint32_t dim() const { return static_cast<uint32_t>(rand_neurons_.size()); }

  void save(cereal::BinaryOutputArchive& archive) const;
  /// std::runtime_error unless the loaded ids are a permutation of 0 … dim − 1.
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  RandomSampler() = default;

  std::vector<uint32_t> rand_neurons_;
};

}  // namespace lumora::tarn::nn

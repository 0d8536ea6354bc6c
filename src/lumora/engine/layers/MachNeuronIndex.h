#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "lumora/engine/layers/NeuronIndex.h"

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

namespace lumora::dataset::mach {
class MachIndex;
}  // namespace lumora::dataset::mach

namespace lumora::tarn::nn {

/**
 * The neuron index of a Mach output layer: the non-empty buckets of the label index, padded
 * with pseudo-random buckets derived from the input's first value when the layer wants more.
 * Reads the live `MachIndex` on every query (no copy), so entities inserted or erased between
 * batches show at once; the index must not change during a batch. Saved as
 * "lumora::tarn::nn::MachNeuronIndex".
 */
class MachNeuronIndex final : public NeuronIndex {
 public:
  /// @throws std::invalid_argument for a null index
  explicit MachNeuronIndex(std::shared_ptr<dataset::mach::MachIndex> mach_index);

  void query(const TarnVector& input, TarnVector& output, const TarnVector* labels) const final;
  void buildIndex(const std::vector<float>& /*weights*/, uint32_t /*dim*/,
                  bool /*use_new_seed*/) final {}
  void autotuneForNewSparsity(uint32_t /*dim*/, uint32_t /*input_dim*/, float /*sparsity*/,
                              bool /*experimental_autotune*/) final {}
  void insertLabelsIfNotFound() final {}
  void summarize(std::ostream& summary) const final { summary << "mach_index"; }

  const std::shared_ptr<dataset::mach::MachIndex>& machIndex() const { return mach_index_; }

  /// Number of buckets of the label index (the output dimension it serves).
  uint32_t numBuckets() const;

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  MachNeuronIndex() = default;

  std::shared_ptr<dataset::mach::MachIndex> mach_index_;
};

}  // namespace lumora::tarn::nn

#include "lumora/engine/layers/MachNeuronIndex.h"

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>

#include <algorithm>
#include <bit>

#include "lumora/dataset/mach/MachIndex.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::tarn::nn {

MachNeuronIndex::MachNeuronIndex(std::shared_ptr<dataset::mach::MachIndex> mach_index)
    : mach_index_(std::move(mach_index)) {
  LUMORA_CHECK_ARG(mach_index_ != nullptr, "MachNeuronIndex needs a MachIndex.");
}

uint32_t MachNeuronIndex::numBuckets() const { return mach_index_->outputRange(); }

void MachNeuronIndex::query(const TarnVector& input, TarnVector& output,
                            const TarnVector* /*labels*/) const {
  const auto& nonempty = mach_index_->nonemptyBuckets();
  const uint32_t num_buckets = mach_index_->outputRange();
  const uint32_t n = std::min(output.len, num_buckets);
  uint32_t written = 0;
  for (uint32_t bucket : nonempty) {
    if (written >= n) {
      break;
    }
    output.active_neurons[written++] = bucket;
  }
  if (written < n) {
    // Padding: the mixed sequence from the input's first value, as long as it keeps finding
    // new buckets; a sequence that has not finished after num_buckets steps may be cycling, so
    // it continues by a linear probe over the unused buckets, which always ends.
    CandidateSet& padded = threadLocalCandidates();
    padded.reset(num_buckets);
    auto is_used = [&](uint32_t bucket) {
      return padded.contains(bucket) || nonempty.count(bucket) != 0;
    };
    uint32_t bucket = input.len > 0 ? std::bit_cast<uint32_t>(input.activations[0]) : 0;
    for (uint32_t step = 0; step < num_buckets && written < n; step++) {
      bucket = mixNeuronSeed(bucket) % num_buckets;
      if (!is_used(bucket)) {
        padded.insert(bucket);
        output.active_neurons[written++] = bucket;
      }
    }
    while (written < n) {
      bucket = bucket + 1 == num_buckets ? 0 : bucket + 1;
      if (!is_used(bucket)) {
        padded.insert(bucket);
        output.active_neurons[written++] = bucket;
      }
    }
  }
  // Slots beyond the number of buckets (a layer wider than the index) repeat bucket 0.
  for (uint32_t slot = written; slot < output.len; slot++) {
    output.active_neurons[slot] = 0;
  }
}

void MachNeuronIndex::save(cereal::BinaryOutputArchive& archive) const { archive(mach_index_); }

void MachNeuronIndex::load(cereal::BinaryInputArchive& archive) {
  // Shared with the featurizer's blocks: a reference must name an index.
  std::shared_ptr<dataset::mach::MachIndex> mach_index =
      archive::loadSharedOrNull<dataset::mach::MachIndex>(archive, "MachNeuronIndex", "index");
  LUMORA_CHECK_STATE(mach_index != nullptr, "Unable to load MachNeuronIndex: the index is missing.");
  mach_index_ = std::move(mach_index);
}

}  // namespace lumora::tarn::nn

CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::nn::MachNeuronIndex,
                               "lumora::tarn::nn::MachNeuronIndex")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::nn::NeuronIndex,
                                     lumora::tarn::nn::MachNeuronIndex)

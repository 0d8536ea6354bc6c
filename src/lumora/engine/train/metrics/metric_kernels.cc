#include "lumora/engine/train/metrics/metric_kernels.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "lumora/dataset/mach/MachIndex.h"

namespace lumora::tarn::train::metrics::detail {

const TarnVector& rowOf(const nn::ComputationPtr& computation, uint32_t index_in_batch) {
  const nn::TensorPtr& tensor = computation->tensor();
  if (!tensor) {
    throw std::runtime_error("Cannot record a metric before the model has run on a batch.");
  }
  // The batch size comes from the caller, not from these tensors; a mismatch must not read
  // past the rows.
  if (index_in_batch >= tensor->batchSize()) {
    throw std::out_of_range(fmt::format("Cannot record sample {} of a batch of {} samples.",
                                        index_in_batch, tensor->batchSize()));
  }
  return tensor->getVector(index_in_batch);
}

MachHits machHits(const dataset::mach::MachIndex& index, const TarnVector& output,
                  const TarnVector& labels, uint32_t k, uint64_t num_buckets_to_eval) {
  // No index has more than 2^32 buckets, so a larger count means every bucket either way.
  const auto num_buckets = static_cast<uint32_t>(
      std::min<uint64_t>(num_buckets_to_eval, std::numeric_limits<uint32_t>::max()));
  const auto entities = index.decode(output, k, num_buckets);
  MachHits hits;
  hits.decoded = entities.size();
  for (const auto& entity_score : entities) {
    hits.correct += tarn::detail::activationOf(labels, entity_score.first) > 0 ? 1 : 0;
  }
  return hits;
}

}  // namespace lumora::tarn::train::metrics::detail

#include "lumora/engine/train/metrics/metric_kernels.h"

#include <fmt/format.h>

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

}  // namespace lumora::tarn::train::metrics::detail

/*
 * Builds tensor lists from batches, single vectors or whole datasets, with one dim given per
 * source. convertBatch and convertVectors make a single list in which tensor i comes from source i
 * with dim i. convertDatasets transposes this: for each batch index it makes a list holding that
 * batch of every dataset. It checks counts, nulls and equal batch counts before converting
 * anything, then converts the batch indices in parallel, each task writing only its own slot of
 * the preallocated result.
 */
#include "lumora/engine/nn/tensor_conversion.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "lumora/module/Check.h"
#include "lumora/module/parallel.h"

namespace lumora::tarn::nn {

TensorList convertBatch(std::vector<TarnBatch>&& batches, const std::vector<uint32_t>& dims) {
  LUMORA_CHECK_ARG(batches.size() == dims.size(),
                   "Expected number of dimensions to match the number of batches.");
  TensorList tensors;
  tensors.reserve(batches.size());
  for (size_t i = 0; i < batches.size(); i++) {
    // Each batch is moved out, so the caller's batches are left empty.
    tensors.push_back(Tensor::convert(std::move(batches[i]), dims[i]));
  }
  return tensors;
}

TensorList convertVectors(const std::vector<TarnVector>& vectors,
                          const std::vector<uint32_t>& dims) {
  LUMORA_CHECK_ARG(vectors.size() == dims.size(),
                   "Expected number of dimensions to match the number of vectors.");
  TensorList tensors;
  tensors.reserve(vectors.size());
  for (size_t i = 0; i < vectors.size(); i++) {
    tensors.push_back(Tensor::convertVector(vectors[i], dims[i]));
  }
  return tensors;
}

std::vector<TensorList> convertDatasets(
    const std::vector<lumora::dataset::InMemoryDatasetPtr>& datasets,
    const std::vector<uint32_t>& dims, bool copy) {
  // Returning here comes before the dims check, so no datasets with three dims still gives an
  // empty result.
  if (datasets.empty()) {
    return {};
  }
  LUMORA_CHECK_ARG(dims.size() == datasets.size(),
                   fmt::format("Expected number of dimensions to match the number of datasets, "
                               "but found {} dims and {} datasets.",
                               dims.size(), datasets.size()));
  for (const auto& dataset : datasets) {
    LUMORA_CHECK_ARG(dataset != nullptr, "Cannot convert a null dataset.");
  }
  // The first dataset's batch count is the one every other dataset must match.
  const uint64_t num_batches = datasets.front()->numBatches();
  for (const auto& dataset : datasets) {
    LUMORA_CHECK_ARG(dataset->numBatches() == num_batches,
                     "Expected all datasets to have the same number of batches for conversion.");
  }

  // Preallocated so that parallel tasks write distinct elements and need no locking.
  std::vector<TensorList> lists(num_batches);
  parallelFor(0, static_cast<int64_t>(num_batches), [&](int64_t batch_index) {
    TensorList& list = lists[batch_index];
    list.reserve(datasets.size());
    // A failing dataset does not stop the later ones of the same batch; the batch's last error
    // goes to the loop's shared capture, where the last one stored wins.
    std::exception_ptr error;
    for (size_t j = 0; j < datasets.size(); j++) {
      // A reference into the dataset, so convert takes the vectors out of the dataset itself.
      TarnBatch& batch = (*datasets[j])[batch_index];
      try {
        // A failed conversion adds nothing, so that batch's list ends up shorter than the number
        // of datasets.
        list.push_back(copy ? Tensor::copy(batch, dims[j])
                            : Tensor::convert(std::move(batch), dims[j]));
      } catch (...) {
        error = std::current_exception();
      }
    }
    // Rethrown only after every dataset of this batch index has been tried.
    if (error) {
      std::rethrow_exception(error);
    }
  });
  return lists;
}

}  // namespace lumora::tarn::nn

/*
 * Splits a flat list of datasets into model inputs and labels and converts each part to tensor
 * batches.
 */
#include "lumora/engine/train/LabeledDataset.h"

#include <cstddef>

#include "lumora/engine/nn/tensor_conversion.h"

namespace lumora::tarn::train {

LabeledDataset toLabeledDataset(const std::vector<dataset::InMemoryDatasetPtr>& datasets,
                                const std::vector<uint32_t>& input_dims,
                                const std::vector<uint32_t>& label_dims, bool copy) {
  // The first input_dims.size() datasets are inputs and the rest are labels: five datasets with
  // two input dims give two inputs and three labels, so the list must hold at least that many.
  const auto split = datasets.begin() + static_cast<std::ptrdiff_t>(input_dims.size());
  const std::vector<dataset::InMemoryDatasetPtr> input_datasets(datasets.begin(), split);
  const std::vector<dataset::InMemoryDatasetPtr> label_datasets(split, datasets.end());
  LabeledDataset data;
  data.inputs = nn::convertDatasets(input_datasets, input_dims, copy);
  data.labels = nn::convertDatasets(label_datasets, label_dims, copy);
  return data;
}

}  // namespace lumora::tarn::train

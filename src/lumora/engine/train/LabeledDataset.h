#pragma once

#include <cstdint>
#include <vector>

#include "lumora/dataset/loading/InMemoryDataset.h"
#include "lumora/engine/nn/Tensor.h"

namespace lumora::tarn::train {

/**
 * Training or validation data in the form a model consumes: batch i is (inputs[i], labels[i]),
 * each a `TensorList` with one tensor per model input or label computation. The two lists must
 * be equally long (`Trainer::verifyNumBatchesMatch`); tensors are shared, not copied.
 */
struct LabeledDataset {
  std::vector<nn::TensorList> inputs;  ///< input batches, in training order
  std::vector<nn::TensorList> labels;  ///< label batches, one per input batch
};

/**
 * Converts one dataset per model input followed by one per label (their count already checked
 * by the caller against the dims) with `nn::convertDatasets`; `copy` as there.
 */
LabeledDataset toLabeledDataset(const std::vector<dataset::InMemoryDatasetPtr>& datasets,
                                const std::vector<uint32_t>& input_dims,
                                const std::vector<uint32_t>& label_dims, bool copy);

}  // namespace lumora::tarn::train

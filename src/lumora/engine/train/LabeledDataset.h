#pragma once

#include <vector>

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

}  // namespace lumora::tarn::train

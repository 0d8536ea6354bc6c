#pragma once

#include <cstdint>
#include <vector>

#include "lumora/dataset/loading/InMemoryDataset.h"
#include "lumora/engine/nn/Tensor.h"
#include "lumora/module/TarnBatch.h"
#include "lumora/module/TarnVector.h"

/**
 * Conversion of featurized data (vectors, batches, datasets; one per model input or label) into
 * the tensor lists a model consumes (one tensor per input or label computation).
 */
namespace lumora::tarn::nn {

/**
 * Tensor i = `Tensor::convert`(batch i, dim i): the vectors are moved, leaving each batch empty.
 * @throws std::invalid_argument "Expected number of dimensions to match the number of batches."
 *         and the conversion errors of `Tensor::checkBatchConvertible`
 */
TensorList convertBatch(std::vector<TarnBatch>&& batches, const std::vector<uint32_t>& dims);

/**
 * Tensor i = a one-row tensor holding a copy of vector i (`Tensor::convertVector`).
 * @throws std::invalid_argument "Expected number of dimensions to match the number of vectors."
 *         and the conversion errors of `Tensor::checkBatchConvertible`
 */
TensorList convertVectors(const std::vector<TarnVector>& vectors,
                          const std::vector<uint32_t>& dims);

/**
 * One tensor list per batch index e, holding batch e of each dataset in dataset order, made by
 * `Tensor::copy` (datasets stay usable) or, when `copy` is false, by `Tensor::convert` (the
 * vectors are moved and the datasets' batches left empty). Batches are converted in parallel
 * (static schedule); a failing conversion does not stop the others, and the last error stored
 * is rethrown after the loop, by which time batches converted without error are already taken
 * over when `copy` is false. No datasets give an empty list.
 * @throws std::invalid_argument before converting anything: "Expected number of dimensions to
 *         match the number of datasets, but found <n> dims and <m> datasets.", "Expected all
 *         datasets to have the same number of batches for conversion."; after the loop: the
 *         conversion errors of `Tensor::checkBatchConvertible`
 */
std::vector<TensorList> convertDatasets(
    const std::vector<lumora::dataset::InMemoryDatasetPtr>& datasets,
    const std::vector<uint32_t>& dims, bool copy);

}  // namespace lumora::tarn::nn

#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lumora/engine/nn/tensor_arrays.h"
#include "lumora/engine/train/History.h"

namespace lumora::automl::axm {

/**
 * What a backend operation hands back to Python, in native form; the binding converts it:
 * - `std::monostate`: None;
 * - `tarn::train::History`: a dictionary from metric name to list of values;
 * - `uint32_t`: the class of a one-sample prediction, an integer;
 * - `std::vector<uint32_t>`: one class per row of a batch prediction, a uint32 array;
 * - `tarn::nn::TensorArrays`: activations (with their neuron ids when it has them) as arrays,
 *   a (ids, activations) tuple when ids are present;
 * - `EntityScores`: a list of (entity id, score) tuples, and `std::vector<EntityScores>` a list
 *   of such lists;
 * - `std::vector<std::vector<uint32_t>>`: a list of lists of integers (bucket ids per row);
 * - `float`: a predicted number, a float;
 * - `std::string`: a predicted sequence, a str;
 * - `std::vector<std::string>`: one predicted sequence per row, a list of str;
 * - `RankedPhrases`: a (phrases, scores) tuple of lists of lists.
 */
using EntityScores = std::vector<std::pair<uint32_t, double>>;

struct RankedPhrases {
  std::vector<std::vector<std::string>> phrases;  ///< per query, best first
  std::vector<std::vector<float>> scores;         ///< per query, the score of each phrase
};

using BackendOutput =
    std::variant<std::monostate, tarn::train::History, uint32_t, std::vector<uint32_t>,
                 tarn::nn::TensorArrays, EntityScores, std::vector<EntityScores>,
                 std::vector<std::vector<uint32_t>>, float, std::string,
                 std::vector<std::string>, RankedPhrases>;

}  // namespace lumora::automl::axm

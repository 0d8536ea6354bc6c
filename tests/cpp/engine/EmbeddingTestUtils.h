#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/EngineTestUtils.h"
#include "engine/ModelTestUtils.h"
#include "lumora/engine/layers/EmbeddingLayer.h"
#include "lumora/engine/nn/loss/CategoricalCrossEntropy.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/ops/FullyConnected.h"
#include "lumora/engine/nn/ops/Input.h"
#include "lumora/module/TarnVector.h"
#include "lumora/module/archive_utils.h"

/** Helpers shared by the tests of the embedding layer and of the embedding ops. */
namespace lumora::tarn::nn::test {

/// A sparse token row with value 1 for every id.
inline TarnVector tokenRow(const std::vector<uint32_t>& ids) {
  return TarnVector::makeSparseVector(ids, std::vector<float>(ids.size(), 1.0F));
}

/// A dense output row of `dim` values with gradients, every value and gradient `fill`.
inline TarnVector outputRow(uint32_t dim, float fill = 0.0F) {
  TarnVector row(dim, /* is_dense= */ true, /* has_gradients= */ true);
  std::fill_n(row.activations, dim, fill);
  std::fill_n(row.gradients, dim, fill);
  return row;
}

inline std::vector<float> gradientsOf(const TarnVector& vector) {
  return {vector.gradients, vector.gradients + vector.len};
}

/// The bytes of `layer` saved alone in one archive.
inline std::string layerBytes(const EmbeddingLayer& layer) {
  std::ostringstream out;
  {
    cereal::BinaryOutputArchive archive(out);
    layer.save(archive);
  }
  return out.str();
}

/// Loads `bytes` into `layer` through the checked reader.
inline void loadLayerInto(EmbeddingLayer& layer, const std::string& bytes) {
  std::istringstream in(bytes);
  archive::InputScope scope(in);
  cereal::BinaryInputArchive archive(in);
  layer.load(archive);
}

inline std::unique_ptr<EmbeddingLayer> loadLayer(const std::string& bytes) {
  auto layer = std::make_unique<EmbeddingLayer>();
  loadLayerInto(*layer, bytes);
  return layer;
}

template <class T>
T readRaw(const std::string& bytes, size_t position) {
  T value;
  std::memcpy(&value, bytes.data() + position, sizeof(T));
  return value;
}

template <class T>
void writeRaw(std::string& bytes, size_t position, T value) {
  std::memcpy(bytes.data() + position, &value, sizeof(T));
}

/// |a − b| within `relative` of the larger magnitude, element by element.
inline void expectRelativelyEqual(const std::vector<float>& a, const std::vector<float>& b,
                                  float relative) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); i++) {
    const float scale = std::max(std::abs(a[i]), std::abs(b[i]));
    ASSERT_LE(std::abs(a[i] - b[i]), relative * scale) << "at " << i;
  }
}

/** Input(input_dim) → token op → FullyConnected(output_dim, softmax) → cross entropy. */
struct TokenNet {
  ComputationPtr input;
  ComputationPtr embedding;
  ComputationPtr output;
  ComputationPtr label;
  model::ModelPtr model;
};

/// `apply` is called with the input computation and returns the token op's computation.
template <class Apply>
TokenNet makeTokenNet(uint32_t input_dim, uint32_t output_dim, Apply&& apply) {
  TokenNet net;
  net.input = ops::Input::make(input_dim);
  net.embedding = apply(net.input);
  net.output = ops::FullyConnected::make(output_dim, net.embedding->dim(), 1.0F, "softmax")
                   ->apply(net.embedding);
  net.label = ops::Input::make(output_dim);
  auto loss = loss::CategoricalCrossEntropy::make(net.output, net.label);
  net.model = model::Model::make({net.input}, {net.output}, {loss});
  return net;
}

/// `count` sparse rows of 1 to 6 tokens below `input_dim`, and one label below `output_dim` each.
inline std::pair<TensorPtr, TensorPtr> randomBatch(uint32_t count, uint32_t input_dim,
                                                   uint32_t output_dim, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<std::vector<uint32_t>> tokens(count);
  std::vector<std::vector<uint32_t>> labels(count);
  for (uint32_t r = 0; r < count; r++) {
    const uint32_t length = 1 + generator() % 6;
    for (uint32_t t = 0; t < length; t++) {
      // Half of the tokens come from a handful of hot ids, as in text.
      tokens[r].push_back(generator() % 2 == 0 ? generator() % 4 : generator() % input_dim);
    }
    labels[r].push_back(generator() % output_dim);
  }
  return {sparseTensor(tokens, input_dim), sparseTensor(labels, output_dim)};
}

}  // namespace lumora::tarn::nn::test

/*
 * Builds tensors and a small trainable model for engine tests. sparseTensor and denseTensor turn
 * each row into one vector of a batch, then convert that batch into a tensor of the given dim.
 * makeSmallNet chains an input through two fully connected ops into a cross-entropy loss. SmallNet
 * keeps every op and computation, so tests can reach them after the model is built.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lumora/engine/nn/Tensor.h"
#include "lumora/engine/nn/loss/CategoricalCrossEntropy.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/ops/FullyConnected.h"
#include "lumora/engine/nn/ops/Input.h"
#include "lumora/module/TarnBatch.h"
#include "lumora/module/TarnVector.h"

namespace lumora::tarn::nn::test {

/** A one-row-per-vector tensor of sparse rows. */
inline TensorPtr sparseTensor(const std::vector<std::vector<uint32_t>>& rows, uint32_t dim) {
  std::vector<TarnVector> vectors;
  for (const auto& ids : rows) {
    // Every listed id gets activation 1.0, so the row {0, 3} becomes ids {0, 3} with values {1,
    // 1}.
    vectors.push_back(TarnVector::makeSparseVector(ids, std::vector<float>(ids.size(), 1.0F)));
  }
  return Tensor::convert(TarnBatch(std::move(vectors)), dim);
}

inline TensorPtr denseTensor(const std::vector<std::vector<float>>& rows, uint32_t dim) {
  std::vector<TarnVector> vectors;
  for (const auto& values : rows) {
    vectors.push_back(TarnVector::makeDenseVector(values));
  }
  return Tensor::convert(TarnBatch(std::move(vectors)), dim);
}

/** Input(input_dim) → FC(hidden, ReLU) → FC(output_dim, Softmax, sparsity) → CE. */
struct SmallNet {
  ComputationPtr input;
  // The ops are kept beside their computations so tests can reach each op itself, not only its
  // output.
  std::shared_ptr<ops::FullyConnected> hidden_op;
  std::shared_ptr<ops::FullyConnected> output_op;
  ComputationPtr hidden;
  ComputationPtr output;
  ComputationPtr label;
  model::ModelPtr model;
};

inline SmallNet makeSmallNet(uint32_t input_dim, uint32_t hidden_dim, uint32_t output_dim,
                             float output_sparsity = 1.0F) {
  SmallNet net;
  net.input = ops::Input::make(input_dim);
  net.hidden_op = ops::FullyConnected::make(hidden_dim, input_dim, 1.0F, "relu");
  net.hidden = net.hidden_op->apply(net.input);
  // Only the output layer takes output_sparsity. The hidden layer is always built with 1.0.
  net.output_op = ops::FullyConnected::make(output_dim, hidden_dim, output_sparsity, "softmax");
  net.output = net.output_op->apply(net.hidden);
  // The label has output_dim to match the softmax output it is scored against. Only net.input is a
  // model input; the label reaches the model through the loss.
  net.label = ops::Input::make(output_dim);
  auto loss = loss::CategoricalCrossEntropy::make(net.output, net.label);
  net.model = model::Model::make({net.input}, {net.output}, {loss});
  return net;
}

}  // namespace lumora::tarn::nn::test

#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "engine/EngineTestUtils.h"
#include "engine/ModelTestUtils.h"
#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/nn/Op.h"
#include "lumora/engine/nn/loss/CategoricalCrossEntropy.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/ops/Concatenate.h"
#include "lumora/engine/nn/ops/FullyConnected.h"
#include "lumora/engine/nn/ops/Input.h"
#include "lumora/engine/nn/ops/LayerNorm.h"
#include "lumora/engine/nn/ops/Tanh.h"

/**
 * LayerNorm and Tanh ops only come out of saved models, so tests make them from saved records
 * written here byte by byte, exactly as a model file holds them.
 */
namespace lumora::tarn::nn::test {

// The first occurrence of a registered type or shared object in an archive: id 1 with bit 31.
constexpr uint32_t kFirstRecordId = 0x80000001U;

inline void appendString(std::string& bytes, const std::string& text) {
  appendRaw<uint64_t>(bytes, text.size());
  bytes += text;
}

template <class T>
void appendArray(std::string& bytes, const std::vector<T>& values) {
  appendRaw<uint64_t>(bytes, values.size());
  bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

/** Every field of a saved LayerNorm body. */
struct LayerNormFields {
  std::string name = "layer_norm_saved";
  std::vector<float> gamma;
  std::vector<float> beta;
  std::vector<float> gamma_momentum, gamma_gradients, gamma_velocity;
  std::vector<float> beta_momentum, beta_gradients, beta_velocity;

  /// Deterministic gamma (around 1) and beta of `dim`, with zeroed optimizer state.
  static LayerNormFields make(uint32_t dim, uint32_t seed = 7) {
    LayerNormFields fields;
    fields.gamma = lumora::test::randomFloats(dim, seed, 0.5F, 1.5F);
    fields.beta = lumora::test::randomFloats(dim, seed + 1, -0.5F, 0.5F);
    for (auto* array : {&fields.gamma_momentum, &fields.gamma_gradients, &fields.gamma_velocity,
                        &fields.beta_momentum, &fields.beta_gradients, &fields.beta_velocity}) {
      array->assign(dim, 0.0F);
    }
    return fields;
  }
};

inline std::string layerNormBody(const LayerNormFields& fields) {
  std::string bytes;
  appendString(bytes, fields.name);
  for (const auto* array : {&fields.gamma, &fields.beta, &fields.gamma_momentum,
                            &fields.gamma_gradients, &fields.gamma_velocity, &fields.beta_momentum,
                            &fields.beta_gradients, &fields.beta_velocity}) {
    appendArray(bytes, *array);
  }
  return bytes;
}

inline std::string tanhBody(const std::string& name, uint32_t dim) {
  std::string bytes;
  appendString(bytes, name);
  appendRaw<uint32_t>(bytes, dim);
  return bytes;
}

inline std::string concatenateBody(const std::string& name, const std::vector<uint32_t>& dims,
                                   const std::vector<uint32_t>& offsets) {
  std::string bytes;
  appendString(bytes, name);
  appendArray(bytes, dims);
  appendArray(bytes, offsets);
  return bytes;
}

/// One polymorphic op record (type name, object id, body), first of its type and object.
inline std::string opRecord(const std::string& type_name, const std::string& body) {
  std::string bytes;
  appendRaw<uint32_t>(bytes, kFirstRecordId);
  appendString(bytes, type_name);
  appendRaw<uint32_t>(bytes, kFirstRecordId);
  return bytes + body;
}

inline std::string layerNormRecord(const LayerNormFields& fields) {
  return opRecord("lumora::tarn::nn::ops::LayerNorm", layerNormBody(fields));
}

inline std::string tanhRecord(const std::string& name, uint32_t dim) {
  return opRecord("lumora::tarn::nn::ops::Tanh", tanhBody(name, dim));
}

inline std::string concatenateRecord(const std::string& name, const std::vector<uint32_t>& dims,
                                     const std::vector<uint32_t>& offsets) {
  return opRecord("lumora::tarn::nn::ops::Concatenate", concatenateBody(name, dims, offsets));
}

/// Loads an op record through the model's checked reader; null (and a failure) on another type.
template <class OpType>
std::shared_ptr<OpType> loadOp(const std::string& record) {
  auto op = std::dynamic_pointer_cast<OpType>(loadRecord<Op>(record));
  if (op == nullptr) {
    ADD_FAILURE() << "the record does not hold the expected op type";
  }
  return op;
}

inline std::shared_ptr<ops::LayerNorm> makeLayerNorm(const LayerNormFields& fields) {
  return loadOp<ops::LayerNorm>(layerNormRecord(fields));
}

inline std::shared_ptr<ops::Tanh> makeTanh(uint32_t dim, const std::string& name = "tanh_saved") {
  return loadOp<ops::Tanh>(tanhRecord(name, dim));
}

/// The saved bytes of `op` as one polymorphic record.
inline std::string savedRecord(const OpPtr& op) { return savedBytes(op); }

/// `bytes` with the u64 at `position` replaced by `value`.
inline std::string withU64At(std::string bytes, size_t position, uint64_t value) {
  if (position + sizeof(value) > bytes.size()) {
    ADD_FAILURE() << "position " << position << " is past the bytes";
    return bytes;
  }
  std::memcpy(bytes.data() + position, &value, sizeof(value));
  return bytes;
}

/// Expects `fn` to throw std::runtime_error with `text` somewhere in its message.
inline void expectRuntimeErrorContaining(const std::function<void()>& fn, const std::string& text) {
  try {
    fn();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    return;
  }
  ADD_FAILURE() << "did not throw; expected a message containing: " << text;
}

/// A computation whose tensor is `tensor`, made by an op of that dim and `nonzeros`.
inline ComputationPtr computationWith(const TensorPtr& tensor,
                                      std::optional<uint32_t> nonzeros = std::nullopt) {
  auto computation = Computation::make(StubOp::make(tensor->dim(), nonzeros), {});
  computation->setTensor(tensor);
  return computation;
}

/// Row 0 of `tensor` with the given ids (sparse tensors) and activations.
inline void fillRow(const TensorPtr& tensor, const std::vector<uint32_t>& ids,
                    const std::vector<float>& values) {
  TarnVector& row = tensor->getVector(0);
  for (size_t k = 0; k < values.size(); k++) {
    if (!ids.empty()) {
      row.active_neurons[k] = ids[k];
    }
    row.activations[k] = values[k];
  }
}

inline std::vector<float> gradientsOf(const TarnVector& vector) {
  return {vector.gradients, vector.gradients + vector.len};
}

/**
 * Input(6) → FC(3, ReLU) and Input(6) → FC(20, ReLU, 25% sparse), both → Concatenate (23) →
 * LayerNorm (23) → Tanh (23) → FC(4, Softmax) → CategoricalCrossEntropy.
 */
struct FixtureNet {
  ComputationPtr input_a;
  ComputationPtr input_b;
  std::shared_ptr<ops::Concatenate> concat_op;
  std::shared_ptr<ops::LayerNorm> norm_op;
  std::shared_ptr<ops::Tanh> tanh_op;
  ComputationPtr concat;
  ComputationPtr norm;
  ComputationPtr tanh;
  ComputationPtr output;
  model::ModelPtr model;
};

inline FixtureNet makeFixtureNet() {
  FixtureNet net;
  net.input_a = ops::Input::make(6);
  net.input_b = ops::Input::make(6);
  auto hidden_a = ops::FullyConnected::make(3, 6, 1.0F, "relu")->apply(net.input_a);
  auto hidden_b = ops::FullyConnected::make(20, 6, 0.25F, "relu")->apply(net.input_b);
  net.concat_op = ops::Concatenate::make();
  net.concat = net.concat_op->apply({hidden_a, hidden_b});
  net.norm_op = makeLayerNorm(LayerNormFields::make(23));
  net.norm = Computation::make(net.norm_op, {net.concat});
  net.tanh_op = makeTanh(23);
  net.tanh = Computation::make(net.tanh_op, {net.norm});
  net.output = ops::FullyConnected::make(4, 23, 1.0F, "softmax")->apply(net.tanh);
  auto loss = loss::CategoricalCrossEntropy::make(net.output, ops::Input::make(4));
  net.model = model::Model::make({net.input_a, net.input_b}, {net.output}, {loss});
  return net;
}

/// One training step of the fixture net on a small fixed batch.
inline void trainFixtureNet(FixtureNet& net) {
  auto a = denseTensor({{1, 0, 2, 0, 1, 1}, {0, 1, 0, 3, 0, 1}}, 6);
  auto b = sparseTensor({{0, 4}, {1, 2, 5}}, 6);
  net.model->trainOnBatch({a, b}, {sparseTensor({{1}, {3}}, 4)});
  net.model->updateParameters(0.01F);
}

}  // namespace lumora::tarn::nn::test

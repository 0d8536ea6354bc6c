/*
 * Resolves a node's weight, bias or gradient array on demand and moves floats between it and
 * caller buffers or compressed vectors. The factories fix the shape and element count once and
 * check the node's state. data() looks the pointer up again on every copy, set, compress or
 * decompress, so each operation acts on whatever array the node holds at that moment.
 */
#include "lumora/graph/python/ParameterReference.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "lumora/graph/nodes/EmbeddingNode.h"
#include "lumora/graph/nodes/FullyConnectedNode.h"
#include "lumora/module/file_utils.h"

namespace lumora::tarn::python {

ParameterReference::ParameterReference(std::shared_ptr<Node> node, Array array,
                                       std::vector<uint32_t> shape)
    : node_(std::move(node)), array_(array), shape_(std::move(shape)), size_(1) {
  // The size is the product of the extents; for example, weights of shape [10, 20] give 200
  // floats.
  for (uint32_t extent : shape_) {
    size_ *= extent;
  }
}

ParameterReference ParameterReference::ofFullyConnected(std::shared_ptr<FullyConnectedNode> node,
                                                        Array array) {
  // The weight matrices take their second extent from the first predecessor's output dim; the bias
  // arrays stay one-dimensional.
  std::vector<uint32_t> shape{node->outputDim()};
  if (array == Array::FullyConnectedWeights || array == Array::FullyConnectedWeightGradients) {
    shape.push_back(node->getPredecessors().front()->outputDim());
  }
  ParameterReference reference(node, array, std::move(shape));
  reference.data();  // the node's compiled-state check
  return reference;
}

ParameterReference ParameterReference::ofEmbedding(std::shared_ptr<EmbeddingNode> node,
                                                   Array array) {
  // Checks the state first, with the text of the array asked for.
  array == Array::EmbeddingWeights ? node->getWeightsPtr() : node->getWeightGradientsPtr();
  std::vector<uint32_t> shape{static_cast<uint32_t>(node->embeddingBlockSize())};
  return ParameterReference(node, array, std::move(shape));
}

float* ParameterReference::data() const {
  // The factories pair FullyConnected arrays only with a FullyConnectedNode and Embedding arrays
  // only with an EmbeddingNode, and the constructor is private, so each static_cast matches the
  // node's class.
  switch (array_) {
    case Array::FullyConnectedWeights:
      return static_cast<FullyConnectedNode&>(*node_).getWeightsPtr();
    case Array::FullyConnectedBiases:
      return static_cast<FullyConnectedNode&>(*node_).getBiasesPtr();
    case Array::FullyConnectedWeightGradients:
      return static_cast<FullyConnectedNode&>(*node_).getWeightGradientsPtr();
    case Array::FullyConnectedBiasGradients:
      return static_cast<FullyConnectedNode&>(*node_).getBiasGradientsPtr();
    case Array::EmbeddingWeights:
      return static_cast<EmbeddingNode&>(*node_).getWeightsPtr();
    case Array::EmbeddingWeightGradients:
      return static_cast<EmbeddingNode&>(*node_).getWeightGradientsPtr();
  }
  return nullptr;
}

void ParameterReference::copyTo(float* destination) const {
  std::memcpy(destination, data(), size_ * sizeof(float));
}

void ParameterReference::set(const float* values, std::span<const int64_t> values_shape) {
  // The shape check runs first, so a mismatched array leaves the parameters untouched.
  checkNumpyArrayShape(shape_, values_shape);
  std::memcpy(data(), values, size_ * sizeof(float));
}

std::unique_ptr<CompressedFloatVector> ParameterReference::compress(
    const std::string& compression_scheme, float compression_density, uint32_t seed_for_hashing,
    uint32_t sample_population_size) const {
  return compressVector(data(), size_, compression_scheme, compression_density, seed_for_hashing,
                        sample_population_size);
}

void ParameterReference::setCompressed(std::span<const char> bytes) {
  std::unique_ptr<CompressedFloatVector> vector = deserializeCompressedVector(bytes);
  // Deserialization and the length check both come before decompressInto, so a malformed or
  // wrongly sized buffer throws before any parameter is overwritten.
  if (vector->uncompressedSize() != size_) {
    throw std::length_error(
        "The sizes of the decompressed vector and parameter reference are different. Either the "
        "compressed vector has been corrupted or you are trying to set the wrong parameter "
        "reference.");
  }
  vector->decompressInto(data());
}

}  // namespace lumora::tarn::python

#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lumora/graph/compressed_vectors.h"

namespace lumora::tarn {
class EmbeddingNode;
class FullyConnectedNode;
class Node;
}  // namespace lumora::tarn

namespace lumora::tarn::python {

/**
 * A view of one parameter or gradient array of a node (Python `tarn.nn.ParameterReference`).
 * It holds the node and looks the array up again on every call, so it stays valid when the node
 * installs another layer (`loadParameters`) and never dangles. Gradient views create missing
 * optimizer state (zeros). Not synchronised: the Python thread owns it.
 */
class ParameterReference {
 public:
  enum class Array {
    FullyConnectedWeights,
    FullyConnectedBiases,
    FullyConnectedWeightGradients,
    FullyConnectedBiasGradients,
    EmbeddingWeights,
    EmbeddingWeightGradients,
  };

  /**
   * The view of `array` of `node`. Shapes: fully connected weights [dim, predecessor's output
   * dim], biases [dim]; embedding arrays [block length]. Requires a compiled node (and, for the
   * matrices, a wired one), with the node's state errors.
   */
  static ParameterReference ofFullyConnected(std::shared_ptr<FullyConnectedNode> node, Array array);
  static ParameterReference ofEmbedding(std::shared_ptr<EmbeddingNode> node, Array array);

  const std::vector<uint32_t>& shape() const { return shape_; }
  uint64_t size() const { return size_; }

  /// The array's current address (`size()` floats).
  float* data() const;

  /// Copies the values into `destination` (`size()` floats).
  void copyTo(float* destination) const;

  /**
   * Copies `size()` floats from `values`, an array of shape `values_shape`.
   * @throws std::invalid_argument when the shape differs from `shape()`
   */
  void set(const float* values, std::span<const int64_t> values_shape);

  /// The values compressed with `compressVector` (scheme, density, seed, sample population).
  std::unique_ptr<CompressedFloatVector> compress(const std::string& compression_scheme,
                                                  float compression_density,
                                                  uint32_t seed_for_hashing,
                                                  uint32_t sample_population_size) const;

  /**
   * Decompresses the serialized compressed vector `bytes` into the parameters. Nothing is
   * written unless the whole buffer is valid and of this reference's size.
   * @throws std::length_error when the decompressed length differs from `size()`, and the
   *         errors of `deserializeCompressedVector`
   */
  void setCompressed(std::span<const char> bytes);

 private:
  ParameterReference(std::shared_ptr<Node> node, Array array, std::vector<uint32_t> shape);

  std::shared_ptr<Node> node_;
  Array array_;
  std::vector<uint32_t> shape_;
  uint64_t size_;
};

}  // namespace lumora::tarn::python

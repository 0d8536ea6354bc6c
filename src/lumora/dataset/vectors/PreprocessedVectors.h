#pragma once

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lumora/module/TarnVector.h"

namespace lumora::dataset {

class SegmentedFeatureVector;

/**
 * Stored feature vectors of the categories of a column (metadata of each class), keyed by the
 * category string; `dim` is the dimension every stored vector is meant to have. Filled by the
 * AutoML dataset factory and then only read, so any number of threads may read it.
 *
 * Saved form (through a shared pointer): u64 entry count, then per entry the key (u64 length,
 * bytes) and the `TarnVector`, then dim (u32).
 */
struct PreprocessedVectors {
  std::unordered_map<std::string, TarnVector> vectors;
  uint32_t dim = 0;

  PreprocessedVectors() = default;
  PreprocessedVectors(std::unordered_map<std::string, TarnVector> vectors, uint32_t dim);

  static std::shared_ptr<PreprocessedVectors> make(
      std::unordered_map<std::string, TarnVector> vectors, uint32_t dim);

  /**
   * Adds the stored vector of `key` to the current segment of `vec`: a dense vector as dense
   * values in order, a sparse one as its (neuron, activation) pairs in stored order. An unknown
   * key adds nothing.
   */
  void addVectorToSegment(std::string_view key, SegmentedFeatureVector& vec) const;

  void save(cereal::BinaryOutputArchive& archive) const;
  /// @throws std::runtime_error for a truncated or corrupted archive.
  void load(cereal::BinaryInputArchive& archive);
};

using PreprocessedVectorsPtr = std::shared_ptr<PreprocessedVectors>;

}  // namespace lumora::dataset

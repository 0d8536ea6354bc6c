#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lumora/engine/layers/ActivationFunction.h"

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

namespace lumora::tarn {

class SamplingConfig;

/** A sparse fully connected layer before it exists: size, sparsity, activation, sampling. */
class FullyConnectedLayerConfig {
 public:
  /**
   * Parses `activation` first, then checks the rest.
   * @throws std::invalid_argument for an unknown activation, dim 0, a sparsity outside (0, 1] or
   *         a sparsity below 1 without a sampling configuration
   */
  FullyConnectedLayerConfig(uint64_t dim, float sparsity, const std::string& activation,
                            std::shared_ptr<SamplingConfig> sampling_config = nullptr);

  uint64_t dim() const { return dim_; }
  float sparsity() const { return sparsity_; }
  ActivationFunction activation() const { return activation_; }
  const std::shared_ptr<SamplingConfig>& samplingConfig() const { return sampling_config_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  /// Broken invariants raise std::runtime_error.
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  FullyConnectedLayerConfig() = default;

  uint64_t dim_ = 0;
  float sparsity_ = 1.0F;
  ActivationFunction activation_ = ActivationFunction::ReLU;
  std::shared_ptr<SamplingConfig> sampling_config_;
};

/** How the lookups of an embedding are combined. */
enum class EmbeddingReduction : uint32_t { Sum = 0, Concatenation = 1, Average = 2 };

/**
 * Parses "sum", "concat"/"concatenation" or "average"/"avg" case-insensitively.
 * @throws std::invalid_argument naming the name as passed otherwise
 */
EmbeddingReduction getEmbeddingReduction(const std::string& name);

/** A hashed embedding layer before it exists. */
class EmbeddingLayerConfig {
 public:
  /// With `update_chunk_size` 4. Throws as the full form.
  EmbeddingLayerConfig(uint64_t num_embedding_lookups, uint64_t lookup_size,
                       uint64_t log_embedding_block_size, const std::string& reduction,
                       std::optional<uint64_t> num_tokens_per_input = std::nullopt);

  /**
   * @throws std::invalid_argument for an unknown reduction, zero lookups, lookup_size or
   *         update_chunk_size, log_embedding_block_size outside 1..63, and concatenation without
   *         num_tokens_per_input
   */
  EmbeddingLayerConfig(uint64_t num_embedding_lookups, uint64_t lookup_size,
                       uint64_t log_embedding_block_size, uint64_t update_chunk_size,
                       const std::string& reduction,
                       std::optional<uint64_t> num_tokens_per_input = std::nullopt);

  uint64_t numEmbeddingLookups() const { return num_embedding_lookups_; }
  uint64_t lookupSize() const { return lookup_size_; }
  uint64_t logEmbeddingBlockSize() const { return log_embedding_block_size_; }
  uint64_t updateChunkSize() const { return update_chunk_size_; }
  EmbeddingReduction reduction() const { return reduction_; }
  std::optional<uint64_t> numTokensPerInput() const { return num_tokens_per_input_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  /// `update_chunk_size` is not saved and loads as 4. Bad values raise std::runtime_error.
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  EmbeddingLayerConfig() = default;

  void validate() const;

  uint64_t num_embedding_lookups_ = 0;
  uint64_t lookup_size_ = 0;
  uint64_t log_embedding_block_size_ = 0;
  uint64_t update_chunk_size_ = 4;
  EmbeddingReduction reduction_ = EmbeddingReduction::Sum;
  std::optional<uint64_t> num_tokens_per_input_;
};

/** Layer normalisation of the legacy graph engine. */
class NormalizationLayerConfig {
 public:
  NormalizationLayerConfig() = default;
  NormalizationLayerConfig(float epsilon, std::optional<float> beta_regularizer,
                           std::optional<float> gamma_regularizer)
      : epsilon_(epsilon),
        beta_regularizer_(beta_regularizer),
        gamma_regularizer_(gamma_regularizer) {}

  float epsilon() const { return epsilon_; }
  std::optional<float> betaRegularizer() const { return beta_regularizer_; }
  std::optional<float> gammaRegularizer() const { return gamma_regularizer_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  float epsilon_ = 1e-5F;
  std::optional<float> beta_regularizer_;
  std::optional<float> gamma_regularizer_;
};

}  // namespace lumora::tarn

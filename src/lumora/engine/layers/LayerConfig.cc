/*
 * Builds, checks and serializes the configurations of fully connected, embedding and normalization
 * layers. Constructors throw argument errors on bad settings. The load methods read the binary
 * archive in the same field order as the matching save and throw state errors on bad data.
 * Optional values are stored as a one-byte flag, followed by the value when one is present.
 */
#include "lumora/engine/layers/LayerConfig.h"

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/polymorphic.hpp>
#include <fmt/format.h>

#include <stdexcept>

#include "lumora/engine/layers/SamplingConfig.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/text.h"

namespace lumora::tarn {

namespace {

// Upper bound that validate applies to log_embedding_block_size.
constexpr uint64_t kMaxLogEmbeddingBlockSize = 63;

template <class T>
void saveOptional(cereal::BinaryOutputArchive& archive, const std::optional<T>& value) {
  // The flag is inverted: 1 means absent, and 0 means a value follows.
  uint8_t absent = value.has_value() ? 0 : 1;
  archive(absent);
  if (value) {
    archive(*value);
  }
}

template <class T>
std::optional<T> loadOptional(cereal::BinaryInputArchive& archive, const char* class_name,
                              const char* field) {
  uint8_t absent = 0;
  archive(absent);
  // Any flag other than 0 or 1 means the bytes were not written by saveOptional.
  LUMORA_CHECK_STATE(absent <= 1, fmt::format("Unable to load {}: bad optional flag in '{}'.",
                                              class_name, field));
  if (absent == 1) {
    return std::nullopt;
  }
  T value{};
  archive(value);
  return value;
}

}  // namespace

FullyConnectedLayerConfig::FullyConnectedLayerConfig(uint64_t dim, float sparsity,
                                                     const std::string& activation,
                                                     std::shared_ptr<SamplingConfig> sampling_config)
    : dim_(dim),
      sparsity_(sparsity),
      activation_(getActivationFunction(activation)),
      sampling_config_(std::move(sampling_config)) {
  LUMORA_CHECK_ARG(sparsity_ > 0.0F && sparsity_ <= 1.0F,
                   "Layer sparsity must be in the range (0.0, 1.0].");
  LUMORA_CHECK_ARG(sparsity_ == 1.0F || sampling_config_ != nullptr,
                   "SamplingConfig cannot be provided as null if sparsity < 1.0.");
  // dim must fit in uint32_t, the same range load accepts.
  LUMORA_CHECK_ARG(dim_ > 0 && dim_ <= UINT32_MAX,
                   fmt::format("Layer dimension must be between 1 and {}, got {}.", UINT32_MAX,
                               dim_));
}

void FullyConnectedLayerConfig::save(cereal::BinaryOutputArchive& archive) const {
  // The sampling config is written through cereal's pointer support, and a dense config may write
  // a null.
  archive(dim_, sparsity_, static_cast<uint32_t>(activation_), sampling_config_);
}

void FullyConnectedLayerConfig::load(cereal::BinaryInputArchive& archive) {
  uint64_t dim = 0;
  float sparsity = 0;
  uint32_t activation = 0;
  archive(dim, sparsity, activation);
  // loadPolymorphicOrNull lets a null written for a dense layer load back.
  auto sampling_config = archive::loadPolymorphicOrNull<SamplingConfig>(
      archive, "FullyConnectedLayerConfig", "sampling_config");
  // All fields are checked together before any member is assigned, so a rejected archive leaves
  // the config unchanged.
  LUMORA_CHECK_STATE(dim > 0 && dim <= UINT32_MAX && sparsity > 0.0F && sparsity <= 1.0F &&
                         activation <= kMaxActivationFunction &&
                         (sparsity == 1.0F || sampling_config != nullptr),
                     "Unable to load FullyConnectedLayerConfig: invalid fields.");
  dim_ = dim;
  sparsity_ = sparsity;
  activation_ = static_cast<ActivationFunction>(activation);
  sampling_config_ = std::move(sampling_config);
}

EmbeddingReduction getEmbeddingReduction(const std::string& name) {
  // Matching ignores case, so 'Sum' and 'SUM' both give Sum. The error message repeats the name as
  // it was passed.
  std::string lower_name = text::lower(name);
  if (lower_name == "sum") {
    return EmbeddingReduction::Sum;
  }
  if (lower_name == "concat" || lower_name == "concatenation") {
    return EmbeddingReduction::Concatenation;
  }
  if (lower_name == "average" || lower_name == "avg") {
    return EmbeddingReduction::Average;
  }
  throw std::invalid_argument("Invalid embedding reduction time '" + name +
                              "', supported options are 'sum', 'average'/'avg', or "
                              "'concat'/'concatenation'");
}

// Delegates with update_chunk_size 4, the same value load restores.
EmbeddingLayerConfig::EmbeddingLayerConfig(uint64_t num_embedding_lookups, uint64_t lookup_size,
                                           uint64_t log_embedding_block_size,
                                           const std::string& reduction,
                                           std::optional<uint64_t> num_tokens_per_input)
    : EmbeddingLayerConfig(num_embedding_lookups, lookup_size, log_embedding_block_size,
                           /* update_chunk_size= */ 4, reduction, num_tokens_per_input) {}

EmbeddingLayerConfig::EmbeddingLayerConfig(uint64_t num_embedding_lookups, uint64_t lookup_size,
                                           uint64_t log_embedding_block_size,
                                           uint64_t update_chunk_size,
                                           const std::string& reduction,
                                           std::optional<uint64_t> num_tokens_per_input)
    : num_embedding_lookups_(num_embedding_lookups),
      lookup_size_(lookup_size),
      log_embedding_block_size_(log_embedding_block_size),
      update_chunk_size_(update_chunk_size),
      reduction_(getEmbeddingReduction(reduction)),
      num_tokens_per_input_(num_tokens_per_input) {
  // Concatenation needs num_tokens_per_input. Sum and average accept it absent.
  LUMORA_CHECK_ARG(reduction_ != EmbeddingReduction::Concatenation || num_tokens_per_input_,
                   "Cannot construct embedding layer with concatenation reduction without "
                   "specifying num_tokens_per_input.");
  validate();
}

void EmbeddingLayerConfig::validate() const {
  LUMORA_CHECK_ARG(num_embedding_lookups_ > 0 && lookup_size_ > 0 && update_chunk_size_ > 0,
                   fmt::format("Embedding layer needs non-zero num_embedding_lookups ({}), "
                               "lookup_size ({}) and update_chunk_size ({}).",
                               num_embedding_lookups_, lookup_size_, update_chunk_size_));
  LUMORA_CHECK_ARG(log_embedding_block_size_ >= 1 &&
                       log_embedding_block_size_ <= kMaxLogEmbeddingBlockSize,
                   fmt::format("Embedding layer log_embedding_block_size must be between 1 and "
                               "{}, got {}.",
                               kMaxLogEmbeddingBlockSize, log_embedding_block_size_));
}

void EmbeddingLayerConfig::save(cereal::BinaryOutputArchive& archive) const {
  // update_chunk_size_ is not written, so load always sets it back to 4.
  archive(num_embedding_lookups_, lookup_size_, log_embedding_block_size_,
          static_cast<uint32_t>(reduction_));
  saveOptional(archive, num_tokens_per_input_);
}

void EmbeddingLayerConfig::load(cereal::BinaryInputArchive& archive) {
  constexpr const char* kClass = "EmbeddingLayerConfig";
  uint32_t reduction = 0;
  archive(num_embedding_lookups_, lookup_size_, log_embedding_block_size_, reduction);
  num_tokens_per_input_ = loadOptional<uint64_t>(archive, kClass, "num_tokens_per_input");
  // Only reduction codes 0 to 2 are accepted before the cast to EmbeddingReduction.
  LUMORA_CHECK_STATE(reduction <= 2, "Unable to load EmbeddingLayerConfig: invalid reduction.");
  reduction_ = static_cast<EmbeddingReduction>(reduction);
  update_chunk_size_ = 4;
  // validate's argument errors are rethrown as runtime errors prefixed with the class name, so a
  // bad archive is reported as a load failure.
  try {
    validate();
  } catch (const std::invalid_argument& error) {
    throw std::runtime_error(std::string("Unable to load EmbeddingLayerConfig: ") + error.what());
  }
}

void NormalizationLayerConfig::save(cereal::BinaryOutputArchive& archive) const {
  // The order is beta, then gamma, then epsilon, and load reads them in the same order.
  saveOptional(archive, beta_regularizer_);
  saveOptional(archive, gamma_regularizer_);
  archive(epsilon_);
}

void NormalizationLayerConfig::load(cereal::BinaryInputArchive& archive) {
  constexpr const char* kClass = "NormalizationLayerConfig";
  beta_regularizer_ = loadOptional<float>(archive, kClass, "beta_regularizer");
  gamma_regularizer_ = loadOptional<float>(archive, kClass, "gamma_regularizer");
  archive(epsilon_);
}

}  // namespace lumora::tarn

/*
 * Writes a fully connected layer's shape, parameters, neuron index, flags and, when asked, its
 * Adam state to a binary archive, and reads them back in the same order. load reads and checks
 * every field into locals first and only then assigns the members, so a failing check throws
 * before the layer changes. A layer whose optimizer was deferred still writes zero-filled state of
 * the full sizes, so the archive layout depends only on should_save_optimizer. After loading, the
 * usage trackers are resized to the new shape, and the optimizer counts as ready only if its state
 * was in the archive.
 */
#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>

#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/engine/layers/LshIndex.h"
#include "lumora/engine/layers/MachNeuronIndex.h"
#include "lumora/engine/layers/NeuronIndex.h"
#include "lumora/engine/layers/RandomSampler.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::tarn {

namespace {

// Class name handed to the archive helpers for their error messages.
constexpr const char* kClass = "FullyConnectedLayer";

/// The neuron count an index serves, or 0 when it does not say.
uint64_t indexDim(const nn::NeuronIndex& index) {
  // Any index type not tested here yields 0, which load's comparison with a dimension above zero
  // then rejects. For a MachNeuronIndex the bucket count is what gets compared with the layer's
  // dimension.
  if (const auto* lsh = dynamic_cast<const nn::LshIndex*>(&index)) {
    return lsh->dim();
  }
  if (const auto* sampler = dynamic_cast<const nn::RandomSampler*>(&index)) {
    return sampler->dim();
  }
  if (const auto* mach = dynamic_cast<const nn::MachNeuronIndex*>(&index)) {
    return mach->numBuckets();
  }
  return 0;
}

}  // namespace

// The field order here is the archive format. load reads the same fields in the same order, so the
// two must change together. The activation is written as a uint32_t.
void FullyConnectedLayer::save(cereal::BinaryOutputArchive& archive) const {
  archive(dim_, input_dim_, sparse_dim_, sparsity_, static_cast<uint32_t>(activation_));
  archive(weights_, biases_);
  archive(neuron_index_);
  archive(hash_tables_frozen_, sparse_updates_disabled_, should_save_optimizer_, use_bias_);
  if (should_save_optimizer_) {
    // Deferred and never created, the state is written as zeros of the full weight and bias sizes,
    // so load reads the same layout as it would from a live optimizer.
    if (optimizer_deferred_ && !weight_optimizer_) {
      AdamOptimizer::saveZeros(archive, dim_ * input_dim_);
      AdamOptimizer::saveZeros(archive, dim_);
    } else {
      AdamOptimizer::save(archive, weight_optimizer_);
      AdamOptimizer::save(archive, bias_optimizer_);
    }
  }
}

void FullyConnectedLayer::load(cereal::BinaryInputArchive& archive) {
  uint64_t dim = 0;
  uint64_t input_dim = 0;
  uint64_t sparse_dim = 0;
  float sparsity = 0;
  uint32_t activation = 0;
  archive(dim, input_dim, sparse_dim, sparsity, activation);
  // Bounding both sides by UINT32_MAX keeps dim * input_dim within uint64_t for the size checks
  // below, and matches the uint32_t casts of dim_ the layer makes elsewhere.
  LUMORA_CHECK_STATE(
      dim > 0 && dim <= UINT32_MAX && input_dim > 0 && input_dim <= UINT32_MAX,
      fmt::format("Unable to load FullyConnectedLayer: invalid shape {} x {}.", dim, input_dim));
  LUMORA_CHECK_STATE(sparse_dim <= dim && sparsity > 0.0F && sparsity <= 1.0F &&
                         activation <= kMaxActivationFunction,
                     "Unable to load FullyConnectedLayer: invalid sparsity or activation.");

  std::vector<float> weights;
  std::vector<float> biases;
  archive::loadVector(archive, weights, kClass, "weights");
  LUMORA_CHECK_STATE(weights.size() == dim * input_dim,
                     fmt::format("Unable to load FullyConnectedLayer: expected {} weights, got {}.",
                                 dim * input_dim, weights.size()));
  archive::loadVector(archive, biases, kClass, "biases");
  LUMORA_CHECK_STATE(biases.size() == dim,
                     fmt::format("Unable to load FullyConnectedLayer: expected {} biases, got {}.",
                                 dim, biases.size()));

  auto index = archive::loadPolymorphicOrNull<nn::NeuronIndex>(archive, kClass, "neuron_index");
  LUMORA_CHECK_STATE(sparsity == 1.0F || index != nullptr,
                     "Unable to load FullyConnectedLayer: a sparse layer needs a neuron index.");
  // A present index must serve exactly dim neurons. For example, an LshIndex of dimension 1000 in
  // a layer of 1024 is rejected.
  if (index) {
    LUMORA_CHECK_STATE(indexDim(*index) == dim,
                       fmt::format("Unable to load FullyConnectedLayer: the neuron index serves "
                                   "{} neurons, the layer has {}.",
                                   indexDim(*index), dim));
  }

  bool frozen = archive::loadBool(archive, kClass, "hash_tables_frozen");
  bool sparse_updates_disabled = archive::loadBool(archive, kClass, "sparse_updates_disabled");
  bool should_save_optimizer = archive::loadBool(archive, kClass, "should_save_optimizer");
  bool use_bias = archive::loadBool(archive, kClass, "use_bias");
  std::optional<AdamOptimizer> weight_optimizer;
  std::optional<AdamOptimizer> bias_optimizer;
  // Optimizer state follows the flags only when should_save_optimizer was written true, mirroring
  // save.
  if (should_save_optimizer) {
    AdamOptimizer::load(archive, weight_optimizer, dim * input_dim);
    AdamOptimizer::load(archive, bias_optimizer, dim);
  }

  // Reached only when every read and check above has passed.
  dim_ = dim;
  input_dim_ = input_dim;
  sparse_dim_ = sparse_dim;
  sparsity_ = sparsity;
  activation_ = static_cast<ActivationFunction>(activation);
  weights_ = std::move(weights);
  biases_ = std::move(biases);
  neuron_index_ = std::move(index);
  hash_tables_frozen_ = frozen;
  sparse_updates_disabled_ = sparse_updates_disabled;
  should_save_optimizer_ = should_save_optimizer;
  use_bias_ = use_bias;
  weight_optimizer_ = std::move(weight_optimizer);
  bias_optimizer_ = std::move(bias_optimizer);
  // Ready only when both optimizers came from the archive. Otherwise ensureOptimizer creates fresh
  // state on first use, because optimizer_deferred_ is cleared here.
  optimizer_deferred_ = false;
  optimizer_ready_.store(weight_optimizer_.has_value() && bias_optimizer_.has_value(),
                         std::memory_order_release);
  // The density flags and trackers describe the last batch, so they restart empty at the loaded
  // shape. initActiveNeuronsTrackers sizes the trackers to input_dim and dim.
  last_input_dense_.store(false, std::memory_order_relaxed);
  last_output_dense_.store(false, std::memory_order_relaxed);
  initActiveNeuronsTrackers();
}

}  // namespace lumora::tarn

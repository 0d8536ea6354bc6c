/*
 * Implements the hashed token embedding op by handing every numeric call to the `EmbeddingLayer`
 * it owns. `make` builds a config and a layer, and `apply` wraps the op in a `Computation`.
 * `forward` and `backpropagate` pass one batch row's input and output vectors to the layer, and
 * `updateParameters` runs the layer's Adam step with fixed constants. Saving writes the name and a
 * presence byte, then the layer's body. Loading reads into locals and assigns them only after
 * every read has succeeded, and the cereal registration lets a model hold the op through an `Op`
 * pointer.
 */
#include "lumora/engine/nn/ops/RobeZ.h"

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <stdexcept>
#include <utility>

#include "lumora/engine/layers/EmbeddingLayer.h"
#include "lumora/engine/layers/LayerConfig.h"
#include "lumora/engine/nn/OpNameCounter.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::tarn::nn::ops {

namespace {

// Adam constants passed to the layer on each update; they are not part of the saved body, so
// changing them alters training of loaded models too.
constexpr float kBeta1 = 0.9F;
constexpr float kBeta2 = 0.999F;
constexpr float kEpsilon = 1e-7F;

// Class name handed to the archive helpers so their error messages say which op failed.
constexpr const char* kClass = "RobeZ";

}  // namespace

RobeZ::RobeZ(std::string name, std::unique_ptr<EmbeddingLayer> kernel)
    : Op(std::move(name)), kernel_(std::move(kernel)) {}

RobeZ::RobeZ() : Op("unnamed-op") {}

RobeZ::~RobeZ() = default;

std::shared_ptr<RobeZ> RobeZ::make(uint64_t num_embedding_lookups, uint64_t lookup_size,
                                   uint64_t log_embedding_block_size, const std::string& reduction,
                                   std::optional<uint64_t> num_tokens_per_input,
                                   uint64_t update_chunk_size, uint32_t seed) {
  // The name is drawn first, so that a failing configuration still uses one.
  std::string name = nextOpName(OpKind::RobeZ);
  // The argument checks listed in the header raise from building this config or the layer; the
  // name drawn above is consumed either way.
  EmbeddingLayerConfig config(num_embedding_lookups, lookup_size, log_embedding_block_size,
                              update_chunk_size, reduction, num_tokens_per_input);
  auto kernel = std::make_unique<EmbeddingLayer>(config, seed);
  // Built with `new` because the constructor is private and `std::make_shared` cannot reach it;
  // ownership by a `shared_ptr` is what `apply` relies on.
  return std::shared_ptr<RobeZ>(new RobeZ(std::move(name), std::move(kernel)));
}

ComputationPtr RobeZ::apply(const ComputationPtr& input) {
  LUMORA_CHECK_ARG(input != nullptr, "Cannot apply RobeZ op to a null computation.");
  // `shared_from_this` needs the op to already be owned by a `shared_ptr`, as `make` provides.
  return Computation::make(shared_from_this(), {input});
}

void RobeZ::forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
                    bool training) {
  // `training` is ignored; the layer reads the token row and fills the whole dense output row.
  kernel_->forward(inputs[0]->tensor()->getVector(index_in_batch),
                   output->getVector(index_in_batch));
}

void RobeZ::backpropagate(const ComputationList& inputs, const TensorPtr& output,
                          uint32_t index_in_batch) {
  kernel_->backpropagate(inputs[0]->tensor()->getVector(index_in_batch),
                         output->getVector(index_in_batch));
}

void RobeZ::backpropagateForExplanation(const ComputationList& inputs, const TensorPtr& output,
                                        uint32_t index_in_batch) {}

void RobeZ::updateParameters(float learning_rate, uint32_t train_steps) {
  kernel_->updateParameters(learning_rate, train_steps, kBeta1, kBeta2, kEpsilon);
}

uint32_t RobeZ::dim() const { return static_cast<uint32_t>(kernel_->totalEmbeddingDim()); }

std::optional<uint32_t> RobeZ::nonzeros(const ComputationList& inputs, bool use_sparsity) const {
  return dim();
}

// Both toggles only set a flag on the layer, which decides how its later updates run.
void RobeZ::disableSparseParameterUpdates() { kernel_->setDisableSparseUpdates(true); }

void RobeZ::enableSparseParameterUpdates() { kernel_->setDisableSparseUpdates(false); }

std::vector<std::vector<float>*> RobeZ::gradients() {
  // One entry, at the same index as the block in `parameters()`, so callers can pair them by
  // position.
  return {&kernel_->getRawEmbeddingBlockGradient()};
}

std::vector<std::vector<float>*> RobeZ::parameters() { return {&kernel_->getRawEmbeddingBlock()}; }

void RobeZ::summary(std::ostream& summary, const ComputationList& inputs,
                    const Computation* output) const {
  // `inputs.at(0)` raises `std::out_of_range` when the computation has no input.
  summary << "RobeZ(" << name() << "): " << inputs.at(0)->name() << " -> " << output->name()
          << " [";
  kernel_->buildLayerSummary(summary);
  summary << "]";
}

// Decides whether the layer's own `save` writes its optimizer state.
void RobeZ::shouldSaveOptimizer(bool should_save_optimizer) {
  kernel_->setSaveOptimizer(should_save_optimizer);
}

void RobeZ::checkLoadedInputs(const ComputationList& inputs) const {
  LUMORA_CHECK_STATE(inputs.size() == 1,
                     "Unable to load RobeZ: its computation must read exactly one input.");
}

template <class Archive>
void RobeZ::save(Archive& archive) const {
  // A single byte keeps the body layout fixed; `load` refuses a record whose byte is 0.
  const uint8_t has_kernel = kernel_ ? 1 : 0;
  archive(name_, has_kernel);
  if (kernel_) {
    kernel_->save(archive);
  }
}

template <class Archive>
void RobeZ::load(Archive& archive) {
  std::string name;
  // Read into a local so `name_` stays untouched if a later read throws.
  archive::loadString(archive, name, kClass, "name");
  // Every op of this class holds a layer; a record without one would make an op that fails at
  // its first use.
  LUMORA_CHECK_STATE(archive::loadBool(archive, kClass, "has_kernel"),
                     "Unable to load RobeZ: the record holds no embedding layer.");
  // A fresh layer takes the body, so a malformed body throws before `kernel_` is replaced.
  auto kernel = std::make_unique<EmbeddingLayer>();
  kernel->load(archive);
  // Saved without optimizer state (a plain save): training starts again from zeroed moments,
  // allocated by its first step.
  kernel->deferOptimizer();

  // Both members are assigned only here, after all reads and checks, so the op is changed only on
  // success.
  name_ = std::move(name);
  kernel_ = std::move(kernel);
}

// The templates are defined in this file, so only these binary-archive instantiations exist for
// callers.
template void RobeZ::save(cereal::BinaryOutputArchive&) const;
template void RobeZ::load(cereal::BinaryInputArchive&);

}  // namespace lumora::tarn::nn::ops

// Saved models record this string, so renaming it stops earlier saves from loading.
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::nn::ops::RobeZ, "lumora::tarn::nn::ops::RobeZ")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::nn::Op, lumora::tarn::nn::ops::RobeZ)

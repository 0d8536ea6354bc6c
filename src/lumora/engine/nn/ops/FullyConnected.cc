#include "lumora/engine/nn/ops/FullyConnected.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <stdexcept>
#include <utility>

#include "lumora/engine/layers/ActivationFunction.h"
#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/engine/layers/LayerConfig.h"
#include "lumora/engine/layers/NeuronIndex.h"
#include "lumora/engine/layers/SamplingConfig.h"
#include "lumora/engine/nn/OpNameCounter.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::tarn::nn::ops {

namespace {

constexpr float kBeta1 = 0.9F;
constexpr float kBeta2 = 0.999F;
constexpr float kEpsilon = 1e-7F;

// cereal marks the first occurrence of a shared object with the top bit of its id.
constexpr uint32_t kNewObjectBit = 0x80000000U;

// Small datasets rebuild more often relative to their length: their weights drift further per
// batch than those of a large run.
constexpr uint64_t kSmallDatasetSamples = 100000;

}  // namespace

FullyConnected::FullyConnected(std::string name, std::shared_ptr<FullyConnectedLayer> kernel,
                               uint32_t rebuild_hash_tables, uint32_t reconstruct_hash_functions)
    : Op(std::move(name)),
      kernel_(std::move(kernel)),
      rebuild_hash_tables_(rebuild_hash_tables),
      reconstruct_hash_functions_(reconstruct_hash_functions) {}

FullyConnected::FullyConnected() : Op("unnamed-op") {}

std::shared_ptr<FullyConnected> FullyConnected::make(
    uint32_t dim, uint32_t input_dim, float sparsity, const std::string& activation,
    const std::shared_ptr<SamplingConfig>& sampling_config, bool use_bias,
    uint32_t rebuild_hash_tables, uint32_t reconstruct_hash_functions) {
  LUMORA_CHECK_ARG(input_dim > 0, "Cannot make a FullyConnected op with input dimension 0.");
  LUMORA_CHECK_ARG(dim > 0, "Cannot make a FullyConnected op with dimension 0.");
  // The name is drawn first, as for every op, so that a failing configuration still uses one.
  std::string name = nextOpName(OpKind::FullyConnected);
  std::shared_ptr<SamplingConfig> sampling = sampling_config;
  if (sampling == nullptr) {
    sampling = DWTASamplingConfig::autotune(dim, sparsity, /* experimental_autotune= */ false);
  }
  FullyConnectedLayerConfig config(dim, sparsity, activation, sampling);
  auto kernel =
      std::make_shared<FullyConnectedLayer>(config, input_dim,
                                            /* sparse_updates_disabled= */ false, use_bias);
  return std::shared_ptr<FullyConnected>(new FullyConnected(
      std::move(name), std::move(kernel), rebuild_hash_tables, reconstruct_hash_functions));
}

ComputationPtr FullyConnected::apply(const ComputationPtr& input) {
  LUMORA_CHECK_ARG(input != nullptr, "Cannot apply FullyConnected op to a null computation.");
  if (input->dim() != kernel_->inputDim()) {
    throw std::invalid_argument(fmt::format(
        "Cannot apply FullyConnected op with weight matrix of shape ({}, {}) to input tensor "
        "with dim {}.",
        kernel_->dim(), kernel_->inputDim(), input->dim()));
  }
  return Computation::make(shared_from_this(), {input});
}

void FullyConnected::forward(const ComputationList& inputs, const TensorPtr& output,
                             uint32_t index_in_batch, bool training) {
  forwardRow(inputs, output, index_in_batch, training, /* record= */ true);
}

void FullyConnected::forwardForExplanation(const ComputationList& inputs, const TensorPtr& output,
                                           uint32_t index_in_batch, bool training) {
  forwardRow(inputs, output, index_in_batch, training, /* record= */ false);
}

void FullyConnected::forwardRow(const ComputationList& inputs, const TensorPtr& output,
                                uint32_t index_in_batch, bool training, bool record) {
  const TarnVector& input = inputs[0]->tensor()->getVector(index_in_batch);
  if (!training) {
    kernel_->forward(input, output->getVector(index_in_batch), nullptr, record);
    return;
  }
  const TarnVector* labels = nullptr;
  if (inputs.size() == 2) {
    labels = &inputs[1]->tensor()->getVector(index_in_batch);
  }
  if (record) {
    kernel_->forwardTraining(input, output->getVector(index_in_batch), labels, index_in_batch);
  } else {
    // An explanation's row reads the index and leaves no marks: nothing for a batch to apply.
    kernel_->forward(input, output->getVector(index_in_batch), labels, /* record= */ false);
  }
}

void FullyConnected::backpropagate(const ComputationList& inputs, const TensorPtr& output,
                                   uint32_t index_in_batch) {
  TarnVector& input = inputs[0]->tensor()->getVector(index_in_batch);
  TarnVector& output_row = output->getVector(index_in_batch);
  // The sample adds only into its input's gradients, visiting its neurons in order; the
  // parameter gradients are summed by backpropagateBatch once the batch is done, in batch order.
  if (input.hasGradients()) {
    kernel_->backpropagate(input, output_row, /* share= */ 0, /* shares= */ 1,
                           /* defer_parameter_sums= */ true);
  } else {
    kernel_->backpropagateInputLayer(input, output_row, /* share= */ 0, /* shares= */ 1,
                                     /* defer_parameter_sums= */ true);
  }
}

void FullyConnected::backpropagateBatch(const ComputationList& inputs, const TensorPtr& output,
                                        uint32_t batch_size) {
  if (batch_size == 0) {
    return;
  }
  kernel_->addBatchGradients(&inputs[0]->tensor()->getVector(0), &output->getVector(0), batch_size);
  // The labels that the batch's rows found missing from frozen tables go in now, in batch order
  // (a second computation of the op finds nothing left to insert).
  kernel_->applyTrainingBatch();
}

void FullyConnected::prepareTrainingBatch() {
  kernel_->initOptimizer();
  kernel_->beginTrainingBatch();
}

void FullyConnected::updateParameters(float learning_rate, uint32_t train_steps) {
  kernel_->updateParameters(learning_rate, train_steps, kBeta1, kBeta2, kEpsilon);

  // Compared with ≥ rather than ==: once a period shrinks below its counter (autotuning per
  // chunk, fine-tuning a loaded model), equality would not come again for 2^32 updates.
  updates_since_reconstruct_++;
  if (reconstruct_hash_functions_ > 0 &&
      updates_since_reconstruct_ >= reconstruct_hash_functions_) {
    kernel_->reconstructHashFunctions();
    updates_since_rebuild_ = 0;
    updates_since_reconstruct_ = 0;
    return;
  }
  updates_since_rebuild_++;
  if (rebuild_hash_tables_ > 0 && updates_since_rebuild_ >= rebuild_hash_tables_) {
    kernel_->buildHashTables();
    updates_since_rebuild_ = 0;
  }
}

uint32_t FullyConnected::dim() const { return static_cast<uint32_t>(kernel_->dim()); }

std::optional<uint32_t> FullyConnected::nonzeros(const ComputationList& inputs,
                                                 bool use_sparsity) const {
  return static_cast<uint32_t>(use_sparsity ? kernel_->sparseDim() : kernel_->dim());
}

void FullyConnected::disableSparseParameterUpdates() { kernel_->setSparseUpdatesDisabled(true); }

void FullyConnected::enableSparseParameterUpdates() { kernel_->setSparseUpdatesDisabled(false); }

std::vector<std::vector<float>*> FullyConnected::gradients() {
  kernel_->initOptimizer();
  return {&kernel_->weightOptimizer()->gradients, &kernel_->biasOptimizer()->gradients};
}

std::vector<std::vector<float>*> FullyConnected::parameters() {
  return {&kernel_->weights(), &kernel_->biases()};
}

void FullyConnected::summary(std::ostream& summary, const ComputationList& inputs,
                             const Computation* output) const {
  summary << "FullyConnected(" << name() << "): " << inputs.at(0)->name() << " -> "
          << output->name() << " [dim=" << kernel_->dim() << ", sparsity=" << kernel_->sparsity()
          << ", activation=" << activationFunctionToStr(kernel_->getActivationFunction());
  if (!kernel_->useBias()) {
    summary << ", bias=false";
  }
  if (kernel_->sparsity() < 1.0F) {
    summary << ", sampling=(";
    if (kernel_->neuronIndex()) {
      kernel_->neuronIndex()->summarize(summary);
    }
    summary << ", rebuild_hash_tables=" << rebuild_hash_tables_
            << ", reconstruct_hash_functions=" << reconstruct_hash_functions_ << ")";
  }
  summary << "]";
}

void FullyConnected::shouldSaveOptimizer(bool should_save_optimizer) {
  kernel_->setShouldSaveOptimizer(should_save_optimizer);
}

void FullyConnected::registerModel(const std::weak_ptr<model::Model>& model) {
  std::shared_ptr<model::Model> candidate = model.lock();
  for (const auto& entry : models_) {
    std::shared_ptr<model::Model> known = entry.lock();
    if (known != nullptr && known == candidate) {
      return;
    }
  }
  models_.push_back(model);
}

void FullyConnected::autotuneRehashRebuild(uint32_t num_batches, uint32_t batch_size) {
  reconstruct_hash_functions_ = std::max<uint32_t>(num_batches / 4, 1);
  const uint64_t num_samples = static_cast<uint64_t>(num_batches) * batch_size;
  if (num_samples < kSmallDatasetSamples) {
    rebuild_hash_tables_ = std::max<uint32_t>(num_batches / 20, 1);
  } else {
    rebuild_hash_tables_ = std::max<uint32_t>(num_batches / 100, 1);
  }
}

void FullyConnected::freezeHashTables(bool insert_labels_if_not_found) {
  kernel_->freezeHashTables(insert_labels_if_not_found);
}

void FullyConnected::unfreezeHashTables() { kernel_->setHashTablesFrozen(false); }

void FullyConnected::reconstructHashFunctions() { kernel_->reconstructHashFunctions(); }

void FullyConnected::setSparsity(float sparsity, bool rebuild_hash_tables,
                                 bool experimental_autotune) {
  // A model cannot allocate an output of no neurons, and would be left half-switched if the
  // reallocation below failed; so such a sparsity is refused before anything changes. Out of
  // range values are left to the kernel's own check and message.
  if (sparsity > 0.0F && sparsity < 1.0F) {
    LUMORA_CHECK_ARG(FullyConnectedLayer::computeSparseDim(kernel_->dim(), sparsity) > 0,
                     fmt::format("Sparsity {} leaves no active neuron in FullyConnected op {} of "
                                 "dim {}: dim times sparsity must be at least 1.",
                                 sparsity, name(), dim()));
  }
  kernel_->setSparsity(sparsity, rebuild_hash_tables, experimental_autotune);
  for (const auto& entry : models_) {
    if (std::shared_ptr<model::Model> model = entry.lock()) {
      model->forceStateReallocation();
    }
  }
}

uint32_t FullyConnected::inputDim() const { return static_cast<uint32_t>(kernel_->inputDim()); }

template <class Archive>
void FullyConnected::save(Archive& archive) const {
  archive(name_, kernel_, rebuild_hash_tables_, reconstruct_hash_functions_, updates_since_rebuild_,
          updates_since_reconstruct_);
}

void FullyConnected::checkLoadedInputs(const ComputationList& inputs) const {
  // The layer indexes its weight rows with the input's ids, so an input wider than the layer
  // would read past the rows.
  LUMORA_CHECK_STATE(
      (inputs.size() == 1 || inputs.size() == 2) && inputs[0]->dim() == inputDim() &&
          (inputs.size() == 1 || inputs[1]->dim() == dim()),
      fmt::format("Unable to load FullyConnected: op {} of dim {} over inputs of dim {} reads "
                  "{} computations that do not match.",
                  name(), dim(), inputDim(), inputs.size()));
}

template <class Archive>
void FullyConnected::load(Archive& archive) {
  std::string name;
  archive::loadString(archive, name, "FullyConnected", "name");

  // The kernel is read by hand rather than through cereal's shared-pointer loader: a kernel is
  // never shared, so only a first occurrence is valid, and a corrupted id that names an earlier
  // object of another type would otherwise be cast to a layer unchecked.
  uint32_t kernel_id = 0;
  archive(kernel_id);
  LUMORA_CHECK_STATE((kernel_id & kNewObjectBit) != 0,
                     "Unable to load FullyConnected: the kernel record does not hold a layer.");
  auto kernel = std::make_shared<FullyConnectedLayer>();
  kernel->load(archive);
  // A model allocates sparse_dim neurons per sample for this op and cannot allocate none.
  LUMORA_CHECK_STATE(kernel->sparsity() >= 1.0F || kernel->sparseDim() > 0,
                     fmt::format("Unable to load FullyConnected: op {} of dim {} has no active "
                                 "neuron at sparsity {}.",
                                 name, kernel->dim(), kernel->sparsity()));

  uint32_t rebuild = 0;
  uint32_t reconstruct = 0;
  uint32_t since_rebuild = 0;
  uint32_t since_reconstruct = 0;
  archive(rebuild, reconstruct, since_rebuild, since_reconstruct);

  // Without saved Adam state training starts from zeroed moments, allocated by its first step.
  kernel->deferOptimizer();
  name_ = std::move(name);
  kernel_ = std::move(kernel);
  rebuild_hash_tables_ = rebuild;
  reconstruct_hash_functions_ = reconstruct;
  updates_since_rebuild_ = since_rebuild;
  updates_since_reconstruct_ = since_reconstruct;
  models_.clear();
}

template void FullyConnected::save(cereal::BinaryOutputArchive&) const;
template void FullyConnected::load(cereal::BinaryInputArchive&);

}  // namespace lumora::tarn::nn::ops

CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::nn::ops::FullyConnected,
                               "lumora::tarn::nn::ops::FullyConnected")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::nn::Op, lumora::tarn::nn::ops::FullyConnected)

#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/nn/Op.h"
#include "lumora/engine/nn/Tensor.h"
#include "lumora/engine/nn/loss/Loss.h"
#include "lumora/engine/nn/model/AllocationManager.h"

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

namespace lumora::tarn::nn::model {

/**
 * A second-generation network: input computations, the computations reached backwards from the
 * losses' outputs (in an evaluation order), output computations, labels and losses, with the
 * distinct ops behind them.
 *
 * Construction orders and names the computations ("tensor_1", ... inputs first, then the order,
 * then the labels), collects the ops, attaches each fully connected output's label computation
 * as its second input, and registers the model with its ops. Every pass allocates fresh tensors
 * of its batch size; `trainOnBatch` runs forward, loss gradients and backpropagation for every
 * sample in one OpenMP region, and `updateParameters` applies the Adam step of every op.
 *
 * Saved with class version 5 (`saveStream`/`loadStream`, files through `save`/`checkpoint`/
 * `load`). Always held through `std::shared_ptr`; not thread-safe: one caller at a time.
 */
class Model : public std::enable_shared_from_this<Model> {
 public:
  using LossList = std::vector<loss::LossPtr>;

  /**
   * Builds and registers a model.
   * @throws std::invalid_argument for the graph errors (two losses on one computation, a loss
   *         output read by another computation, an unknown or unused input, an output outside
   *         the graph, a computation used twice, two ops of one name)
   * @throws std::runtime_error when a computation already belongs to another model
   */
  static std::shared_ptr<Model> make(ComputationList inputs, ComputationList outputs,
                                     LossList losses, ComputationList additional_labels = {});

  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  /// Hands a weak reference to this model to every op.
  void registerWithOps();

  // ---- passes (ModelTraining.cc) ----

  /// Sets the input tensors; returns the batch size. @throws std::invalid_argument
  uint32_t setInputs(const TensorList& inputs);

  /// Sets the label tensors; returns the batch size. @throws std::invalid_argument
  uint32_t setLabels(const TensorList& labels);

  /**
   * Inference; returns the output computations' tensors (shared, not copied). A single sample
   * runs on the calling thread; larger batches in one parallel region.
   */
  TensorList forward(const TensorList& inputs, bool use_sparsity);

  /// Sets the labels (read by validation metrics), then `forward`.
  TensorList forwardWithLabels(const TensorList& inputs, const TensorList& labels,
                               bool use_sparsity);

  /**
   * One training step: forward, loss gradients and backpropagation of every sample. Parameter
   * gradients accumulate in the ops until `updateParameters`. An exception of any sample is
   * rethrown after the loop.
   */
  void trainOnBatch(const TensorList& inputs, const TensorList& labels);

  /**
   * The rows of a training step without its batch steps, for explanations: every sample runs
   * forward with its labels, the loss gradients and backpropagation, through the ops'
   * explanation passes (`Op::forwardForExplanation`, `Op::backpropagateForExplanation`), on the
   * calling thread. The input tensors receive the same gradients as in `trainOnBatch`; the
   * parameters, parameter gradients, optimizer state, marks of touched rows, neuron indexes and
   * counters stay as they were, so the next training step is the one it would have been.
   */
  void explainOnBatch(const TensorList& inputs, const TensorList& labels);

  /// `forward` through the ops' explanation passes: the same outputs, and nothing recorded.
  TensorList forwardForExplanation(const TensorList& inputs, bool use_sparsity);

  /**
   * One optimizer step of every op; counts a train step (the first update passes 1).
   * @throws std::invalid_argument for a NaN, infinite or negative rate, before any change
   */
  void updateParameters(float learning_rate);

  void disableSparseParameterUpdates();
  void enableSparseParameterUpdates();
  void shouldSaveOptimizer(bool should_save_optimizer);
  void freezeHashTables(bool insert_labels_if_not_found);
  void unfreezeHashTables();

  /// Every op's gradient (or parameter) arrays, concatenated in op order.
  std::vector<std::vector<float>*> gradients();
  std::vector<std::vector<float>*> parameters();

  /// One contiguous copy of all gradients (or parameters), in the order of `gradients()`.
  std::vector<float> getFlattenedGradients();
  std::vector<float> getFlattenedParameters();

  /// The length of `getFlattenedGradients()`, and the same values written into `out` instead.
  uint64_t numGradients();
  void copyFlattenedGradients(float* out);

  /**
   * Overwrites every gradient (parameter) array from `data`.
   * @throws std::invalid_argument "Expected <n> parameters in setValues, but received <m>
   *         parameters." before anything is written
   */
  void setFlattenedGradients(const float* data, uint64_t length);

  /// As `setFlattenedGradients`, then redraws the hash functions of every fully connected op.
  void setFlattenedParameters(const float* data, uint64_t length);

  /// Makes the next pass allocate again; every tensor has 0 rows until then.
  void forceStateReallocation();

  // ---- accessors ----

  const ComputationList& inputs() const { return inputs_; }
  const ComputationList& outputs() const { return outputs_; }
  const ComputationList& labels() const { return labels_; }
  const LossList& losses() const { return losses_; }
  const std::vector<OpPtr>& ops() const { return ops_; }
  const ComputationList& computationOrder() const { return computation_order_; }
  std::vector<OpPtr> opComputationOrder() const;
  ComputationList computationOrderWithInputs() const;
  std::vector<uint32_t> inputDims() const;
  std::vector<uint32_t> labelDims() const;
  /// (output, label) of every loss with exactly one of each, in loss order.
  std::vector<std::pair<ComputationPtr, ComputationPtr>> outputLabelPairs() const;
  const AllocationManager& allocationManager() const { return allocation_manager_; }
  uint32_t trainSteps() const { return train_steps_; }
  const std::string& modelUuid() const { return model_uuid_; }
  uint64_t totalTrainingSamples() const { return total_training_samples_; }

  /// One line per computation of `computationOrderWithInputs`, as the ops describe them.
  std::string summary() const;

  // ---- persistence (ModelPersistence.cc) ----

  /// Saves without optimizer state; replaces `filename` only once the write succeeded.
  void save(const std::string& filename, bool save_metadata = true);

  /// Saves with the ops' optimizer state.
  void checkpoint(const std::string& filename, bool save_metadata = true);

  /// @throws std::runtime_error for an unreadable, truncated or corrupt file
  static std::shared_ptr<Model> load(const std::string& filename);

  /// Writes one model record (class version 5) in a new binary archive.
  void saveStream(std::ostream& output);

  /// Reads one model record; no model results from a bad record.
  static std::shared_ptr<Model> loadStream(std::istream& input);

  /// Writes "<filename>.metadata": version, uuid, save time and train steps, one per line.
  void saveMetadata(const std::string& filename) const;

  /// The archive body; non-templates so that a string literal never picks them over `save`.
  void save(cereal::BinaryOutputArchive& archive, uint32_t version) const;

  /// Reads the body; the model is changed only after every check passed.
  void load(cereal::BinaryInputArchive& archive, uint32_t version);

 private:
  friend class cereal::access;

  Model(ComputationList inputs, ComputationList outputs, LossList losses,
        const ComputationList& additional_labels);
  // For loading only.
  Model() = default;

  void matchOutputFullyConnectedLayersWithLabels();
  uint32_t checkBatch(const TensorList& inputs) const;
  /**
   * Row `index` of a training step: forward with labels, the loss gradients, backpropagation;
   * through the ops' explanation passes when `explanation`.
   */
  void trainingRow(uint32_t index, uint32_t batch_size, bool explanation);
  void saveToFile(const std::string& filename, bool save_metadata, bool with_optimizer);

  ComputationList inputs_;
  ComputationList outputs_;
  ComputationList labels_;
  LossList losses_;
  std::vector<OpPtr> ops_;
  ComputationList computation_order_;
  AllocationManager allocation_manager_;
  uint32_t train_steps_ = 0;
  std::string model_uuid_;
  uint64_t total_training_samples_ = 0;
};

using ModelPtr = std::shared_ptr<Model>;

/**
 * The evaluation order of the computations reached backwards from the losses' outputs, each
 * after its inputs, without the model inputs.
 * @throws std::invalid_argument for the graph errors listed at `Model::make`
 */
ComputationList getComputationOrder(const ComputationList& inputs, const ComputationList& outputs,
                                    const Model::LossList& losses);

/// Names inputs, order and labels "tensor_1", "tensor_2", ... in that order.
void nameComputations(const ComputationList& inputs, const ComputationList& order,
                      const ComputationList& labels);

}  // namespace lumora::tarn::nn::model

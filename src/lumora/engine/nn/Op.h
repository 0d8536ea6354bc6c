#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/nn/OpNameCounter.h"
#include "lumora/engine/nn/Tensor.h"

namespace lumora::tarn::nn {

namespace model {
class Model;
}  // namespace model

/**
 * A layer or function of a second-generation model, with its parameters. Applying an op to input
 * computations yields a `Computation` (each op class has a static `make` and an apply function);
 * the model then drives the op through the virtual operations below, in this order.
 *
 * Every op has a name, unique within a model: new ops get their class's prefix and the next
 * value of the class's process-wide counter (`nextOpName`); loaded ops take their saved name.
 * An op holds a weak reference to itself (`shared_from_this`) so that it can hand itself to the
 * computations it makes.
 *
 * Threads: `forward` and `backpropagate` run for different rows of a batch at once. An op writes
 * only row `index_in_batch` of its output and of its inputs' gradients; every sum into its own
 * parameter gradients and every mark of touched parameters must be race-free (atomic_utils.h).
 * All other operations run on one thread.
 */
class Op : public std::enable_shared_from_this<Op> {
 public:
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;

  /**
   * Called on one thread before a training batch's rows run: for an op that makes its training
   * state (optimizer arrays) on first use, so that it is made here, by parallel loops, and not
   * by the first row to need it while the others wait.
   */
  virtual void prepareTrainingBatch() {}

  /// Computes row `index_in_batch` of `output` from the same row of the inputs' tensors.
  virtual void forward(const ComputationList& inputs, const TensorPtr& output,
                       uint32_t index_in_batch, bool training) = 0;

  /**
   * Propagates the gradients of row `index_in_batch` of `output` into the inputs and parameters
   * (or, for an op that sums its parameter gradients in `backpropagateBatch`, into the inputs).
   */
  virtual void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                             uint32_t index_in_batch) = 0;

  /**
   * Called on one thread once every row of the batch has been backpropagated, for each
   * computation of the op (in reverse computation order), with the first `batch_size` rows of
   * `output` holding their gradients: for an op that adds the parameter gradients of the whole
   * batch here, row after row in batch order, so that they come out the same on any number of
   * threads. Its loops may run in parallel.
   */
  virtual void backpropagateBatch(const ComputationList& inputs, const TensorPtr& output,
                                  uint32_t batch_size) {}

  /**
   * `forward` of an explanation (`Model::explainOnBatch`): computes the same row, labels
   * included when `training`, and leaves the op exactly as it was: no marks of touched rows,
   * density flags or anything else kept for the next update. By default `forward`, for an op
   * whose forward writes nothing but the row.
   */
  virtual void forwardForExplanation(const ComputationList& inputs, const TensorPtr& output,
                                     uint32_t index_in_batch, bool training) {
    forward(inputs, output, index_in_batch, training);
  }

  /**
   * `backpropagate` of an explanation: the same gradients reach row `index_in_batch` of the
   * inputs, and the op's parameter gradients, marks and optimizer state stay as they were. By
   * default `backpropagate`, for an op whose per-row step writes into the rows only (one without
   * parameters, or one that sums its parameter gradients in `backpropagateBatch`).
   */
  virtual void backpropagateForExplanation(const ComputationList& inputs,
                                           const TensorPtr& output, uint32_t index_in_batch) {
    backpropagate(inputs, output, index_in_batch);
  }

  /// One optimizer step over the gradients gathered during the batch.
  virtual void updateParameters(float learning_rate, uint32_t train_steps) = 0;

  /// Output dimension.
  virtual uint32_t dim() const = 0;

  /// Entries per output row for these inputs; empty when the count cannot be told.
  virtual std::optional<uint32_t> nonzeros(const ComputationList& inputs,
                                           bool use_sparsity) const = 0;

  virtual void disableSparseParameterUpdates() = 0;
  virtual void enableSparseParameterUpdates() = 0;

  /// The op's gradient arrays, in the same order as `parameters`.
  virtual std::vector<std::vector<float>*> gradients() = 0;

  /// The op's parameter arrays.
  virtual std::vector<std::vector<float>*> parameters() = 0;

  /// Writes a one-line description of the op applied to `inputs`, producing `output`.
  virtual void summary(std::ostream& summary, const ComputationList& inputs,
                       const Computation* output) const = 0;

  /// Whether the op's saved form includes its optimizer state; ignored by default.
  virtual void shouldSaveOptimizer(bool should_save_optimizer) {}

  /// Tells the op about a model that uses it; ignored by default.
  virtual void registerModel(const std::weak_ptr<model::Model>& model) {}

  /**
   * Called for every computation of a model that was just loaded, with that computation's
   * inputs as saved. An op whose saved body alone cannot tell whether it fits its inputs (their
   * number or dimensions) checks that here and throws std::runtime_error when it does not, so
   * that a bad file fails to load instead of failing in the first pass. Accepts by default.
   */
  virtual void checkLoadedInputs(const ComputationList& inputs) const {}

  virtual ~Op();

  const std::string& name() const { return name_; }
  void setName(const std::string& name) { name_ = name; }

  /**
   * Whether `address` is the start of an `Op` alive right now. Loaders use it to refuse an
   * archive whose pointer record names an object of another type.
   */
  static bool isLiveOp(const void* address);

 protected:
  explicit Op(std::string name);

  std::string name_;
};

}  // namespace lumora::tarn::nn

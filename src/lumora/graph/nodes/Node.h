#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lumora/module/TarnVector.h"

namespace lumora::tarn {

class FullyConnectedLayer;

/** Where a node is in its life cycle; derived from the node's fields, never stored. */
enum class NodeState : uint32_t {
  Constructed = 0,
  PredecessorsSet = 1,
  Compiled = 2,
  PreparedForBatchProcessing = 3,
};

/**
 * One node of a first-generation graph: it owns the output vectors of one batch (one
 * `TarnVector` per sample), computes them from its predecessors' vectors (`forward`), adds
 * gradients into its predecessors' vectors and its own parameters (`backpropagate`) and updates
 * its parameters.
 *
 * Life cycle: wired (`PredecessorsSet`), then `compile`d, then prepared for a batch size. Every
 * kind derives its state from its own fields and refuses operations that its state does not
 * allow with a `NodeStateMachineError`. The guarded operations of this class are the ones callers
 * use; the `...Impl` hooks are the kinds' own.
 *
 * Thread safety: `forward` and `backpropagate` run concurrently for different samples and touch
 * only the vectors of their sample and the layers' race-free gradients. Everything else runs on
 * one thread.
 *
 * Saved form: a presence byte (0 = a name follows) and the name, then the kind's fields. Nodes
 * are shared and saved through shared pointers, under the kind's registered name.
 */
class Node {
 public:
  virtual uint32_t outputDim() const = 0;
  virtual bool isInputNode() const = 0;
  /// Creates missing optimizer state of the node's parameters.
  virtual void initOptimizer() = 0;
  virtual void disableSparseParameterUpdates() = 0;
  virtual void saveWithOptimizer(bool should_save_optimizer) = 0;
  virtual ~Node();
  virtual bool hasParameters() const = 0;
  /// The kind string: "input", "fc", "embedding", "concat", "layer_norm", ...
  virtual std::string type() const = 0;
  virtual void compile() = 0;

 protected:
  virtual std::vector<std::shared_ptr<FullyConnectedLayer>> getInternalFullyConnectedLayersImpl()
      const = 0;
  virtual void prepareForBatchProcessingImpl(uint32_t batch_size, bool use_sparsity) = 0;
  virtual uint32_t numNonzerosInOutputImpl() const = 0;

 public:
  /// Computes output vector `vec_index`; `labels` only reaches the output node while training.
  virtual void forward(uint32_t vec_index, const TarnVector* labels) = 0;
  virtual void backpropagate(uint32_t vec_index) = 0;
  virtual void updateParameters(float learning_rate, uint32_t train_step) = 0;
  virtual TarnVector& getOutputVector(uint32_t vec_index) = 0;

 protected:
  virtual std::vector<std::shared_ptr<Node>> getPredecessorsImpl() const = 0;

 public:
  /// Appends the node's summary line, newline included.
  virtual void summarize(std::ostream& summary, bool detailed) const = 0;
  virtual NodeState getState() const = 0;

  /// How many output vectors the node holds for its current batch (0 before preparation).
  virtual uint32_t numOutputVectors() const = 0;

  /// The node's name; requires a compiled node.
  const std::string& name() const;
  /// Names the node (the graph does so while compiling).
  void setName(const std::string& name) { name_ = name; }
  /// The name without a state check, "" when there is none; summaries use it.
  const std::string& summaryName() const;

  /// The output length after preparation; requires a prepared node.
  uint32_t numNonzerosInOutput() const;
  /// Requires a compiled node.
  std::vector<std::shared_ptr<FullyConnectedLayer>> getInternalFullyConnectedLayers() const;
  /// Requires wired predecessors.
  std::vector<std::shared_ptr<Node>> getPredecessors() const;
  /**
   * Allocates the output vectors for `batch_size` samples, replacing earlier ones; requires a
   * compiled node. Raises a runtime error when the output length comes out 0.
   */
  void prepareForBatchProcessing(uint32_t batch_size, bool use_sparsity);

  void freeze() { frozen_ = true; }
  void unfreeze() { frozen_ = false; }
  bool isFrozen() const { return frozen_; }

 protected:
  Node() = default;

  /// The state of the three facts every kind derives it from; other combinations raise.
  static NodeState deriveState(bool predecessors_set, bool compiled, bool prepared,
                               const char* invalid_state_text);

  /// The base part of the saved form (the name).
  template <class Archive>
  void saveBase(Archive& archive) const;
  template <class Archive>
  void loadBase(Archive& archive);

 private:
  std::optional<std::string> name_;
  bool frozen_ = false;
};

}  // namespace lumora::tarn

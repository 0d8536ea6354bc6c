#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumora/graph/InferenceOutputTracker.h"

namespace lumora {
class TarnBatch;
class TarnVector;
}  // namespace lumora

namespace lumora::dataset {
class InMemoryDataset;
}  // namespace lumora::dataset

namespace lumora::tarn {

class DatasetContext;
class EmbeddingLayer;
class EvalConfig;
class FullyConnectedLayer;
class Input;
class LossFunction;
class Metric;
class MetricAggregator;
class Node;
class TrainConfig;
struct ValidationContext;

/**
 * The first-generation model: nodes in execution order (the last is the output), the input nodes
 * that the input datasets feed, the fully connected layers of the nodes and one loss. A graph
 * holding a loss is compiled. Training is driven from outside one batch at a time
 * (`DistributedTrainingWrapper`): set the inputs, `trainOnBatch`, exchange gradients,
 * `updateParameters`, `logAndSaveIfNeeded`.
 *
 * Node outputs are allocated for the largest batch seen and reused; another sparsity setting or
 * a larger batch prepares them again, and every evaluation ends unprepared.
 *
 * Saved form (binary archive, no version): u64 count and the nodes as polymorphic pointers, the
 * output node, u64 count and the input nodes, u64 count and the layers (references to the nodes'
 * layers), the loss (polymorphic, null when uncompiled), u32 epoch, u32 train steps and u64
 * trained samples. Loading checks the structure (see `loadFromStream`).
 *
 * Not thread-safe; the per-sample loops inside run in parallel.
 */
class TarnGraph {
 public:
  /// The metrics of an evaluation by name (plus "test_time") and the kept outputs.
  struct EvaluationResult {
    std::unordered_map<std::string, double> metrics;
    InferenceOutputTracker output;
  };

  /**
   * Builds and compiles a graph from wired nodes: execution order is depth first from `output`,
   * every node named after its kind and per-kind count ("input_1", "fc_2"). Every input node
   * reached must be one of `inputs`.
   * @throws GraphCompilationFailure for an unlisted input, and the nodes' compile errors
   */
  static std::shared_ptr<TarnGraph> make(const std::vector<std::shared_ptr<Input>>& inputs,
                                         const std::shared_ptr<Node>& output,
                                         std::shared_ptr<LossFunction> loss);

  /// Refuses an uncompiled graph or a context without labels; initialises the optimizers.
  void verifyCanTrain(const DatasetContext& context);
  void verifyInputDatasetCount(const DatasetContext& context) const;

  /**
   * One training step on the batch already given to the input nodes: gradients stay in the
   * layers and every metric records each sample. Labels and tokens are checked before the
   * parallel loop (std::invalid_argument; `trainedSamples` has already grown then).
   */
  void trainOnBatch(const TarnBatch& labels, MetricAggregator& metrics);

  /// One parameter update with the hash-table schedule; both intervals at least 1.
  void updateParameters(float learning_rate, uint32_t rebuild_interval,
                        uint32_t reconstruct_interval);

  /// The training log line and the periodic ".last.tarn" checkpoint, by the configuration.
  void logAndSaveIfNeeded(const TrainConfig& config, const MetricAggregator& metrics);

  /// @throws std::invalid_argument for inconsistent datasets, labels or settings
  EvaluationResult evaluate(const std::vector<std::shared_ptr<dataset::InMemoryDataset>>& inputs,
                            const std::shared_ptr<dataset::InMemoryDataset>& labels,
                            const EvalConfig& eval_config);

  /// Evaluates on the validation data; saves ".best.tarn" when its save-best metric improves.
  std::unordered_map<std::string, double> validateAndSaveIfBest(
      const TrainConfig& config, const ValidationContext& validation);

  /// Atomic: a failed save keeps the previous file. @throws NodeStateMachineError uncompiled
  void save(const std::string& path) const;
  void saveToStream(std::ostream& out) const;

  /**
   * Reads a saved graph. Besides the nodes' own checks, the output must be the last node,
   * every predecessor an earlier node or a listed input, layer sizes must match their
   * predecessors and the layers must be the nodes' layers; otherwise std::runtime_error.
   */
  static std::shared_ptr<TarnGraph> loadFromStream(std::istream& in);

  void setSaveWithOptimizer(bool should_save_optimizer);
  void freezeHashTables(bool insert_labels_if_not_found);
  void disableSparseParameterUpdates();

  void prepareForBatchProcessing(uint32_t batch_size, bool use_sparsity);
  void forwardSample(uint32_t vec_index, const TarnVector* labels);
  void inferBatch(uint32_t batch_size, const TarnBatch* labels, MetricAggregator& metrics,
                  bool use_sparsity);

  bool isCompiled() const { return loss_ != nullptr; }
  const std::vector<std::shared_ptr<Node>>& nodes() const { return nodes_; }
  const std::shared_ptr<Node>& output() const { return output_; }
  const std::vector<std::shared_ptr<Input>>& inputs() const { return inputs_; }
  const std::vector<std::shared_ptr<FullyConnectedLayer>>& internalFullyConnectedLayers() const {
    return layers_;
  }
  const std::shared_ptr<LossFunction>& loss() const { return loss_; }
  uint64_t trainedSamples() const { return trained_samples_; }
  uint32_t epoch() const { return epoch_; }
  void incrementEpoch() { epoch_++; }
  uint32_t trainSteps() const { return train_steps_; }
  uint32_t preparedBatchSize() const { return prepared_batch_size_; }
  bool preparedSparsity() const { return prepared_sparsity_; }

 private:
  TarnGraph() = default;

  /// Creates the optimizer state that nodes lack.
  void initOptimizers();
  /// Checks the loaded structure; see `loadFromStream`.
  void verifyLoadedStructure() const;
  /// The embedding layers with their token inputs, for the token check before a loop.
  void collectTokenReaders();
  /// Refuses token vectors that an embedding layer cannot read, before any sample runs.
  void checkTokens(uint32_t batch_size) const;
  void checkInputBatchSizes(uint32_t batch_size) const;
  void requireCompiledForSave() const;

  std::vector<std::shared_ptr<Node>> nodes_;
  std::shared_ptr<Node> output_;
  std::vector<std::shared_ptr<Input>> inputs_;
  std::vector<std::shared_ptr<FullyConnectedLayer>> layers_;
  uint64_t trained_samples_ = 0;
  std::shared_ptr<LossFunction> loss_;
  uint32_t epoch_ = 0;
  uint32_t train_steps_ = 0;
  uint32_t prepared_batch_size_ = 0;
  bool prepared_sparsity_ = false;
  double best_metric_value_ = 0.0;
  std::shared_ptr<Metric> save_per_best_metric_;

  std::vector<std::pair<const EmbeddingLayer*, Input*>> token_readers_;
};

}  // namespace lumora::tarn

/*
 * Compiles the nodes reachable backwards from one output into an execution order, then trains,
 * infers and evaluates the graph batch by batch. make orders the nodes depth-first with
 * predecessors first, names and compiles them, and gathers their fully connected layers for
 * hash-table work. Training runs the forward pass, loss gradients and backpropagation per sample
 * in parallel, and updateParameters later applies the gradients and rebuilds hash tables on a step
 * schedule. evaluate loops the same forward pass over datasets and collects metrics and outputs.
 * Node preparation for a batch size and sparsity setting is reused until a larger batch or another
 * setting arrives.
 */
#include "lumora/graph/TarnGraph.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "lumora/dataset/loading/InMemoryDataset.h"
#include "lumora/engine/layers/EmbeddingLayer.h"
#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/engine/train/EvalConfig.h"
#include "lumora/engine/train/Metric.h"
#include "lumora/engine/train/TrainConfig.h"
#include "lumora/graph/DatasetContext.h"
#include "lumora/graph/LossFunction.h"
#include "lumora/graph/MetricAggregator.h"
#include "lumora/graph/batch_checks.h"
#include "lumora/graph/nodes/EmbeddingNode.h"
#include "lumora/graph/nodes/Input.h"
#include "lumora/graph/nodes/Node.h"
#include "lumora/module/Check.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/ProgressBar.h"
#include "lumora/module/TarnBatch.h"
#include "lumora/module/argument_checks.h"
#include "lumora/module/logging.h"
#include "lumora/module/parallel.h"

namespace lumora::tarn {

namespace {

constexpr const char* kLabelCheckName = "Passed in label TarnVector is larger than the output dim";

/// Depth-first, predecessors first: the execution order of the nodes reachable from `node`.
void visit(const std::shared_ptr<Node>& node, const std::unordered_set<const Node*>& inputs,
           std::unordered_set<const Node*>& seen, std::vector<std::shared_ptr<Node>>& order) {
  // Compilation stops here for a null predecessor, and below for an input node outside the
  // declared inputs.
  if (node == nullptr) {
    throw GraphCompilationFailure("A node of the graph has no predecessor set.");
  }
  if (node->isInputNode()) {
    if (inputs.count(node.get()) == 0) {
      throw GraphCompilationFailure(
          "The graph reaches an input node that is not among its inputs.");
    }
    // Input nodes are never added to the order; make compiles them separately. So nodes_ holds
    // only computing nodes and ends with the output.
    return;
  }
  // A node is marked before its predecessors are visited, so a shared predecessor appears once and
  // a cycle ends the recursion instead of looping.
  if (!seen.insert(node.get()).second) {
    return;
  }
  for (const auto& predecessor : node->getPredecessors()) {
    visit(predecessor, inputs, seen, order);
  }
  order.push_back(node);
}

}  // namespace

std::shared_ptr<TarnGraph> TarnGraph::make(const std::vector<std::shared_ptr<Input>>& inputs,
                                           const std::shared_ptr<Node>& output,
                                           std::shared_ptr<LossFunction> loss) {
  LUMORA_CHECK_ARG(output != nullptr && !output->isInputNode(),
                   "The output of a graph must be a node other than an input.");
  std::unordered_set<const Node*> input_set;
  for (const auto& input : inputs) {
    LUMORA_CHECK_ARG(input != nullptr, "Inputs of a graph must not be None.");
    input_set.insert(input.get());
  }
  std::shared_ptr<TarnGraph> graph(new TarnGraph());
  std::unordered_set<const Node*> seen;
  visit(output, input_set, seen, graph->nodes_);

  std::unordered_map<std::string, uint32_t> counts;
  // Names come from per-type counters over the whole graph, inputs first: for a type T, the first
  // node gets T_1 and the next T_2.
  auto name = [&counts](Node& node) {
    const std::string type = node.type();
    node.setName(type + "_" + std::to_string(++counts[type]));
  };
  for (const auto& input : inputs) {
    name(*input);
    input->compile();
  }
  for (const auto& node : graph->nodes_) {
    name(*node);
    node->compile();
    // Each node's returned layers go into layers_, the list that the batch, hash-table and
    // freezing steps below walk.
    for (auto& layer : node->getInternalFullyConnectedLayers()) {
      graph->layers_.push_back(std::move(layer));
    }
  }
  graph->output_ = output;
  graph->inputs_ = inputs;
  graph->loss_ = std::move(loss);
  graph->collectTokenReaders();
  return graph;
}

void TarnGraph::collectTokenReaders() {
  token_readers_.clear();
  for (const auto& node : nodes_) {
    if (auto* embedding = dynamic_cast<EmbeddingNode*>(node.get())) {
      // Each embedding node's layer is paired with its first predecessor read as an input node, so
      // checkTokens can validate that input's vectors before a batch runs.
      auto* input = dynamic_cast<Input*>(embedding->getPredecessors().front().get());
      token_readers_.emplace_back(embedding->layer().get(), input);
    }
  }
}

void TarnGraph::verifyCanTrain(const DatasetContext& context) {
  if (!isCompiled()) {
    throw std::logic_error("Graph must be compiled before training");
  }
  if (context.labels() == nullptr) {
    throw std::invalid_argument("Must pass in labels for training.");
  }
  initOptimizers();
  verifyInputDatasetCount(context);
}

void TarnGraph::verifyInputDatasetCount(const DatasetContext& context) const {
  if (context.numInputDatasets() != inputs_.size()) {
    throw std::invalid_argument("Wrong number of dataset inputs, expected " +
                                std::to_string(inputs_.size()) + " but received " +
                                std::to_string(context.numInputDatasets()) + ".");
  }
}

void TarnGraph::prepareForBatchProcessing(uint32_t batch_size, bool use_sparsity) {
  // The current preparation is reused for any batch no larger than the prepared one with the same
  // sparsity. If prepared for 256, a batch of 100 skips, while a batch of 300 or a change of
  // sparsity prepares every node again.
  if (batch_size <= prepared_batch_size_ && use_sparsity == prepared_sparsity_) {
    return;
  }
  // Unprepared until every node is, so that a failure prepares again next time.
  prepared_batch_size_ = 0;
  prepared_sparsity_ = false;
  for (const auto& node : nodes_) {
    node->prepareForBatchProcessing(batch_size, use_sparsity);
  }
  prepared_batch_size_ = batch_size;
  prepared_sparsity_ = use_sparsity;
}

void TarnGraph::forwardSample(uint32_t vec_index, const TarnVector* labels) {
  // nodes_ is never empty here, because the output is not an input and is always appended. Only
  // the last node, the output, receives the labels.
  const size_t last = nodes_.size() - 1;
  for (size_t j = 0; j < last; j++) {
    nodes_[j]->forward(vec_index, nullptr);
  }
  nodes_[last]->forward(vec_index, labels);
}

void TarnGraph::checkInputBatchSizes(uint32_t batch_size) const {
  for (const auto& input : inputs_) {
    if (input->numOutputVectors() != batch_size) {
      throw std::invalid_argument(fmt::format(
          "Expected input batches of {} vectors to match the labels, but an input holds {}.",
          batch_size, input->numOutputVectors()));
    }
  }
}

void TarnGraph::checkTokens(uint32_t batch_size) const {
  for (const auto& [layer, input] : token_readers_) {
    for (uint32_t i = 0; i < batch_size; i++) {
      layer->checkTokens(input->getOutputVector(i));
    }
  }
}

void TarnGraph::initOptimizers() {
  // A no-op for nodes that have their optimizer state; the kernels need it to train.
  for (const auto& node : nodes_) {
    node->initOptimizer();
  }
}

void TarnGraph::trainOnBatch(const TarnBatch& labels, MetricAggregator& metrics) {
  if (!isCompiled()) {
    throw std::logic_error("Graph must be compiled before training");
  }
  initOptimizers();
  const uint32_t batch_size = labels.getBatchSize();
  trained_samples_ += batch_size;
  // Label vectors are checked against the output dimension before any node runs, which is the
  // precondition lossGradients relies on for dense labels.
  verifyBatchVectors(labels, output_->outputDim(), std::nullopt, kLabelCheckName);
  checkInputBatchSizes(batch_size);
  checkTokens(batch_size);
  prepareForBatchProcessing(batch_size, /* use_sparsity= */ true);

  const auto& metric_list = metrics.metrics();
  const LossFunction& loss = *loss_;
  // Each layer is told a batch is starting before the parallel loop, and applies it after,
  // bracketing the per-sample work.
  for (const auto& layer : layers_) {
    layer->beginTrainingBatch();
  }
  // Each sample works only on its own output vectors, index i, in every node, and the loss object
  // is only read.
  parallelFor(0, batch_size, [&](int64_t sample) {
    const auto i = static_cast<uint32_t>(sample);
    const TarnVector& label = labels[i];
    forwardSample(i, &label);
    // The gradients of every node are zeroed before the loss writes the output's, so
    // backpropagation into any vector starts from zero for this sample.
    for (const auto& node : nodes_) {
      node->getOutputVector(i).zeroOutGradients();
    }
    TarnVector& output = output_->getOutputVector(i);
    loss.lossGradients(output, label, batch_size);
    // Nodes run in reverse execution order, so each node backpropagates only after every node that
    // consumes it.
    for (size_t j = nodes_.size(); j-- > 0;) {
      nodes_[j]->backpropagate(i);
    }
    for (const auto& metric : metric_list) {
      metric->record(output, label);
    }
  });
  // Labels that the rows found missing from frozen tables go in after the rows, in batch order.
  for (const auto& layer : layers_) {
    layer->applyTrainingBatch();
  }
}

void TarnGraph::updateParameters(float learning_rate, uint32_t rebuild_interval,
                                 uint32_t reconstruct_interval) {
  checkLearningRate(learning_rate);
  LUMORA_CHECK_ARG(rebuild_interval > 0 && reconstruct_interval > 0,
                   "The rebuild and reconstruct intervals must be at least 1.");
  initOptimizers();
  // train_steps_ counts update calls, and the incremented value is what the nodes and the schedule
  // below see.
  const uint32_t step = ++train_steps_;
  for (const auto& node : nodes_) {
    if (!node->isFrozen()) {
      node->updateParameters(learning_rate, step);
    }
  }
  // A step is scheduled when its remainder is one less than the interval: with interval 4 that is
  // steps 3, 7 and 11, and interval 1 matches every step. Reconstruction also rebuilds the tables
  // and takes precedence over a plain rebuild on the same step.
  if (step % reconstruct_interval == reconstruct_interval - 1) {
    for (const auto& layer : layers_) {
      layer->reconstructHashFunctions();
    }
    for (const auto& layer : layers_) {
      layer->buildHashTables();
    }
  } else if (step % rebuild_interval == rebuild_interval - 1) {
    for (const auto& layer : layers_) {
      layer->buildHashTables();
    }
  }
}

void TarnGraph::logAndSaveIfNeeded(const TrainConfig& config, const MetricAggregator& metrics) {
  const uint32_t step = train_steps_;
  const uint32_t log_frequency = config.logLossFrequency();
  // A frequency of 0 disables logging; otherwise it logs on steps divisible by the frequency.
  // Formatting is skipped when info logging is off.
  if (log_frequency != 0 && step % log_frequency == 0 && logging::infoEnabled()) {
    logging::info(
        fmt::format("train | epoch {} | train_steps {} | {}", epoch_, step, metrics.summary()));
  }
  const auto& save_context = config.saveContext();
  // A save frequency of 0 disables periodic saves, and each save overwrites the one file
  // prefix.last.tarn.
  if (save_context && save_context->frequency != 0 && step % save_context->frequency == 0) {
    const std::string path = save_context->prefix + ".last.tarn";
    if (logging::infoEnabled()) {
      logging::info(fmt::format("Saving most recent model to {}", path));
    }
    save(path);
  }
}

void TarnGraph::inferBatch(uint32_t batch_size, const TarnBatch* labels,
                           MetricAggregator& metrics, bool use_sparsity) {
  // Runs every node forward without labels for each sample, and records metrics only when labels
  // are given. The input nodes must already hold the batch.
  checkInputBatchSizes(batch_size);
  checkTokens(batch_size);
  prepareForBatchProcessing(batch_size, use_sparsity);
  const auto& metric_list = metrics.metrics();
  parallelFor(0, batch_size, [&](int64_t sample) {
    const auto i = static_cast<uint32_t>(sample);
    for (const auto& node : nodes_) {
      node->forward(i, nullptr);
    }
    if (labels != nullptr) {
      const TarnVector& output = output_->getOutputVector(i);
      for (const auto& metric : metric_list) {
        metric->record(output, (*labels)[i]);
      }
    }
  });
}

TarnGraph::EvaluationResult TarnGraph::evaluate(
    const std::vector<std::shared_ptr<dataset::InMemoryDataset>>& inputs,
    const std::shared_ptr<dataset::InMemoryDataset>& labels, const EvalConfig& eval_config) {
  // Building the context first checks the datasets' consistency, before the graph and the
  // configuration are checked.
  DatasetContext context(inputs, labels);
  MetricAggregator metrics(eval_config.metrics());
  if (!isCompiled()) {
    throw std::logic_error("Graph must be compiled before inference");
  }
  if (labels == nullptr && !metrics.metrics().empty()) {
    throw std::invalid_argument("Cannot track accuracy metrics without labels");
  }
  if (!eval_config.shouldReturnActivations() && metrics.metrics().empty()) {
    throw std::invalid_argument(
        "Doing evaluation without metrics or activations is a no-op. Did you forget to specify "
        "this in the EvalConfig?");
  }
  verifyInputDatasetCount(context);
  if (labels != nullptr) {
    for (const TarnBatch& batch : *labels) {
      verifyBatchVectors(batch, output_->outputDim(), std::nullopt, kLabelCheckName);
    }
  }
  const auto& first = *context.allDatasets().front();
  // Lengths and batch sizes are cast to 32 bits below, so anything larger is refused here.
  LUMORA_CHECK_ARG(first.len() <= UINT32_MAX && first.batchSize() <= UINT32_MAX,
                   "Cannot evaluate more than 2^32 - 1 samples at once.");
  const bool sparse = eval_config.useSparseInference();
  const uint64_t num_batches = first.numBatches();

  // Every exit, a failed batch included, leaves the nodes to be prepared again.
  struct Unprepare {
    TarnGraph& graph;
    ~Unprepare() {
      graph.prepared_batch_size_ = 0;
      graph.prepared_sparsity_ = false;
    }
  } unprepare{*this};

  // Preparation happens once for the full batch size, and a smaller last batch then reuses it.
  prepareForBatchProcessing(static_cast<uint32_t>(first.batchSize()), sparse);
  InferenceOutputTracker tracker(*output_, eval_config.shouldReturnActivations(),
                                 static_cast<uint32_t>(first.len()));
  auto bar = ProgressBar::makeOptional(eval_config.verbose(), "evaluate",
                                       static_cast<uint32_t>(num_batches));
  const auto start = std::chrono::steady_clock::now();
  const auto& callback = eval_config.outputCallback();
  for (uint64_t b = 0; b < num_batches; b++) {
    context.setInputs(b, inputs_);
    // The batch size is read from the first dataset's own batch, so a short final batch is
    // handled.
    const auto batch_size = static_cast<uint32_t>(first[b].getBatchSize());
    inferBatch(batch_size, labels ? &context.labelBatch(b) : nullptr, metrics, sparse);
    if (bar) {
      bar->increment();
    }
    if (callback) {
      for (uint32_t j = 0; j < batch_size; j++) {
        (*callback)(output_->getOutputVector(j));
      }
    }
    // Rows are saved after the callback has seen them, and the tracker rejects more rows than the
    // first dataset's length.
    tracker.saveOutputBatch(*output_, batch_size);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const int64_t millis =
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;

  if (bar || logging::infoEnabled()) {
    const std::string line =
        fmt::format("evaluate | epoch {} | train_steps {} | {} | eval_batches {} | time {}ms",
                    epoch_, train_steps_, metrics.summary(), num_batches, millis);
    logging::info(line);
    if (bar) {
      bar->close(line);
    }
  }
  // One append on a fresh aggregator leaves one value per name, which firstValues reads back.
  // test_time is added afterwards, so it has no history.
  metrics.appendValuesAndReset();
  EvaluationResult result{metrics.firstValues(), std::move(tracker)};
  result.metrics["test_time"] = static_cast<double>(millis);
  return result;
}

std::unordered_map<std::string, double> TarnGraph::validateAndSaveIfBest(
    const TrainConfig& config, const ValidationContext& validation) {
  LUMORA_CHECK_ARG(validation.datasets.size() >= 2,
                   "Expected at least 1 validation input and 1 label.");
  // The last validation dataset is the labels and all earlier ones are inputs, matching the layout
  // that setDatasets expects.
  std::vector<std::shared_ptr<dataset::InMemoryDataset>> inputs(validation.datasets.begin(),
                                                                 validation.datasets.end() - 1);
  EvaluationResult result = evaluate(inputs, validation.datasets.back(), validation.eval_config);

  const auto& save_context = config.saveContext();
  if (save_context && !validation.save_best_per_metric.empty()) {
    // The save-per-best metric is created on the first call and then kept, with its best value
    // starting at the metric's worst. The first result is therefore compared against that worst
    // value.
    if (save_per_best_metric_ == nullptr) {
      save_per_best_metric_ = makeMetric(validation.save_best_per_metric);
      best_metric_value_ = save_per_best_metric_->worst();
    }
    const std::string name = save_per_best_metric_->name();
    auto found = result.metrics.find(name);
    // A missing metric is only logged, and nothing is saved for this validation.
    if (found == result.metrics.end()) {
      logging::error(fmt::format(
          "Metric {} to be used for save-per-best not found in tracked metrics. ", name));
    } else if (save_per_best_metric_->betterThan(found->second, best_metric_value_)) {
      best_metric_value_ = found->second;
      const std::string path = save_context->prefix + ".best.tarn";
      if (logging::infoEnabled()) {
        logging::info(fmt::format("Saving best model to {}", path));
      }
      save(path);
    }
  }
  return std::move(result.metrics);
}

void TarnGraph::setSaveWithOptimizer(bool should_save_optimizer) {
  for (const auto& node : nodes_) {
    node->saveWithOptimizer(should_save_optimizer);
  }
}

void TarnGraph::freezeHashTables(bool insert_labels_if_not_found) {
  for (const auto& layer : layers_) {
    // Every layer is frozen first without label insertion. The output node's layers then get a
    // second call with insertion when it is requested.
    layer->freezeHashTables(false);
  }
  if (insert_labels_if_not_found) {
    for (const auto& layer : output_->getInternalFullyConnectedLayers()) {
      layer->freezeHashTables(true);
    }
  }
}

void TarnGraph::disableSparseParameterUpdates() {
  for (const auto& node : nodes_) {
    node->disableSparseParameterUpdates();
  }
}

}  // namespace lumora::tarn

/*
 * Tests of training and evaluation on small TarnGraph models, built mostly by TwoLayerGraph and
 * fed by synthetic denseRows datasets. Some tests drive the graph directly
 * (prepareForBatchProcessing, trainOnBatch, updateParameters), and others go through
 * DistributedTrainingWrapper. RecordingIndex replaces the output layer's neuron index so that hash
 * table builds can be read back as a string of events. Several tests run one batch under a chosen
 * OpenMP thread count, restore the previous count, and compare gradients or saved hash tables
 * across counts. The last test checks the order in which DatasetContext validates dataset counts
 * and batch sizes.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/loading/InMemoryDataset.h"
#include "lumora/engine/layers/EmbeddingLayer.h"
#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/engine/layers/NeuronIndex.h"
#include "lumora/engine/train/EvalConfig.h"
#include "lumora/engine/train/TrainConfig.h"
#include "lumora/graph/DatasetContext.h"
#include "lumora/graph/DistributedTrainingWrapper.h"
#include "lumora/graph/LossFunction.h"
#include "lumora/graph/MetricAggregator.h"
#include "lumora/graph/TarnGraph.h"
#include "lumora/graph/nodes/EmbeddingNode.h"
#include "lumora/graph/nodes/FullyConnectedNode.h"
#include "lumora/graph/nodes/Input.h"
#include "lumora/graph/python/GradientReference.h"
#include "lumora/hashtable/SampledHashTable.h"
#include "lumora/module/TarnBatch.h"

namespace lumora::tarn {
namespace {

using DatasetPtr = std::shared_ptr<dataset::InMemoryDataset>;

/// Picks the first `len` neurons and records every build: 'r' with new hash functions, else 'b'.
class RecordingIndex final : public nn::NeuronIndex {
 public:
  // The input and labels are ignored, so a sparse output always holds neurons 0 to len-1 and its
  // results do not depend on the hash table.
  void query(const TarnVector& input, TarnVector& output, const TarnVector* labels) const final {
    for (uint32_t i = 0; i < output.len; i++) {
      output.active_neurons[i] = i;
    }
  }
  // One update can call this more than once, so the string keeps the call order: "rb" is a call
  // with a new seed followed by one without.
  void buildIndex(const std::vector<float>& weights, uint32_t dim, bool use_new_seed) final {
    events += use_new_seed ? 'r' : 'b';
  }
  // These hooks are no-ops because the tests observe builds only.
  void autotuneForNewSparsity(uint32_t, uint32_t, float, bool) final {}
  void insertLabelsIfNotFound() final {}
  void summarize(std::ostream& summary) const final {}

  // Tests clear this before each update so that it holds only that update's calls.
  std::string events;
};

/// Dense rows of `dim` (row r has value 1 at r % dim) in batches of `batch_size`.
DatasetPtr denseRows(uint32_t rows, uint32_t dim, uint32_t batch_size, uint32_t offset = 0) {
  // Each row has 1 at (r + offset) % dim and another 0.5 at (r * 7 + 3) % dim; for dim 6 and r 0
  // these are positions 0 and 3. When both positions coincide, as for every row when dim is 3 and
  // offset is 0, the row holds a single 1.5.
  std::vector<TarnBatch> batches;
  for (uint32_t start = 0; start < rows; start += batch_size) {
    std::vector<TarnVector> vectors;
    // The last batch takes whatever rows remain: 999 rows in batches of 100 give nine batches of
    // 100 and one of 99.
    for (uint32_t r = start; r < std::min(rows, start + batch_size); r++) {
      std::vector<float> values(dim, 0.0F);
      values[(r + offset) % dim] = 1.0F;
      values[(r * 7 + 3) % dim] += 0.5F;
      vectors.push_back(TarnVector::makeDenseVector(values));
    }
    batches.emplace_back(std::move(vectors));
  }
  return std::make_shared<dataset::InMemoryDataset>(std::move(batches));
}

/// Input(input_dim) -> FC(hidden, relu) -> FC(output_dim, sparsity, softmax) -> cross entropy.
struct TwoLayerGraph {
  // The nodes are neither named nor compiled here; TarnGraph::make names them (fc_1, fc_2,
  // input_1), and these graphs train without any further compile call. With output_dim 20 and
  // sparsity 0.5, a prepared sparse output holds 10 neurons.
  TwoLayerGraph(uint32_t input_dim, uint32_t hidden, uint32_t output_dim, float sparsity = 1.0F)
      : input(Input::make(input_dim)),
        hidden_fc(FullyConnectedNode::make(hidden, "relu")),
        output_fc(FullyConnectedNode::make(output_dim, sparsity, "softmax")) {
    hidden_fc->addPredecessor(input);
    output_fc->addPredecessor(hidden_fc);
    graph = TarnGraph::make({input}, output_fc, getLossFunction("CategoricalCrossEntropyLoss"));
  }

  std::shared_ptr<Input> input;
  std::shared_ptr<FullyConnectedNode> hidden_fc;
  std::shared_ptr<FullyConnectedNode> output_fc;
  std::shared_ptr<TarnGraph> graph;
};

TEST(TarnGraph, BuilderNamesNodesByKindInExecutionOrder) {
  TwoLayerGraph g(6, 5, 4);
  // nodes() lists only the two fully connected nodes, in execution order; the input node is not
  // part of it, even though it still gets a name.
  ASSERT_EQ(g.graph->nodes().size(), 2U);
  EXPECT_EQ(g.graph->nodes()[0]->name(), "fc_1");
  EXPECT_EQ(g.graph->nodes()[1]->name(), "fc_2");
  EXPECT_EQ(g.input->name(), "input_1");
  EXPECT_EQ(g.graph->output(), g.output_fc);
  EXPECT_EQ(g.graph->internalFullyConnectedLayers().size(), 2U);
}

TEST(TarnGraph, HashTableScheduleFollowsTheIntervals) {
  struct Case {
    uint32_t rebuild;
    uint32_t reconstruct;
    std::vector<std::string> events;  // per update 1..9
  };
  // With rebuild 3, a plain build happens on updates 2, 5 and 8. With reconstruct 1, every update
  // builds with a new seed and then builds again.
  const std::vector<Case> cases = {
      {3, 1000, {"", "b", "", "", "b", "", "", "b", ""}},
      {3, 1, std::vector<std::string>(9, "rb")},
  };
  for (const Case& c : cases) {
    TwoLayerGraph g(6, 5, 20, 0.5F);
    auto index = std::make_shared<RecordingIndex>();
    g.output_fc->layer()->setNeuronIndex(index);
    // updateParameters runs here without any training step, so each node's optimizer is set up by
    // hand first.
    for (const auto& node : g.graph->nodes()) {
      node->initOptimizer();
    }
    EXPECT_EQ(g.graph->trainSteps(), 0U);
    for (uint32_t step = 1; step <= 9; step++) {
      index->events.clear();
      g.graph->updateParameters(0.01F, c.rebuild, c.reconstruct);
      // The streamed step number identifies which update failed, since the loop has no other
      // trace.
      EXPECT_EQ(index->events, c.events[step - 1]) << "update " << step;
    }
    EXPECT_EQ(g.graph->trainSteps(), 9U);
  }
}

TEST(TarnGraph, WrapperDefaultsRebuildEveryUpdateAndReconstructEverySecond) {
  TwoLayerGraph g(6, 5, 20, 0.5F);
  auto index = std::make_shared<RecordingIndex>();
  g.output_fc->layer()->setNeuronIndex(index);
  auto config = TrainConfig::makeConfig(0.01F, 1);
  DistributedTrainingWrapper wrapper(g.graph, config, 0);
  // 2048 rows in batches of 256 give the 8 batches checked below. Labels are 20 wide to match the
  // output layer.
  wrapper.setDatasets({denseRows(2048, 6, 256), denseRows(2048, 20, 256)});
  EXPECT_EQ(wrapper.numBatches(), 8U);
  std::vector<std::string> events;
  for (int step = 1; step <= 5; step++) {
    index->events.clear();
    wrapper.updateParameters();
    events.push_back(index->events);
  }
  // The wrapper's defaults build on every update and add a new-seed build on every second update,
  // starting with the first.
  EXPECT_EQ(events, (std::vector<std::string>{"rb", "b", "rb", "b", "rb"}));
}

TEST(TarnGraph, FrozenNodeKeepsItsWeightsWhileTheStepCounterAdvances) {
  TwoLayerGraph g(6, 5, 4);
  g.hidden_fc->freeze();
  DistributedTrainingWrapper wrapper(g.graph, TrainConfig::makeConfig(0.1F, 1), 0);
  wrapper.setDatasets({denseRows(8, 6, 4), denseRows(8, 4, 4)});
  // The weights are copied before the step, so the comparisons below see whether the step changed
  // them.
  const std::vector<float> frozen = g.hidden_fc->layer()->weights();
  const std::vector<float> trained = g.output_fc->layer()->weights();
  wrapper.computeAndStoreBatchGradients(0);
  wrapper.updateParameters();
  EXPECT_EQ(g.hidden_fc->layer()->weights(), frozen);
  EXPECT_NE(g.output_fc->layer()->weights(), trained);
  EXPECT_EQ(g.graph->trainSteps(), 1U);
  // trainedSamples counts the 4 rows of batch 0; the frozen node still lets the step counter
  // advance.
  EXPECT_EQ(g.graph->trainedSamples(), 4U);
}

TEST(TarnGraph, NodesArePreparedOnlyForLargerBatchesOrAnotherSparsity) {
  TwoLayerGraph g(6, 5, 20, 0.5F);
  auto inputs = denseRows(100, 6, 100);
  auto labels = denseRows(100, 20, 100);
  DatasetContext context({inputs}, labels);
  g.graph->verifyCanTrain(context);
  MetricAggregator metrics({});

  // The graph is prepared for 256 rows, more than the 100-row batch that follows, so trainOnBatch
  // keeps this preparation instead of shrinking it.
  g.graph->prepareForBatchProcessing(256, true);
  context.setInputs(0, g.graph->inputs());
  g.graph->trainOnBatch(context.labelBatch(0), metrics);
  EXPECT_EQ(g.graph->preparedBatchSize(), 256U);
  EXPECT_EQ(g.output_fc->numOutputVectors(), 256U);
  EXPECT_EQ(g.output_fc->getOutputVector(0).len, 10U);  // sparse

  auto eval_inputs = denseRows(50, 6, 50);
  auto eval_labels = denseRows(50, 20, 50);
  auto eval_config = EvalConfig::makeConfig().withMetrics({"categorical_accuracy"}).silence();
  // evaluate prepares the output again for 50 dense rows and leaves preparedBatchSize at 0. This
  // is why the next trainOnBatch has to prepare again.
  auto result = g.graph->evaluate({eval_inputs}, eval_labels, eval_config);
  EXPECT_EQ(g.output_fc->numOutputVectors(), 50U);
  EXPECT_EQ(g.output_fc->getOutputVector(0).len, 20U);  // dense inference prepared again
  EXPECT_EQ(g.graph->preparedBatchSize(), 0U);
  // test_time is reported along with the requested metric.
  EXPECT_EQ(result.metrics.count("categorical_accuracy"), 1U);
  EXPECT_EQ(result.metrics.count("test_time"), 1U);

  // The inputs are set again after evaluation, before training resumes.
  context.setInputs(0, g.graph->inputs());
  g.graph->trainOnBatch(context.labelBatch(0), metrics);
  // After evaluation the graph is prepared for exactly the batch's 100 rows rather than the
  // earlier 256.
  EXPECT_EQ(g.graph->preparedBatchSize(), 100U);
  EXPECT_EQ(g.output_fc->numOutputVectors(), 100U);
}

TEST(TarnGraph, EvaluationKeepsActivationsAndIdsOfASparseOutput) {
  TwoLayerGraph g(6, 5, 20, 0.5F);
  auto config = EvalConfig::makeConfig().silence().returnActivations().enableSparseInference();
  // The 10 rows arrive as batches of 4, 4 and 2. All 10 are saved, each with 10 active neurons (20
  // times 0.5), so there are 100 activations.
  auto result = g.graph->evaluate({denseRows(10, 6, 4)}, nullptr, config);
  const InferenceOutputTracker& output = result.output;
  EXPECT_EQ(output.outputLength(), 10U);
  EXPECT_EQ(output.savedSamples(), 10U);
  ASSERT_TRUE(output.activations() && output.activeNeurons());
  EXPECT_EQ(output.activations()->size(), 100U);
  // With no labels and no metrics requested, the timing entry is the only metric.
  EXPECT_EQ(result.metrics.size(), 1U);  // test_time only

  auto dense = g.graph->evaluate({denseRows(10, 6, 4)}, nullptr,
                                 EvalConfig::makeConfig().silence().returnActivations());
  // Without sparse inference the full 20 outputs are returned and no neuron ids are kept.
  EXPECT_EQ(dense.output.outputLength(), 20U);
  EXPECT_FALSE(dense.output.activeNeurons().has_value());

  // Evaluation asks for at least one metric or returned activations, and refuses to run otherwise.
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { g.graph->evaluate({denseRows(10, 6, 4)}, nullptr, EvalConfig::makeConfig()); },
      "Doing evaluation without metrics or activations is a no-op. Did you forget to specify "
      "this in the EvalConfig?");
  // The number of input datasets must match the graph's inputs; this graph has one.
  test::expectThrowsMessage<std::invalid_argument>(
      [&] {
        g.graph->evaluate({denseRows(10, 6, 4), denseRows(10, 6, 4)}, denseRows(10, 20, 4),
                          EvalConfig::makeConfig().withMetrics({"categorical_accuracy"}));
      },
      "Wrong number of dataset inputs, expected 1 but received 2.");
}

std::vector<float> trainedGradients(const std::string& saved, int threads) {
  // Every call loads its own copy of the saved graph, so runs with different thread counts start
  // from identical weights.
  std::istringstream in(saved, std::ios::binary);
  auto graph = TarnGraph::loadFromStream(in);
  DistributedTrainingWrapper wrapper(graph, TrainConfig::makeConfig(0.01F, 1), 0);
  // A single batch of 64 rows. The labels use offset 3, so they differ from the pattern of the
  // inputs.
  wrapper.setDatasets({denseRows(64, 40, 64), denseRows(64, 10, 64, 3)});
  // The thread count is changed only around the gradient computation and then restored, so later
  // tests run with the usual count.
  const int previous = omp_get_max_threads();
  omp_set_num_threads(threads);
  wrapper.computeAndStoreBatchGradients(0);
  omp_set_num_threads(previous);
  // GradientReference reads out the gradients of every parameter in the graph as one flat array.
  python::GradientReference reference(graph);
  std::vector<float> gradients(reference.numGradients());
  reference.getGradients(gradients.data());
  return gradients;
}

TEST(TarnGraph, OneAndFourThreadsGiveTheSameGradients) {
  TwoLayerGraph g(40, 32, 10);
  std::ostringstream out(std::ios::binary);
  g.graph->saveToStream(out);
  const auto one = trainedGradients(out.str(), 1);
  const auto four = trainedGradients(out.str(), 4);
  // The array holds 10*32 + 10 values for the output layer and 32*40 + 32 for the hidden layer,
  // 1642 in all.
  ASSERT_EQ(one.size(), 10U + 10U * 32U + 32U + 32U * 40U);
  float largest = 0.0F;
  for (size_t i = 0; i < one.size(); i++) {
    // The tolerance is relative, 1e-5 of |one[i]|, with a floor of 1e-8 near zero. Sums split
    // across threads may round differently, so exact equality is not required.
    EXPECT_NEAR(one[i], four[i], 1e-5F * std::max(std::fabs(one[i]), 1e-3F)) << i;
    largest = std::max(largest, std::fabs(one[i]));
  }
  // This rules out a vacuous pass in which every gradient is zero.
  EXPECT_GT(largest, 0.0F);
}

/// The output layer's hash table, saved, after one batch with frozen tables on `threads`.
std::string tableAfterFrozenBatch(const std::string& saved, int threads) {
  // Each call starts from its own loaded copy, so both thread counts modify identical tables.
  std::istringstream in(saved, std::ios::binary);
  auto graph = TarnGraph::loadFromStream(in);
  // With the tables frozen, the batch may only insert labels the table lacks, and it does so
  // because of the flag passed here.
  graph->freezeHashTables(/* insert_labels_if_not_found= */ true);
  auto inputs = denseRows(200, 6, 200);
  // 200 rows of 300-wide labels put 1 and 0.5 at many distinct positions, so many labels have to
  // be inserted.
  auto labels = denseRows(200, 300, 200);
  DatasetContext context({inputs}, labels);
  graph->verifyCanTrain(context);
  MetricAggregator metrics({});
  context.setInputs(0, graph->inputs());
  const int previous = omp_get_max_threads();
  omp_set_num_threads(threads);
  graph->trainOnBatch(context.labelBatch(0), metrics);
  omp_set_num_threads(previous);
  std::ostringstream table(std::ios::binary);
  // The table saved is the second member of the pair returned for the output node's first internal
  // fully connected layer.
  graph->output()->getInternalFullyConnectedLayers().front()->getHashTable().second->saveToStream(
      table);
  return table.str();
}

TEST(TarnGraph, FrozenTablesTakeABatchsMissingLabelsTheSameWayOnAnyThreads) {
  // A sparsity of 0.05 over 300 outputs leaves 15 active neurons per row.
  TwoLayerGraph g(6, 16, 300, 0.05F);
  std::ostringstream out(std::ios::binary);
  g.graph->saveToStream(out);
  std::ostringstream before(std::ios::binary);
  g.output_fc->layer()->getHashTable().second->saveToStream(before);
  const std::string one = tableAfterFrozenBatch(out.str(), 1);
  // The saved table must differ from the one before the batch, which proves that labels were
  // inserted; the next line requires four threads to produce the same bytes.
  EXPECT_NE(one, before.str());
  EXPECT_EQ(tableAfterFrozenBatch(out.str(), 4), one);
}

TEST(TarnGraph, RefusedTokensAddNoGradients) {
  auto input = Input::make(100);
  auto embedding = EmbeddingNode::make(1, 4, 10, "concat", 2);
  embedding->addInput(input);
  auto fc = FullyConnectedNode::make(4, "softmax");
  fc->addPredecessor(embedding);
  auto graph = TarnGraph::make({input}, fc, getLossFunction("CategoricalCrossEntropyLoss"));

  auto tokens = [](std::vector<uint32_t> ids) {
    std::vector<TarnVector> vectors;
    vectors.push_back(TarnVector::makeSparseVector(ids, std::vector<float>(ids.size(), 1.0F)));
    std::vector<TarnBatch> batches;
    batches.emplace_back(std::move(vectors));
    return std::make_shared<dataset::InMemoryDataset>(std::move(batches));
  };
  std::vector<float> row(100, 0.0F);
  std::vector<TarnVector> dense;
  dense.push_back(TarnVector::makeDenseVector(row));
  std::vector<TarnBatch> dense_batches;
  dense_batches.emplace_back(std::move(dense));
  auto dense_rows = std::make_shared<dataset::InMemoryDataset>(std::move(dense_batches));

  DistributedTrainingWrapper wrapper(graph, TrainConfig::makeConfig(0.01F, 1), 0);
  python::GradientReference reference(graph);
  // Both a 100-wide dense row and a three-token row are refused. The gradients read after each
  // refused step must still be all zero, so a rejected batch leaves nothing accumulated.
  for (const DatasetPtr& inputs : {dense_rows, tokens({1, 2, 3})}) {
    wrapper.setDatasets({inputs, denseRows(1, 4, 1)});
    EXPECT_THROW(wrapper.computeAndStoreBatchGradients(0), std::invalid_argument);
    std::vector<float> gradients(reference.numGradients());
    reference.getGradients(gradients.data());
    EXPECT_EQ(gradients, std::vector<float>(gradients.size(), 0.0F));
  }
  // A two-token row is accepted, unlike the three-token one, and trains without throwing.
  wrapper.setDatasets({tokens({1, 2}), denseRows(1, 4, 1)});
  wrapper.computeAndStoreBatchGradients(0);
}

TEST(TarnGraph, DirectTrainingChecksWhatTheDriverWouldHave) {
  auto input = Input::make(6);
  auto fc = FullyConnectedNode::make(4, "softmax");
  fc->addPredecessor(input);
  // A graph made with a null loss is not compiled and refuses to train with a logic_error.
  auto uncompiled = TarnGraph::make({input}, fc, nullptr);
  auto labels = denseRows(4, 4, 4);
  MetricAggregator metrics({});
  test::expectThrowsMessage<std::logic_error>(
      [&] { uncompiled->trainOnBatch((*labels)[0], metrics); },
      "Graph must be compiled before training");

  // Inputs never set, then set: a step without verifyCanTrain still has its optimizer state.
  TwoLayerGraph g(6, 5, 4);
  // The inputs have not been set yet, so the batch is refused; after setInputs the same call
  // trains, and updateParameters works even though verifyCanTrain was never called.
  EXPECT_THROW(g.graph->trainOnBatch((*labels)[0], metrics), std::invalid_argument);
  auto inputs = denseRows(4, 6, 4);
  g.input->setInputs((*inputs)[0]);
  g.graph->trainOnBatch((*labels)[0], metrics);
  g.graph->updateParameters(0.01F, 1, 1);
  EXPECT_EQ(g.graph->trainSteps(), 1U);
}

TEST(TarnGraph, GradientReferenceRefusesAnotherLengthAndCopiesNothing) {
  TwoLayerGraph g(3, 2, 2);
  python::GradientReference reference(g.graph);
  // Hidden layer: 3*2 weights and 2 biases; output layer: 2*2 weights and 2 biases, 14 in all.
  ASSERT_EQ(reference.numGradients(), 2U + 6U + 2U + 4U);
  std::vector<float> values(13, 1.0F);
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { reference.setGradients(values.data(), values.size()); },
      "Expected 14 gradients in set_gradients, but received 13.");
  std::vector<float> gradients(14);
  reference.getGradients(gradients.data());
  // The refused setGradients copied nothing, so the gradients are still zero.
  EXPECT_EQ(gradients, std::vector<float>(14, 0.0F));
}

// Every dataset's count is compared before any batch size: a short label dataset next to an
// input of another batch size is reported by its count.
TEST(DatasetContext, RefusesInconsistentDatasetsCountsFirst) {
  // denseRows(999, 3, 100) has 999 rows in ten batches, against 1000 in the other datasets.
  const std::string counts =
      "All passed in datasets must have the same number of total examples, but found 999 "
      "samples in one dataset and 1000 samples in another.";
  struct Case {
    const char* what;
    std::vector<DatasetPtr> inputs;
    DatasetPtr labels;
    std::string message;
  };
  // In the third and fourth cases the inputs already differ in batch size (100 against 50), yet
  // the count message is what is reported. The last case has equal counts, so the batch sizes are
  // compared and 100 against 20 is reported.
  const std::vector<Case> cases = {
      {"none", {}, nullptr, "Must pass in at least one dataset, but found 0."},
      {"short labels", {denseRows(1000, 3, 100)}, denseRows(999, 3, 100), counts},
      {"short labels after another batch size",
       {denseRows(1000, 3, 100), denseRows(1000, 3, 50)},
       denseRows(999, 3, 100),
       counts},
      {"short input after another batch size",
       {denseRows(1000, 3, 100), denseRows(1000, 3, 50), denseRows(999, 3, 100)},
       nullptr,
       counts},
      {"batch sizes",
       {denseRows(1000, 3, 100), denseRows(1000, 3, 100)},
       denseRows(1000, 3, 20),
       "All datasets must have the same batch size, but found 100 for one dataset's batch size "
       "and 20 for another"},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE adds the case name to any failure inside the loop body.
    SCOPED_TRACE(c.what);
    test::expectThrowsMessage<std::invalid_argument>([&] { DatasetContext(c.inputs, c.labels); },
                                                     c.message);
  }
  DatasetContext context({denseRows(10, 3, 5)}, denseRows(10, 3, 5));
  // 10 rows in batches of 5 make batches 0 and 1, so index 2 is out of range.
  test::expectThrowsMessage<std::out_of_range>([&] { context.labelBatch(2); },
                                               "invalid vector subscript");
}

}  // namespace
}  // namespace lumora::tarn

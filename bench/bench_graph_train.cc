// Training step of the first-generation graph against the second-generation model on the same
// shapes: sparse input of 100,000 dims with 64 non-zeros -> FullyConnected 256 ReLU ->
// FullyConnected 10,000 at sparsity 0.05 softmax, categorical cross entropy, batches of 2048.
// Prints samples/s of `TarnGraph::trainOnBatch` and `Model::trainOnBatch` at 1, 2, 4 and 8
// threads and their ratio (graph / model). Target: ratio >= 0.85.
//
// Both step the same batches in back-to-back pairs of alternating order; the figure per thread
// count is the median of the pair ratios, so that other load on a shared machine favours
// neither side.

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_utils.h"
#include "random_batches.h"
#include "lumora/dataset/loading/InMemoryDataset.h"
#include "lumora/engine/nn/Tensor.h"
#include "lumora/engine/nn/loss/CategoricalCrossEntropy.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/ops/FullyConnected.h"
#include "lumora/engine/nn/ops/Input.h"
#include "lumora/graph/DatasetContext.h"
#include "lumora/graph/LossFunction.h"
#include "lumora/graph/MetricAggregator.h"
#include "lumora/graph/TarnGraph.h"
#include "lumora/graph/nodes/FullyConnectedNode.h"
#include "lumora/graph/nodes/Input.h"
#include "lumora/module/TarnBatch.h"
#include "lumora/module/TarnVector.h"

namespace {

using lumora::TarnBatch;
using lumora::TarnVector;
namespace tarn = lumora::tarn;
namespace nn = lumora::tarn::nn;

constexpr uint32_t kInputDim = 100'000;
constexpr uint32_t kNonzeros = 64;
constexpr uint32_t kHiddenDim = 256;
constexpr uint32_t kOutputDim = 10'000;
constexpr float kSparsity = 0.05F;
constexpr uint32_t kBatchSize = 2048;
constexpr uint32_t kNumBatches = 4;
constexpr int kPairs = 3;
constexpr uint32_t kSeed = 17;

}  // namespace

int main() {
  const lumora::bench::RandomBatches data =
      lumora::bench::randomSparseBatches(kSeed, kNumBatches, kBatchSize, kInputDim, kNonzeros,
                                         kOutputDim);

  // The graph, fed through its dataset context like the distributed wrapper does.
  auto graph_input = tarn::Input::make(kInputDim);
  auto graph_hidden = tarn::FullyConnectedNode::make(kHiddenDim, "relu");
  graph_hidden->addPredecessor(graph_input);
  auto graph_output = tarn::FullyConnectedNode::make(kOutputDim, kSparsity, "softmax");
  graph_output->addPredecessor(graph_hidden);
  auto graph = tarn::TarnGraph::make({graph_input}, graph_output,
                                     tarn::getLossFunction("CategoricalCrossEntropyLoss"));
  auto graph_inputs = std::make_shared<lumora::dataset::InMemoryDataset>(
      std::vector<TarnBatch>(data.inputs));
  auto graph_labels = std::make_shared<lumora::dataset::InMemoryDataset>(
      std::vector<TarnBatch>(data.labels));
  tarn::DatasetContext context({graph_inputs}, graph_labels);
  graph->verifyCanTrain(context);
  tarn::MetricAggregator metrics({});

  // The model over ops of the same shapes.
  auto input = nn::ops::Input::make(kInputDim);
  auto hidden = nn::ops::FullyConnected::make(kHiddenDim, kInputDim, 1.0F, "relu")->apply(input);
  auto output =
      nn::ops::FullyConnected::make(kOutputDim, kHiddenDim, kSparsity, "softmax")->apply(hidden);
  auto label = nn::ops::Input::make(kOutputDim);
  auto loss = nn::loss::CategoricalCrossEntropy::make(output, label);
  auto model = nn::model::Model::make({input}, {output}, {loss});
  std::vector<nn::TensorList> model_inputs;
  std::vector<nn::TensorList> model_labels;
  for (uint32_t b = 0; b < kNumBatches; b++) {
    model_inputs.push_back({nn::Tensor::convert(TarnBatch(data.inputs[b]), kInputDim)});
    model_labels.push_back({nn::Tensor::convert(TarnBatch(data.labels[b]), kOutputDim)});
  }

  auto graph_steps = [&] {
    for (uint32_t b = 0; b < kNumBatches; b++) {
      context.setInputs(b, graph->inputs());
      graph->trainOnBatch(context.labelBatch(b), metrics);
    }
  };
  auto model_steps = [&] {
    for (uint32_t b = 0; b < kNumBatches; b++) {
      model->trainOnBatch(model_inputs[b], model_labels[b]);
    }
  };

  std::printf("trainOnBatch: %u batches x %u, input %u dims (%u non-zeros) -> fc %u relu -> fc %u "
              "sparsity %.2f softmax; %d alternating pairs\n",
              kNumBatches, kBatchSize, kInputDim, kNonzeros, kHiddenDim, kOutputDim, kSparsity,
              kPairs);
  const double samples = static_cast<double>(kNumBatches) * kBatchSize;
  for (int threads : {1, 2, 4, 8}) {
    omp_set_num_threads(threads);
    graph_steps();  // warm-up: allocations and the thread team
    model_steps();
    std::vector<double> ratios;
    double best_graph = 1e30;
    double best_model = 1e30;
    for (int pair = 0; pair < kPairs; pair++) {
      double graph_seconds = 0;
      double model_seconds = 0;
      if (pair % 2 == 0) {
        graph_seconds = lumora::bench::bestSeconds(1, graph_steps);
        model_seconds = lumora::bench::bestSeconds(1, model_steps);
      } else {
        model_seconds = lumora::bench::bestSeconds(1, model_steps);
        graph_seconds = lumora::bench::bestSeconds(1, graph_steps);
      }
      best_graph = std::min(best_graph, graph_seconds);
      best_model = std::min(best_model, model_seconds);
      ratios.push_back(model_seconds / graph_seconds);  // speed of the graph relative to the model
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("%d threads: TarnGraph %10.0f samples/s   Model %10.0f samples/s   ratio %.3f "
                "(median of pairs; target >= 0.85)\n",
                threads, samples / best_graph, samples / best_model, ratios[ratios.size() / 2]);
  }
  return 0;
}

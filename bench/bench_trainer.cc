// Overhead of the trainer's loop over the work it drives: `Trainer::train` over 200 batches of
// 256 samples (sparse input of 10,000 dims with 30 non-zeros → FullyConnected 256 ReLU →
// FullyConnected 1,000 softmax, categorical cross entropy, a loss metric, no logger, no progress
// bar) against a bare loop of trainOnBatch + updateParameters + recordBatch over the same data in
// the same run. Target: ratio at most 1.03.
//
// Both loops train the same model in turn, so each measures the same kind of steps. They run in
// back-to-back pairs of alternating order and the figure is the median of the pair ratios, so
// that other load on a shared machine favours neither side.

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "bench_utils.h"
#include "random_batches.h"
#include "lumora/engine/nn/Tensor.h"
#include "lumora/engine/nn/loss/CategoricalCrossEntropy.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/ops/FullyConnected.h"
#include "lumora/engine/nn/ops/Input.h"
#include "lumora/engine/train/LabeledDataset.h"
#include "lumora/engine/train/Trainer.h"
#include "lumora/engine/train/metrics/LossMetric.h"
#include "lumora/engine/train/metrics/metric_functions.h"
#include "lumora/module/TarnBatch.h"
#include "lumora/module/TarnVector.h"

namespace {

using lumora::TarnBatch;
using lumora::TarnVector;
using lumora::tarn::nn::Tensor;
using lumora::tarn::train::LabeledDataset;
using lumora::tarn::train::Trainer;
namespace metrics = lumora::tarn::train::metrics;
namespace nn = lumora::tarn::nn;

constexpr uint32_t kInputDim = 10'000;
constexpr uint32_t kNonzeros = 30;
constexpr uint32_t kHiddenDim = 256;
constexpr uint32_t kOutputDim = 1'000;
constexpr uint32_t kNumBatches = 200;
constexpr uint32_t kBatchSize = 256;
constexpr float kLearningRate = 0.001F;
constexpr int kPairs = 5;
constexpr uint32_t kWarmUpBatches = 10;
constexpr uint32_t kSeed = 17;

LabeledDataset makeData() {
  lumora::bench::RandomBatches batches = lumora::bench::randomSparseBatches(
      kSeed, kNumBatches, kBatchSize, kInputDim, kNonzeros, kOutputDim);
  LabeledDataset data;
  for (uint32_t b = 0; b < kNumBatches; b++) {
    data.inputs.push_back({Tensor::convert(std::move(batches.inputs[b]), kInputDim)});
    data.labels.push_back({Tensor::convert(std::move(batches.labels[b]), kOutputDim)});
  }
  return data;
}

}  // namespace

int main() {
  auto input = nn::ops::Input::make(kInputDim);
  auto hidden = nn::ops::FullyConnected::make(kHiddenDim, kInputDim, 1.0F, "relu")->apply(input);
  auto output =
      nn::ops::FullyConnected::make(kOutputDim, kHiddenDim, 1.0F, "softmax")->apply(hidden);
  auto label = nn::ops::Input::make(kOutputDim);
  auto loss = nn::loss::CategoricalCrossEntropy::make(output, label);
  auto model = nn::model::Model::make({input}, {output}, {loss});

  const LabeledDataset data = makeData();
  auto loss_metric = std::make_shared<metrics::LossMetric>(loss);
  const metrics::MetricMap metric_map = {{"train_loss", loss_metric}};
  const metrics::MetricList metric_list = metrics::toMetricList(metric_map);
  Trainer trainer(model);

  auto bare_loop = [&] {
    for (uint32_t i = 0; i < kNumBatches; i++) {
      model->trainOnBatch(data.inputs[i], data.labels[i]);
      model->updateParameters(kLearningRate);
      metrics::recordBatch(metric_list, kBatchSize);
    }
    metrics::reset(metric_list);
  };
  auto trainer_loop = [&] {
    trainer.train(data, kLearningRate, /* epochs= */ 1, metric_map, std::nullopt, {}, std::nullopt,
                  false, {}, /* autotune_rehash_rebuild= */ false,
                  /* verbose= */ false, std::nullopt, nullptr);
  };

  // A few untimed batches allocate the Adam states and start the thread team.
  for (uint32_t i = 0; i < kWarmUpBatches; i++) {
    model->trainOnBatch(data.inputs[i], data.labels[i]);
    model->updateParameters(kLearningRate);
  }
  // Pairs run back to back see the same load; the order alternates so that neither side always
  // runs second. The median of the pair ratios is the figure; the best times are shown with it.
  double bare = std::numeric_limits<double>::max();
  double with_trainer = std::numeric_limits<double>::max();
  std::vector<double> ratios;
  for (int pair = 0; pair < kPairs; pair++) {
    double bare_seconds = 0;
    double trainer_seconds = 0;
    if (pair % 2 == 0) {
      bare_seconds = lumora::bench::bestSeconds(1, bare_loop);
      trainer_seconds = lumora::bench::bestSeconds(1, trainer_loop);
    } else {
      trainer_seconds = lumora::bench::bestSeconds(1, trainer_loop);
      bare_seconds = lumora::bench::bestSeconds(1, bare_loop);
    }
    bare = std::min(bare, bare_seconds);
    with_trainer = std::min(with_trainer, trainer_seconds);
    ratios.push_back(trainer_seconds / bare_seconds);
  }
  std::sort(ratios.begin(), ratios.end());
  const double median_ratio = ratios[ratios.size() / 2];

  std::printf(
      "trainer: %u batches x %u, input %u dims (%u non-zeros) -> fc %u relu -> fc %u softmax, "
      "loss metric, no logger; %d threads, %d alternating pairs\n",
      kNumBatches, kBatchSize, kInputDim, kNonzeros, kHiddenDim, kOutputDim, omp_get_max_threads(),
      kPairs);
  std::printf("%-40s %10.2f ms (best)   ratio 1.000 (baseline)\n",
              "bare trainOnBatch+update+record", bare * 1e3);
  std::printf(
      "%-40s %10.2f ms (best)   ratio %.3f (median of pairs; best/best %.3f; target "
      "<= 1.03)\n",
      "Trainer::train", with_trainer * 1e3, median_ratio, with_trainer / bare);
  return 0;
}

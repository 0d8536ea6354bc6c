#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumora/dataset/featurizers/Featurizer.h"
#include "lumora/dataset/sources/DataSource.h"
#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/engine/nn/Computation.h"
#include "lumora/engine/nn/Tensor.h"
#include "lumora/engine/nn/loss/CategoricalCrossEntropy.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/ops/FullyConnected.h"
#include "lumora/engine/nn/ops/Input.h"
#include "lumora/engine/train/DistributedComm.h"
#include "lumora/engine/train/LabeledDataset.h"
#include "lumora/engine/train/callbacks/Callback.h"
#include "lumora/module/TarnBatch.h"
#include "lumora/module/TarnVector.h"

/**
 * Fixtures for tests of the trainer, its callbacks and what is built on them: a tiny model, data
 * for it (as tensors and as a dataset loader's source), a callback that records every hook and
 * a communicator that answers from a script.
 */
namespace lumora::tarn::train::test {

/** Input(input_dim) → FullyConnected(num_classes, softmax) → CategoricalCrossEntropy. */
struct TinyModel {
  nn::ComputationPtr input;
  std::shared_ptr<nn::ops::FullyConnected> fc;
  nn::ComputationPtr output;
  nn::ComputationPtr label;
  std::shared_ptr<nn::loss::CategoricalCrossEntropy> loss;
  nn::model::ModelPtr model;
};

inline TinyModel makeTinyModel(uint32_t input_dim = 8, uint32_t num_classes = 4,
                               float sparsity = 1.0F) {
  TinyModel tiny;
  tiny.input = nn::ops::Input::make(input_dim);
  tiny.fc = nn::ops::FullyConnected::make(num_classes, input_dim, sparsity, "softmax");
  tiny.output = tiny.fc->apply(tiny.input);
  tiny.label = nn::ops::Input::make(num_classes);
  tiny.loss = nn::loss::CategoricalCrossEntropy::make(tiny.output, tiny.label);
  tiny.model = nn::model::Model::make({tiny.input}, {tiny.output}, {tiny.loss});
  return tiny;
}

/**
 * Sample s of the data below: input neurons {s % input_dim, (s + 1) % input_dim} at 1, label
 * neuron s % num_classes. Learnable by the tiny model when input_dim is a multiple of
 * num_classes.
 */
inline std::pair<TarnVector, TarnVector> tinySample(uint32_t s, uint32_t input_dim,
                                                    uint32_t num_classes) {
  return {TarnVector::makeSparseVector({s % input_dim, (s + 1) % input_dim}, {1.0F, 1.0F}),
          TarnVector::makeSparseVector({s % num_classes}, {1.0F})};
}

/** `num_batches` batches of `batch_size` consecutive samples of `tinySample`. */
inline LabeledDataset makeTinyData(uint32_t num_batches, uint32_t batch_size = 4,
                                   uint32_t input_dim = 8, uint32_t num_classes = 4) {
  LabeledDataset data;
  uint32_t s = 0;
  for (uint32_t b = 0; b < num_batches; b++) {
    std::vector<TarnVector> inputs;
    std::vector<TarnVector> labels;
    for (uint32_t i = 0; i < batch_size; i++, s++) {
      auto [input, label] = tinySample(s, input_dim, num_classes);
      inputs.push_back(std::move(input));
      labels.push_back(std::move(label));
    }
    data.inputs.push_back({nn::Tensor::convert(TarnBatch(std::move(inputs)), input_dim)});
    data.labels.push_back({nn::Tensor::convert(TarnBatch(std::move(labels)), num_classes)});
  }
  return data;
}

/** What a `RecordingCallback` saw at one hook. */
struct HookEvent {
  std::string hook;         ///< "train_begin", "epoch_begin", "batch_begin", ... "train_end"
  float learning_rate;      ///< the run's learning rate at that moment
  uint32_t train_steps;     ///< the model's parameter updates so far
  bool hash_tables_frozen;  ///< whether the first fully connected op's tables were frozen
};

/**
 * Records every hook in order; `action`, when set, runs after each record with the hook's name,
 * so a test can stop the run or change the rate at a chosen point.
 */
class RecordingCallback final : public callbacks::Callback {
 public:
  using Action = std::function<void(RecordingCallback& self, const std::string& hook)>;

  explicit RecordingCallback(Action action = nullptr) : action_(std::move(action)) {}

  void onTrainBegin() override { record("train_begin"); }
  void onTrainEnd() override { record("train_end"); }
  void onEpochBegin() override { record("epoch_begin"); }
  void onEpochEnd() override { record("epoch_end"); }
  void onBatchBegin() override { record("batch_begin"); }
  void onBatchEnd() override { record("batch_end"); }

  /// How many times `hook` was called.
  size_t count(const std::string& hook) const {
    size_t n = 0;
    for (const HookEvent& event : events) {
      n += event.hook == hook ? 1 : 0;
    }
    return n;
  }

  /// The hook names in call order.
  std::vector<std::string> hooks() const {
    std::vector<std::string> names;
    for (const HookEvent& event : events) {
      names.push_back(event.hook);
    }
    return names;
  }

  std::vector<HookEvent> events;

 private:
  void record(const std::string& hook) {
    bool frozen = false;
    for (const nn::OpPtr& op : model()->ops()) {
      if (auto fc = std::dynamic_pointer_cast<nn::ops::FullyConnected>(op)) {
        frozen = fc->kernel()->hashTablesFrozen();
        break;
      }
    }
    events.push_back({hook, trainState()->learningRate(), model()->trainSteps(), frozen});
    if (action_) {
      action_(*this, hook);
    }
  }

  Action action_;
};

/**
 * A communicator that answers `minNumBatches` with a fixed count and records, for every
 * `communicate`, the model's train steps and total training samples at that moment (so a test
 * can see that the exchange comes after the training step and before the update).
 */
class ScriptedComm final : public DistributedComm {
 public:
  explicit ScriptedComm(uint64_t min_num_batches) : min_num_batches_(min_num_batches) {}

  void communicate(const std::shared_ptr<nn::model::Model>& model) override {
    communicated.emplace_back(model->trainSteps(), model->totalTrainingSamples());
  }

  uint64_t minNumBatches(uint64_t num_batches) override {
    asked.push_back(num_batches);
    return min_num_batches_;
  }

  std::vector<uint64_t> asked;  ///< the local counts passed to `minNumBatches`
  std::vector<std::pair<uint32_t, uint64_t>> communicated;  ///< (train steps, samples) per call

 private:
  uint64_t min_num_batches_;
};

/** Lines "0", "1", … "num_rows − 1" in memory; restartable. */
class CountingDataSource final : public dataset::DataSource {
 public:
  explicit CountingDataSource(uint32_t num_rows) : num_rows_(num_rows) {}

  std::optional<std::vector<std::string>> nextBatch(size_t target_batch_size) override {
    std::vector<std::string> lines;
    while (lines.size() < target_batch_size && next_ < num_rows_) {
      lines.push_back(std::to_string(next_++));
    }
    if (lines.empty()) {
      return std::nullopt;
    }
    return lines;
  }

  std::optional<std::string> nextLine() override {
    if (next_ >= num_rows_) {
      return std::nullopt;
    }
    return std::to_string(next_++);
  }

  std::string resourceName() const override { return "counting"; }
  void restart() override { next_ = 0; }

 private:
  uint32_t num_rows_;
  uint32_t next_ = 0;
};

/**
 * Turns line s into `tinySample`(s): the input dataset, then the label dataset, then
 * `extra_outputs` more copies of the label (to feed a model the wrong number of datasets).
 */
class TinyFeaturizer final : public dataset::Featurizer {
 public:
  explicit TinyFeaturizer(uint32_t input_dim = 8, uint32_t num_classes = 4,
                          uint32_t extra_outputs = 0)
      : input_dim_(input_dim), num_classes_(num_classes), extra_outputs_(extra_outputs) {}

  std::vector<TarnBatch> featurize(const std::vector<std::string>& lines) override {
    std::vector<std::vector<TarnVector>> outputs(2 + extra_outputs_);
    for (const std::string& line : lines) {
      auto [input, label] = tinySample(std::stoul(line), input_dim_, num_classes_);
      for (uint32_t extra = 0; extra < extra_outputs_; extra++) {
        outputs[2 + extra].push_back(label);
      }
      outputs[0].push_back(std::move(input));
      outputs[1].push_back(std::move(label));
    }
    std::vector<TarnBatch> batches;
    for (auto& vectors : outputs) {
      batches.emplace_back(std::move(vectors));
    }
    return batches;
  }

  bool expectsHeader() const override { return false; }
  void processHeader(const std::string& header) override {}
  uint32_t getNumDatasets() const override { return 2 + extra_outputs_; }
  std::vector<uint32_t> getDimensions() const override {
    std::vector<uint32_t> dims = {input_dim_, num_classes_};
    dims.insert(dims.end(), extra_outputs_, num_classes_);
    return dims;
  }

 private:
  uint32_t input_dim_;
  uint32_t num_classes_;
  uint32_t extra_outputs_;
};

}  // namespace lumora::tarn::train::test

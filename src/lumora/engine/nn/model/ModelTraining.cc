#include <fmt/format.h>
#include <omp.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/ops/FullyConnected.h"
#include "lumora/module/Check.h"
#include "lumora/module/argument_checks.h"
#include "lumora/module/parallel.h"

namespace lumora::tarn::nn::model {

namespace {

uint32_t setComputationTensors(const ComputationList& computations, const TensorList& tensors,
                               const std::string& what) {
  if (computations.size() != tensors.size()) {
    throw std::invalid_argument(
        fmt::format("When preparing the model for the next batch, expected {} {} but received {}.",
                    computations.size(), what, tensors.size()));
  }
  // Without a tensor there is no batch size; a pass over nothing would allocate and return
  // stale tensors, so it is refused before anything is set.
  LUMORA_CHECK_ARG(!tensors.empty(), fmt::format("Cannot prepare the model for the next batch "
                                                 "without {}.",
                                                 what));
  uint32_t batch_size = 0;
  for (size_t i = 0; i < tensors.size(); i++) {
    LUMORA_CHECK_ARG(tensors[i] != nullptr,
                     fmt::format("Cannot prepare the model for the next batch with a null "
                                 "tensor among the {}.",
                                 what));
    if (i == 0) {
      batch_size = tensors[i]->batchSize();
    } else if (tensors[i]->batchSize() != batch_size) {
      throw std::invalid_argument(
          fmt::format("Expected all {} to have same batch size but received inputs with batch "
                      "size {} and {}.",
                      what, batch_size, tensors[i]->batchSize()));
    }
    computations[i]->setTensor(tensors[i]);
  }
  return batch_size;
}

uint64_t totalLength(const std::vector<std::vector<float>*>& arrays) {
  uint64_t total = 0;
  for (const std::vector<float>* array : arrays) {
    total += array->size();
  }
  return total;
}

std::vector<float> flattenValues(const std::vector<std::vector<float>*>& arrays) {
  std::vector<float> flat;
  flat.reserve(totalLength(arrays));
  for (const std::vector<float>* array : arrays) {
    flat.insert(flat.end(), array->begin(), array->end());
  }
  return flat;
}

void setValues(const std::vector<std::vector<float>*>& arrays, const float* data, uint64_t length) {
  const uint64_t expected = totalLength(arrays);
  if (length != expected) {
    throw std::invalid_argument(fmt::format(
        "Expected {} parameters in setValues, but received {} parameters.", expected, length));
  }
  LUMORA_CHECK_ARG(data != nullptr || length == 0, "Cannot set values from a null array.");
  uint64_t offset = 0;
  for (std::vector<float>* array : arrays) {
    std::copy(data + offset, data + offset + array->size(), array->begin());
    offset += array->size();
  }
}

/**
 * The sample that a dynamically scheduled batch hands out as its `turn`-th: the batch is cut into
 * the contiguous blocks a static schedule gives `threads` threads, and turns take the blocks in
 * rotation (the first sample of every block, then the second, ...). Samples taken at about the
 * same time so come from different blocks, whose backpropagation starts at different neurons.
 */
uint32_t sampleOfTurn(uint64_t turn, uint64_t batch_size, uint64_t threads) {
  if (threads <= 1 || batch_size <= threads) {
    return static_cast<uint32_t>(turn);
  }
  const uint64_t base = batch_size / threads;    // samples in the smaller blocks
  const uint64_t larger = batch_size % threads;  // blocks with base + 1 samples
  const uint64_t full_rounds = base * threads;   // turns that visit every block
  const uint64_t block = turn < full_rounds ? turn % threads : turn - full_rounds;
  const uint64_t position = turn < full_rounds ? turn / threads : base;
  return static_cast<uint32_t>(block * base + std::min(block, larger) + position);
}

TensorList tensorsOf(const ComputationList& computations) {
  TensorList tensors;
  tensors.reserve(computations.size());
  for (const ComputationPtr& computation : computations) {
    tensors.push_back(computation->tensor());
  }
  return tensors;
}

void checkBatchSize(uint32_t batch_size) {
  LUMORA_CHECK_ARG(batch_size > 0, "Cannot run the model on a batch of 0 samples.");
}

}  // namespace

uint32_t Model::setInputs(const TensorList& inputs) {
  return setComputationTensors(inputs_, inputs, "input batches");
}

uint32_t Model::setLabels(const TensorList& labels) {
  return setComputationTensors(labels_, labels, "label batches");
}

TensorList Model::forward(const TensorList& inputs, bool use_sparsity) {
  const uint32_t batch_size = setInputs(inputs);
  checkBatchSize(batch_size);
  allocation_manager_.reallocateIfNeeded(batch_size, use_sparsity);

  auto run_sample = [this](int64_t index) {
    for (const ComputationPtr& computation : computation_order_) {
      computation->forward(static_cast<uint32_t>(index), /* training= */ false);
    }
  };
  if (batch_size == 1) {
    // A lone sample (online inference) would pay more for starting a team than for its work.
    run_sample(0);
  } else {
    parallelFor(0, batch_size, run_sample, Schedule::Dynamic);
  }

  return tensorsOf(outputs_);
}

TensorList Model::forwardWithLabels(const TensorList& inputs, const TensorList& labels,
                                    bool use_sparsity) {
  setLabels(labels);
  return forward(inputs, use_sparsity);
}

void Model::trainOnBatch(const TensorList& inputs, const TensorList& labels) {
  const uint32_t batch_size = setInputs(inputs);
  const uint32_t label_batch_size = setLabels(labels);
  total_training_samples_ += batch_size;
  LUMORA_CHECK_ARG(batch_size == label_batch_size,
                   "Input batch size and label batch size do not match.");
  checkBatchSize(batch_size);
  allocation_manager_.reallocateIfNeeded(batch_size, /* use_sparsity= */ true);

  // One loop per batch: each sample runs its whole chain on one thread, so computations need
  // no synchronisation between them. Samples go to whichever thread is free, as tasks of a team
  // (the trainer's, or one for this call), so that a thread that loses its core for a while on a
  // busy machine holds up at most the samples it has started; what a sample computes does not
  // depend on the thread that runs it.
  runWithTeam([&] {
    for (const OpPtr& op : ops_) {
      op->prepareTrainingBatch();
    }
    parallelFor(
        0, batch_size,
        [this, batch_size](int64_t turn) {
          const uint32_t index = sampleOfTurn(static_cast<uint64_t>(turn), batch_size,
                                              static_cast<uint64_t>(omp_get_num_threads()));
          trainingRow(index, batch_size, /* explanation= */ false);
        },
        Schedule::Dynamic);
    for (auto it = computation_order_.rbegin(); it != computation_order_.rend(); ++it) {
      (*it)->backpropagateBatch(batch_size);
    }
  });
}

void Model::explainOnBatch(const TensorList& inputs, const TensorList& labels) {
  const uint32_t batch_size = setInputs(inputs);
  const uint32_t label_batch_size = setLabels(labels);
  LUMORA_CHECK_ARG(batch_size == label_batch_size,
                   "Input batch size and label batch size do not match.");
  checkBatchSize(batch_size);
  allocation_manager_.reallocateIfNeeded(batch_size, /* use_sparsity= */ true);

  // No prepareTrainingBatch, backpropagateBatch or sample count: those belong to an update.
  for (uint32_t index = 0; index < batch_size; index++) {
    trainingRow(index, batch_size, /* explanation= */ true);
  }
}

void Model::trainingRow(uint32_t index, uint32_t batch_size, bool explanation) {
  for (const ComputationPtr& computation : computation_order_) {
    if (explanation) {
      computation->op()->forwardForExplanation(computation->inputs(), computation->tensor(), index,
                                               /* training= */ true);
    } else {
      computation->forward(index, /* training= */ true);
    }
  }
  allocation_manager_.resetOutputGradients(index);
  for (const auto& loss : losses_) {
    loss->gradients(index, batch_size);
  }
  for (auto it = computation_order_.rbegin(); it != computation_order_.rend(); ++it) {
    const ComputationPtr& computation = *it;
    if (explanation) {
      computation->op()->backpropagateForExplanation(computation->inputs(), computation->tensor(),
                                                     index);
    } else {
      computation->backpropagate(index);
    }
  }
}

TensorList Model::forwardForExplanation(const TensorList& inputs, bool use_sparsity) {
  const uint32_t batch_size = setInputs(inputs);
  checkBatchSize(batch_size);
  allocation_manager_.reallocateIfNeeded(batch_size, use_sparsity);
  for (uint32_t index = 0; index < batch_size; index++) {
    for (const ComputationPtr& computation : computation_order_) {
      computation->op()->forwardForExplanation(computation->inputs(), computation->tensor(), index,
                                               /* training= */ false);
    }
  }
  return tensorsOf(outputs_);
}

void Model::updateParameters(float learning_rate) {
  checkLearningRate(learning_rate);
  train_steps_++;
  runWithTeam([&] {
    for (const OpPtr& op : ops_) {
      op->updateParameters(learning_rate, train_steps_);
    }
  });
}

void Model::disableSparseParameterUpdates() {
  for (const OpPtr& op : ops_) {
    op->disableSparseParameterUpdates();
  }
}

void Model::enableSparseParameterUpdates() {
  for (const OpPtr& op : ops_) {
    op->enableSparseParameterUpdates();
  }
}

void Model::shouldSaveOptimizer(bool should_save_optimizer) {
  for (const OpPtr& op : ops_) {
    op->shouldSaveOptimizer(should_save_optimizer);
  }
}

void Model::freezeHashTables(bool insert_labels_if_not_found) {
  for (const OpPtr& op : ops_) {
    if (auto fc = std::dynamic_pointer_cast<ops::FullyConnected>(op)) {
      fc->freezeHashTables(insert_labels_if_not_found);
    }
  }
}

void Model::unfreezeHashTables() {
  for (const OpPtr& op : ops_) {
    if (auto fc = std::dynamic_pointer_cast<ops::FullyConnected>(op)) {
      fc->unfreezeHashTables();
    }
  }
}

std::vector<std::vector<float>*> Model::gradients() {
  std::vector<std::vector<float>*> arrays;
  for (const OpPtr& op : ops_) {
    for (std::vector<float>* array : op->gradients()) {
      arrays.push_back(array);
    }
  }
  return arrays;
}

std::vector<std::vector<float>*> Model::parameters() {
  std::vector<std::vector<float>*> arrays;
  for (const OpPtr& op : ops_) {
    for (std::vector<float>* array : op->parameters()) {
      arrays.push_back(array);
    }
  }
  return arrays;
}

std::vector<float> Model::getFlattenedGradients() { return flattenValues(gradients()); }

uint64_t Model::numGradients() { return totalLength(gradients()); }

void Model::copyFlattenedGradients(float* out) {
  for (const std::vector<float>* array : gradients()) {
    out = std::copy(array->begin(), array->end(), out);
  }
}

std::vector<float> Model::getFlattenedParameters() { return flattenValues(parameters()); }

void Model::setFlattenedGradients(const float* data, uint64_t length) {
  setValues(gradients(), data, length);
}

void Model::setFlattenedParameters(const float* data, uint64_t length) {
  setValues(parameters(), data, length);
  for (const OpPtr& op : ops_) {
    if (auto fc = std::dynamic_pointer_cast<ops::FullyConnected>(op)) {
      fc->reconstructHashFunctions();
    }
  }
}

}  // namespace lumora::tarn::nn::model

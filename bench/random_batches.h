#pragma once

// Reproducible random sparse training data for the training-step benchmarks.

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "lumora/module/TarnBatch.h"
#include "lumora/module/TarnVector.h"

namespace lumora::bench {

/// Batches of inputs and their one-hot labels, batch by batch.
struct RandomBatches {
  std::vector<TarnBatch> inputs;
  std::vector<TarnBatch> labels;
};

/**
 * `num_batches` batches of `batch_size` samples drawn from `seed`: each input holds `nonzeros`
 * distinct features below `input_dim` with values in [0.1, 1), each label one class below
 * `output_dim`.
 */
inline RandomBatches randomSparseBatches(uint32_t seed, uint32_t num_batches,
                                         uint32_t batch_size, uint32_t input_dim,
                                         uint32_t nonzeros, uint32_t output_dim) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<uint32_t> feature(0, input_dim - 1);
  std::uniform_int_distribution<uint32_t> label(0, output_dim - 1);
  std::uniform_real_distribution<float> value(0.1F, 1.0F);
  RandomBatches data;
  for (uint32_t b = 0; b < num_batches; b++) {
    std::vector<TarnVector> inputs;
    std::vector<TarnVector> labels;
    for (uint32_t s = 0; s < batch_size; s++) {
      std::set<uint32_t> ids;
      while (ids.size() < nonzeros) {
        ids.insert(feature(generator));
      }
      std::vector<float> values;
      for (size_t i = 0; i < ids.size(); i++) {
        values.push_back(value(generator));
      }
      inputs.push_back(
          TarnVector::makeSparseVector(std::vector<uint32_t>(ids.begin(), ids.end()), values));
      labels.push_back(TarnVector::makeSparseVector({label(generator)}, {1.0F}));
    }
    data.inputs.emplace_back(std::move(inputs));
    data.labels.emplace_back(std::move(labels));
  }
  return data;
}

}  // namespace lumora::bench

/*
 * Helpers for graph tests: they build compiled Input and FullyConnectedNode objects with fixed
 * names, overwrite a prepared TarnVector's contents, and copy its activations, gradients or neuron
 * ids into std::vector values that gtest can compare. Both builders name the node before compiling
 * it, and compiledFc wires the predecessor before either step.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lumora/graph/nodes/FullyConnectedNode.h"
#include "lumora/graph/nodes/Input.h"
#include "lumora/module/TarnVector.h"

namespace lumora::tarn::test {

/// A compiled input named `name`.
inline std::shared_ptr<Input> compiledInput(uint32_t dim, const std::string& name = "input_1") {
  auto input = Input::make(dim);
  input->setName(name);
  input->compile();
  return input;
}

/// A fully connected node wired after `predecessor`, named and compiled.
inline std::shared_ptr<FullyConnectedNode> compiledFc(const std::shared_ptr<Node>& predecessor,
                                                      uint64_t dim, float sparsity,
                                                      const std::string& name) {
  auto fc = FullyConnectedNode::make(dim, sparsity, "linear");
  fc->addPredecessor(predecessor);
  fc->setName(name);
  fc->compile();
  return fc;
}

/// Overwrites a prepared vector's activations (and ids when sparse); zeroes its gradients.
inline void fill(TarnVector& vector, const std::vector<float>& values,
                 const std::vector<uint32_t>& ids = {}) {
  // If the lengths differ, ASSERT_EQ returns from fill alone and leaves the vector untouched; the
  // calling test is marked failed but keeps running.
  ASSERT_EQ(vector.len, values.size());
  for (uint32_t i = 0; i < vector.len; i++) {
    vector.activations[i] = values[i];
    // An empty ids list leaves the neuron ids as they are, which suits dense vectors; a non-empty
    // list is read unchecked at every index below len, so it needs at least len entries.
    if (!ids.empty()) {
      vector.active_neurons[i] = ids[i];
    }
    vector.gradients[i] = 0.0F;
  }
}

// The copy covers the len stored slots; for a sparse vector these are positions, and ids() gives
// the neuron each one belongs to.
inline std::vector<float> activations(const TarnVector& vector) {
  return {vector.activations, vector.activations + vector.len};
}

inline std::vector<float> gradients(const TarnVector& vector) {
  return {vector.gradients, vector.gradients + vector.len};
}

inline std::vector<uint32_t> ids(const TarnVector& vector) {
  return {vector.active_neurons, vector.active_neurons + vector.len};
}

}  // namespace lumora::tarn::test

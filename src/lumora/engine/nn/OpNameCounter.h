#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

namespace lumora::tarn::nn {

/** The op classes whose new instances are named from a process-wide counter. */
enum class OpKind { FullyConnected, Embedding, RobeZ, LayerNorm, Concatenate, Tanh, Input };

/**
 * A process-wide counter that names the new ops of one class: its prefix followed by 1 for the
 * first op, then 2, 3 ... Thread-safe.
 */
class OpNameCounter {
 public:
  explicit OpNameCounter(std::string prefix) : prefix_(std::move(prefix)) {}
  OpNameCounter(const OpNameCounter&) = delete;
  OpNameCounter& operator=(const OpNameCounter&) = delete;

  /// Advances the counter and returns the prefix followed by its new value.
  std::string next();

 private:
  std::string prefix_;
  std::atomic<uint32_t> count_{0};
};

/**
 * The next default name of an op of `kind` ("fc_", "emb_", "robez_", "layer_norm_", "concat_",
 * "tanh_" or "input_" followed by the class's count), advancing that class's counter.
 */
std::string nextOpName(OpKind kind);

}  // namespace lumora::tarn::nn

#include "lumora/engine/nn/OpNameCounter.h"

#include <array>

namespace lumora::tarn::nn {

std::string OpNameCounter::next() {
  uint32_t value = count_.fetch_add(1, std::memory_order_relaxed) + 1;
  return prefix_ + std::to_string(value);
}

std::string nextOpName(OpKind kind) {
  // Indexed by OpKind; function-local so that ops made during static initialisation of another
  // file still find their counters constructed.
  static std::array<OpNameCounter, 7> counters = {
      OpNameCounter("fc_"),         OpNameCounter("emb_"),    OpNameCounter("robez_"),
      OpNameCounter("layer_norm_"), OpNameCounter("concat_"), OpNameCounter("tanh_"),
      OpNameCounter("input_")};
  return counters[static_cast<size_t>(kind)].next();
}

}  // namespace lumora::tarn::nn

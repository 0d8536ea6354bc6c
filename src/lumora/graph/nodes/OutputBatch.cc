/*
 * Allocates one batch's storage as three flat blocks and carves out per-sample TarnVector views at
 * offsets i × len.
 */
#include "lumora/graph/nodes/OutputBatch.h"

namespace lumora::tarn {

// Sizes are computed in 64 bits: 70000 × 70000 exceeds the 32-bit range.
OutputBatch::OutputBatch(uint32_t batch_size, uint32_t len, bool dense)
    : len_(len),
      dense_(dense),
      ids_(dense ? 0 : static_cast<uint64_t>(batch_size) * len),
      activations_(static_cast<uint64_t>(batch_size) * len),
      gradients_(static_cast<uint64_t>(batch_size) * len) {
  vectors_.reserve(batch_size);
  for (uint64_t i = 0; i < batch_size; i++) {
    const uint64_t offset = i * len;
    vectors_.emplace_back(dense ? nullptr : ids_.data() + offset, activations_.data() + offset,
                          gradients_.data() + offset, len);
  }
}

}  // namespace lumora::tarn

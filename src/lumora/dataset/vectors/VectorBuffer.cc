/*
 * Keeps one deque per dataset in lockstep. insert checks the row's width and then appends one
 * vector to each deque; when shuffling, it swaps the new last row with a drawn index in every
 * deque alike. pop takes the front of each. Draws use only generator_'s output, so a seed repeats
 * the order.
 */
#include "lumora/dataset/vectors/VectorBuffer.h"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>
#include <utility>

#include "lumora/module/Check.h"

namespace lumora::dataset {

VectorBuffer::VectorBuffer(bool shuffle, uint32_t seed, size_t num_datasets)
    : shuffle_(shuffle), generator_(seed) {
  // size() and pop() read buffers_.front(), which needs at least one queue.
  LUMORA_CHECK_ARG(num_datasets != 0,
                   "The buffer must be for at least 1 dataset, but was constructed with a value "
                   "of 0 for num_datasets.");
  buffers_.resize(num_datasets);
}

void VectorBuffer::insert(std::vector<TarnVector> row) {
  // The missing space before "datasets" is part of the established message text.
  LUMORA_CHECK_STATE(
      row.size() == buffers_.size(),
      fmt::format("[VectorBuffer::insert] Attempted to insert a different number of "
                  "corresponding vectors than the buffer was configured with (the buffer was "
                  "configured to track {}datasets, trying to insert {}).",
                  buffers_.size(), row.size()));
  if (shuffle_) {
    // Checked before the append, so that n stays below 2^32 and fits the 32-bit arithmetic of
    // uniformBelow.
    LUMORA_CHECK_STATE(size() < std::numeric_limits<uint32_t>::max(),
                       "A shuffling buffer holds at most 2^32 - 1 rows.");
  }
  for (size_t i = 0; i < buffers_.size(); i++) {
    buffers_[i].push_back(std::move(row[i]));
  }
  if (!shuffle_) {
    return;
  }
  size_t n = size();
  // j may equal n - 1, which leaves the new row last.
  size_t j = uniformBelow(n);
  if (j != n - 1) {
    for (std::deque<TarnVector>& buffer : buffers_) {
      std::swap(buffer[n - 1], buffer[j]);
    }
  }
}

uint64_t VectorBuffer::uniformBelow(uint64_t n) {
  // Written out instead of std::uniform_int_distribution, whose algorithm differs between
  // standard libraries: a seed must give the same order everywhere.
  auto draw = [this]() { return static_cast<uint64_t>(static_cast<uint32_t>(generator_())); };
  // The high 32 bits of draw * n lie in [0, n). Draws whose low half falls below the threshold are
  // redrawn, so each result is equally likely. For n = 3 the threshold is 1, so only a low half of
  // 0 is rejected.
  uint64_t m = draw() * n;
  auto low = static_cast<uint32_t>(m);
  if (low < n) {
    // (2^32 - n) mod n, computed in 32 bits.
    uint32_t threshold =
        static_cast<uint32_t>(-static_cast<uint32_t>(n)) % static_cast<uint32_t>(n);
    while (low < threshold) {
      m = draw() * n;
      low = static_cast<uint32_t>(m);
    }
  }
  return m >> 32;
}

std::optional<std::vector<TarnVector>> VectorBuffer::pop() {
  // Checking one queue is enough, since insert keeps them all the same length.
  if (buffers_.front().empty()) {
    return std::nullopt;
  }
  std::vector<TarnVector> row;
  row.reserve(buffers_.size());
  for (std::deque<TarnVector>& buffer : buffers_) {
    row.push_back(std::move(buffer.front()));
    buffer.pop_front();
  }
  return row;
}

}  // namespace lumora::dataset

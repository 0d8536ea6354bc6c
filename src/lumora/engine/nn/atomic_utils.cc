#include "lumora/engine/nn/atomic_utils.h"

#include <algorithm>
#include <numeric>

#include "lumora/module/parallel.h"

namespace lumora::tarn::nn {

namespace {

// Below this many words a parallel region costs more than the scan it splits.
constexpr uint64_t kMinWordsPerThread = 4096;

void appendSetBits(uint64_t word, uint64_t base, uint64_t*& out) {
  while (word != 0) {
    *out++ = base + static_cast<uint64_t>(std::countr_zero(word));
    word &= word - 1;
  }
}

}  // namespace

void MarkBitArray::clearAll() { std::fill(words_.begin(), words_.end(), 0); }

uint64_t MarkBitArray::count() const {
  uint64_t total = 0;
  for (uint64_t word : words_) {
    total += static_cast<uint64_t>(std::popcount(word));
  }
  return total;
}

void MarkBitArray::compact(std::vector<uint64_t>& indices) const {
  const uint64_t num_words = words_.size();
  const int num_threads = static_cast<int>(
      std::clamp<uint64_t>(num_words / kMinWordsPerThread, 1, threadLimit()));

  if (num_threads == 1) {
    indices.resize(count());
    uint64_t* out = indices.data();
    for (uint64_t w = 0; w < num_words; w++) {
      appendSetBits(words_[w], w * kBitsPerWord, out);
    }
    return;
  }

  // Two passes over equal word blocks: count per block, then each block writes from the prefix
  // sum of the counts before it, so the list comes out ascending without a merge.
  std::vector<uint64_t> block_counts(num_threads + 1, 0);
  auto blockBegin = [&](int64_t block) { return num_words * block / num_threads; };
  parallelFor(0, num_threads, [&](int64_t block) {
    uint64_t block_count = 0;
    for (uint64_t w = blockBegin(block); w < blockBegin(block + 1); w++) {
      block_count += static_cast<uint64_t>(std::popcount(words_[w]));
    }
    block_counts[block + 1] = block_count;
  });
  std::partial_sum(block_counts.begin(), block_counts.end(), block_counts.begin());
  indices.resize(block_counts.back());
  parallelFor(0, num_threads, [&](int64_t block) {
    uint64_t* out = indices.data() + block_counts[block];
    for (uint64_t w = blockBegin(block); w < blockBegin(block + 1); w++) {
      appendSetBits(words_[w], w * kBitsPerWord, out);
    }
  });
}

}  // namespace lumora::tarn::nn

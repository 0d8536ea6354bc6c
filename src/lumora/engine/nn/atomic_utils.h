#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <vector>

/**
 * Race-free shared writes for the engine's per-sample parallel loops: gradient sums into a
 * layer's parameter-gradient arrays and marks of the rows, columns or chunks a batch touched.
 */
namespace lumora::tarn::nn {

/**
 * Adds `value` to `target` atomically (relaxed order: the sums are only read after the loop's
 * implicit barrier). `target` may be any float of a plain array shared by the threads.
 */
inline void atomicAdd(float& target, float value) {
  std::atomic_ref<float>(target).fetch_add(value, std::memory_order_relaxed);
}

/**
 * A fixed-size array of marks, one bit per index, that many threads may set or clear at once.
 * Typical use: samples mark the parameter rows they touched during a batch, then the optimizer
 * compacts the marks into an index list, visits only those rows and clears the marks.
 *
 * `set`, `clear` and `isSet` are safe from any number of threads; `clearAll`, `resize` and
 * `compact` must not run concurrently with writers.
 */
class MarkBitArray {
 public:
  MarkBitArray() = default;

  /// `size` marks, all clear.
  explicit MarkBitArray(uint64_t size) { resize(size); }

  /// Changes the number of marks to `size` and clears every mark.
  void resize(uint64_t size) {
    size_ = size;
    words_.assign((size + kBitsPerWord - 1) / kBitsPerWord, 0);
  }

  uint64_t size() const { return size_; }

  // Hot in the per-sample loops, hence inline. The plain test first avoids a contended
  // read-modify-write on the cache line when the mark is already in the wanted state, which is
  // the common case for rows shared by many samples of a batch.
  void set(uint64_t index) {
    uint64_t mask = uint64_t{1} << (index % kBitsPerWord);
    std::atomic_ref<uint64_t> word(words_[index / kBitsPerWord]);
    if ((word.load(std::memory_order_relaxed) & mask) == 0) {
      word.fetch_or(mask, std::memory_order_relaxed);
    }
  }

  void clear(uint64_t index) {
    uint64_t mask = uint64_t{1} << (index % kBitsPerWord);
    std::atomic_ref<uint64_t> word(words_[index / kBitsPerWord]);
    if ((word.load(std::memory_order_relaxed) & mask) != 0) {
      word.fetch_and(~mask, std::memory_order_relaxed);
    }
  }

  bool isSet(uint64_t index) const {
    // atomic_ref needs a mutable referent; reading through it does not modify the word.
    auto& word = const_cast<uint64_t&>(words_[index / kBitsPerWord]);
    return (std::atomic_ref<uint64_t>(word).load(std::memory_order_relaxed) >>
            (index % kBitsPerWord)) &
           1U;
  }

  /// Clears every mark.
  void clearAll();

  /// Number of marks set.
  uint64_t count() const;

  /**
   * Writes the indices of the set marks, ascending, into `indices` (replacing its contents);
   * parallel over blocks of words for large arrays.
   */
  void compact(std::vector<uint64_t>& indices) const;

  /// `compact` into a new list.
  std::vector<uint64_t> compact() const {
    std::vector<uint64_t> indices;
    compact(indices);
    return indices;
  }

 private:
  static constexpr uint64_t kBitsPerWord = 64;

  std::vector<uint64_t> words_;
  uint64_t size_ = 0;
};

}  // namespace lumora::tarn::nn

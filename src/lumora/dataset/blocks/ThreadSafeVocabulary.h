#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumora::dataset {

/**
 * String-to-id dictionary shared by label blocks, augmentations and backends. Every distinct
 * string gets a uid, consecutive from 0 in the order strings are first seen; uids never change
 * and strings are never removed.
 *
 * An optional `max_vocab_size` bounds the number of strings (the number of classes of a label
 * column). A bounded vocabulary reserves room for all of them up front, so appending never moves
 * the list and `getString` may read it while other threads insert.
 *
 * Thread safety: `getUid` may be called from any number of threads. Insertion is serialised by a
 * named OpenMP critical section that only this class enters (process-wide, shared by every
 * vocabulary). Once a bounded vocabulary is full, lookups take no lock. `getString` takes no lock;
 * on an unbounded vocabulary it must not race with insertions.
 *
 * Saved form (binary archive, through a shared pointer): the map (u64 count, then string and u32
 * uid per entry), the list (u64 count, then strings), size (u32), then max_vocab_size as an
 * optional u32 (byte 1 when absent; byte 0 then the value).
 */
class ThreadSafeVocabulary {
 public:
  /// An empty vocabulary; bounded when `max_vocab_size` is given.
  explicit ThreadSafeVocabulary(std::optional<uint32_t> max_vocab_size = std::nullopt);

  static std::shared_ptr<ThreadSafeVocabulary> make(
      std::optional<uint32_t> max_vocab_size = std::nullopt);

  ThreadSafeVocabulary(const ThreadSafeVocabulary&) = delete;
  ThreadSafeVocabulary& operator=(const ThreadSafeVocabulary&) = delete;

  /**
   * The uid of `string`, giving it the next uid when it is new.
   * @throws std::invalid_argument "[ThreadSafeVocabulary] Seeing a new string '<s>' after seeing
   *         max_vocab_size strings." for a new string once the vocabulary is full.
   */
  uint32_t getUid(std::string_view string);

  /**
   * The locked lookup-or-insert step of `getUid`, for callers that tested for the full state
   * themselves. Always takes the lock.
   * @throws std::invalid_argument "Expected <max> unique classes but found new class '<s>'."
   *         when there is no room left.
   */
  uint32_t getUidLocked(std::string_view string);

  /**
   * The string of `uid`, or `default_value` when that uid has not been given yet. Takes no lock.
   * @throws std::invalid_argument when the vocabulary is bounded and uid >= max_vocab_size.
   */
  std::string getString(uint32_t uid, const std::string& default_value) const;

  /// Number of strings with a uid.
  uint32_t size() const { return size_.load(std::memory_order_acquire); }

  std::optional<uint32_t> maxVocabSize() const { return max_vocab_size_; }

  /// True when the vocabulary is bounded and holds max_vocab_size strings.
  bool isFull() const { return max_vocab_size_ && size() >= *max_vocab_size_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  /**
   * Reads the saved form over this (empty) vocabulary. Counts are checked against the bytes left
   * before allocating and the invariants after reading.
   * @throws std::runtime_error for a truncated or inconsistent archive.
   */
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;

  void reserveForMaximum();

  /// Transparent hash so that lookups by `std::string_view` build no temporary string.
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  // Own cache line: the lock-free lookups of a full vocabulary read it on every call from every
  // thread, and it must not share a line with fields that insertions write.
  alignas(64) std::atomic<uint32_t> size_{0};
  alignas(64) std::optional<uint32_t> max_vocab_size_;
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> string_to_uid_;
  std::vector<std::string> uid_to_string_;
};

using ThreadSafeVocabularyPtr = std::shared_ptr<ThreadSafeVocabulary>;

}  // namespace lumora::dataset

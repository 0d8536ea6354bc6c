#pragma once

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lumora::dataset {

/// One item seen for a user, with the time of its row in seconds since 1970-01-01 UTC.
struct ItemRecord {
  std::string item;
  int64_t timestamp = 0;

  bool operator==(const ItemRecord& other) const = default;
};

/// A user's records, oldest at the front and newest at the back.
using ItemHistory = std::deque<ItemRecord>;

/**
 * The item histories of every user of one temporal configuration, shared by the blocks of the
 * labeled and unlabeled featurizers of a dataset factory.
 *
 * Thread safety: `historyOf` finds or inserts under the process-wide collection section; the
 * returned history is guarded by the caller (the item-history block's history section).
 * References to histories stay valid until the collection is loaded or destroyed.
 *
 * Saved form (through a shared pointer, once per archive): u64 user count; per user the key
 * (u64 length, bytes), u64 record count, and per record (oldest first) the item (u64 length,
 * bytes) and an i64 timestamp.
 */
class ItemHistoryCollection {
 public:
  ItemHistoryCollection() = default;

  static std::shared_ptr<ItemHistoryCollection> make();

  /// The history of `user`, created empty on first use.
  ItemHistory& historyOf(std::string_view user);

  /// Empties the history of every user; the users stay. Not synchronised with featurization.
  void clearHistories();

  /// Number of users with a history entry. Not synchronised with featurization.
  size_t numUsers() const { return histories_.size(); }

  void save(cereal::BinaryOutputArchive& archive) const;
  /**
   * Replaces every history with the saved ones.
   * @throws std::runtime_error for a truncated or corrupted archive; leaves *this unchanged.
   */
  void load(cereal::BinaryInputArchive& archive);

 private:
  std::unordered_map<std::string, ItemHistory> histories_;
};

using ItemHistoryCollectionPtr = std::shared_ptr<ItemHistoryCollection>;

}  // namespace lumora::dataset

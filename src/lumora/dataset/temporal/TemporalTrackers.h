#pragma once

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "lumora/dataset/temporal/ItemHistoryCollection.h"
#include "lumora/dataset/temporal/QuantityHistoryTracker.h"

namespace lumora::dataset {

/**
 * The temporal state of one dataset factory: the quantity trackers and item collections of its
 * temporal configurations, by tracking id. The labeled and unlabeled featurizers ask for the same
 * ids and so share the same objects, which is how training rows reach prediction.
 *
 * Not synchronised: used while the factory builds its featurizers, on the calling thread.
 *
 * Saved form (written by the factory): u64 count, then per tracker a u32 id and a shared pointer
 * to it; u64 count, then per collection a u32 id and a shared pointer to it. An object also held
 * by a block of the same archive is written once.
 */
class TemporalTrackers {
 public:
  TemporalTrackers() = default;

  /// The collection of `tracking_id`, created empty on first use.
  ItemHistoryCollectionPtr itemHistoryCollection(uint32_t tracking_id);

  /**
   * The tracker of `tracking_id`, created from (`granularity`, `lag`, `history_length`) on first
   * use; an existing tracker is returned as it is.
   */
  QuantityHistoryTrackerPtr quantityHistoryTracker(uint32_t tracking_id, uint32_t granularity,
                                                   uint32_t lag, uint32_t history_length);

  /// Clears the sums of every tracker; windows, configurations and item histories stay.
  void resetTrackers();

  /// `resetTrackers`, and empties the history of every key of every item history collection.
  void clearHistories();

  size_t numTrackers() const { return trackers_.size(); }
  size_t numCollections() const { return collections_.size(); }

  void save(cereal::BinaryOutputArchive& archive) const;
  /// @throws std::runtime_error for a truncated or corrupted archive or a null entry.
  void load(cereal::BinaryInputArchive& archive);

 private:
  std::unordered_map<uint32_t, QuantityHistoryTrackerPtr> trackers_;
  std::unordered_map<uint32_t, ItemHistoryCollectionPtr> collections_;
};

}  // namespace lumora::dataset

/*
 * Keeps the quantity trackers and item history collections in two maps keyed by tracking id and
 * creates each object on first request. Both maps are saved and loaded as a count followed by
 * pairs of id and shared pointer. Loading reads both maps into locals and assigns them only after
 * both reads succeed, so an archive that fails partway leaves the current maps as they were.
 * Resetting and clearing walk the maps and hand the work to each object.
 */
#include "lumora/dataset/temporal/TemporalTrackers.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <utility>

#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {

namespace {

template <class T>
void saveMap(cereal::BinaryOutputArchive& archive,
             const std::unordered_map<uint32_t, std::shared_ptr<T>>& map) {
  // The count goes out as a size tag, the same form loadMap reads back before any entry.
  archive(cereal::make_size_tag(static_cast<uint64_t>(map.size())));
  for (const auto& [id, object] : map) {
    // The pointer goes through cereal's shared-pointer support, so an object already written
    // elsewhere in the same archive becomes a reference to that earlier copy.
    archive(id, object);
  }
}

template <class T>
std::unordered_map<uint32_t, std::shared_ptr<T>> loadMap(cereal::BinaryInputArchive& archive,
                                                         const char* field) {
  uint64_t count = 0;
  archive(cereal::make_size_tag(count));
  // An entry takes at least its id and a pointer id.
  archive::checkCount(count, 8, "TemporalTrackers", field);
  std::unordered_map<uint32_t, std::shared_ptr<T>> map;
  map.reserve(count);
  for (uint64_t i = 0; i < count; i++) {
    uint32_t id = 0;
    archive(id);
    // The blocks read earlier hold the same objects: a reference must name one of class T.
    std::shared_ptr<T> object = archive::loadSharedOrNull<T>(archive, "TemporalTrackers", field);
    LUMORA_CHECK_STATE(
        object != nullptr,
        std::string("Unable to load TemporalTrackers: a null entry in ") + field + ".");
    // A duplicate id in the archive keeps the entry read last.
    map[id] = std::move(object);
  }
  return map;
}

}  // namespace

ItemHistoryCollectionPtr TemporalTrackers::itemHistoryCollection(uint32_t tracking_id) {
  // operator[] inserts a null pointer for an unseen id, which the next lines replace, so repeated
  // calls with one id return the same object.
  auto& collection = collections_[tracking_id];
  if (!collection) {
    collection = ItemHistoryCollection::make();
  }
  return collection;
}

QuantityHistoryTrackerPtr TemporalTrackers::quantityHistoryTracker(uint32_t tracking_id,
                                                                   uint32_t granularity,
                                                                   uint32_t lag,
                                                                   uint32_t history_length) {
  auto found = trackers_.find(tracking_id);
  if (found != trackers_.end()) {
    // An existing id ignores the granularity, lag and history_length given here, even when they
    // differ from the ones it was created with.
    return found->second;
  }
  // Constructed before insertion so that a bad configuration leaves no empty entry behind.
  auto tracker = QuantityHistoryTracker::make(granularity, lag, history_length);
  trackers_.emplace(tracking_id, tracker);
  return tracker;
}

void TemporalTrackers::resetTrackers() {
  for (auto& [id, tracker] : trackers_) {
    tracker->clear();
  }
}

void TemporalTrackers::clearHistories() {
  resetTrackers();
  for (auto& [id, collection] : collections_) {
    collection->clearHistories();
  }
}

void TemporalTrackers::save(cereal::BinaryOutputArchive& archive) const {
  saveMap(archive, trackers_);
  saveMap(archive, collections_);
}

void TemporalTrackers::load(cereal::BinaryInputArchive& archive) {
  // Trackers are read before collections because save writes them in that order. Swapping these
  // two lines would misread the archive.
  auto trackers = loadMap<QuantityHistoryTracker>(archive, "trackers");
  auto collections = loadMap<ItemHistoryCollection>(archive, "collections");
  trackers_ = std::move(trackers);
  collections_ = std::move(collections);
}

}  // namespace lumora::dataset

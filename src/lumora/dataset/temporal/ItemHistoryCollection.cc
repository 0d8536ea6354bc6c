/*
 * Keeps a map from user key to that user's item history. historyOf finds or creates an entry
 * inside a named OpenMP critical section and returns a reference that the caller then guards
 * itself. clearHistories empties each deque in place. save and load write and read the map as a
 * counted list of users, each with a counted list of records. load builds a new map in a local and
 * moves it in only after the whole archive has been read.
 */
#include "lumora/dataset/temporal/ItemHistoryCollection.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/string.hpp>
#include <utility>

#include "lumora/module/archive_utils.h"

namespace lumora::dataset {

namespace {

// Passed to the archive helpers with each count or string they read.
constexpr const char* kClassName = "ItemHistoryCollection";

}  // namespace

std::shared_ptr<ItemHistoryCollection> ItemHistoryCollection::make() {
  return std::make_shared<ItemHistoryCollection>();
}

void ItemHistoryCollection::clearHistories() {
  // Only the records go; every key stays, so references handed out by historyOf stay valid.
  for (auto& [user, history] : histories_) {
    history.clear();
  }
}

ItemHistory& ItemHistoryCollection::historyOf(std::string_view user) {
  ItemHistory* history = nullptr;
  // Only the find-or-insert is guarded: the map may rehash while another row looks up a user.
#pragma omp critical(lumora_item_collection)
  {
    auto found = histories_.find(std::string(user));
    if (found == histories_.end()) {
      found = histories_.emplace(std::string(user), ItemHistory()).first;
    }
    // The pointer is taken inside the section; unordered_map elements do not move on rehash, so it
    // stays valid while other users are inserted afterwards.
    history = &found->second;
  }
  return *history;
}

void ItemHistoryCollection::save(cereal::BinaryOutputArchive& archive) const {
  // The size tag is written as a u64, matching the count that load reads back.
  archive(cereal::make_size_tag(static_cast<uint64_t>(histories_.size())));
  for (const auto& [user, history] : histories_) {
    archive(user, cereal::make_size_tag(static_cast<uint64_t>(history.size())));
    for (const ItemRecord& record : history) {
      archive(record.item, record.timestamp);
    }
  }
}

void ItemHistoryCollection::load(cereal::BinaryInputArchive& archive) {
  uint64_t num_users = 0;
  archive(cereal::make_size_tag(num_users));
  // A user takes at least its key length and its record count.
  archive::checkCount(num_users, 16, kClassName, "users");
  std::unordered_map<std::string, ItemHistory> histories;
  histories.reserve(num_users);
  for (uint64_t u = 0; u < num_users; u++) {
    std::string user;
    archive::loadString(archive, user, kClassName, "user");
    uint64_t num_records = 0;
    archive(cereal::make_size_tag(num_records));
    // A record takes at least its item length and its timestamp.
    archive::checkCount(num_records, 16, kClassName, "records");
    ItemHistory history;
    for (uint64_t r = 0; r < num_records; r++) {
      ItemRecord record;
      archive::loadString(archive, record.item, kClassName, "item");
      archive(record.timestamp);
      history.push_back(std::move(record));
    }
    // operator[] with assignment means that a user key repeated in the archive keeps its last
    // history.
    histories[std::move(user)] = std::move(history);
  }
  histories_ = std::move(histories);
}

}  // namespace lumora::dataset

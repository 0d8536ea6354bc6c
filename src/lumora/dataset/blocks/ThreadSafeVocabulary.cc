#include "lumora/dataset/blocks/ThreadSafeVocabulary.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/unordered_map.hpp>
#include <cereal/types/vector.hpp>
#include <stdexcept>
#include <utility>

#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {

namespace {

constexpr const char* kClassName = "ThreadSafeVocabulary";

// A string takes at least its u64 length in the archive.
constexpr uint64_t kMinStringBytes = sizeof(uint64_t);

}  // namespace

ThreadSafeVocabulary::ThreadSafeVocabulary(std::optional<uint32_t> max_vocab_size)
    : max_vocab_size_(max_vocab_size) {
  reserveForMaximum();
}

std::shared_ptr<ThreadSafeVocabulary> ThreadSafeVocabulary::make(
    std::optional<uint32_t> max_vocab_size) {
  return std::make_shared<ThreadSafeVocabulary>(max_vocab_size);
}

// Reserving the maximum up front means insertions never rehash the map or move the list, which
// is what lets getString read a bounded vocabulary while other threads append.
void ThreadSafeVocabulary::reserveForMaximum() {
  if (max_vocab_size_) {
    string_to_uid_.reserve(*max_vocab_size_);
    uid_to_string_.reserve(*max_vocab_size_);
  }
}

uint32_t ThreadSafeVocabulary::getUid(std::string_view string) {
  if (max_vocab_size_ && size_.load(std::memory_order_acquire) == *max_vocab_size_) {
    // Full: nothing can be inserted any more, so reading the map without the lock is safe.
    auto found = string_to_uid_.find(string);
    if (found != string_to_uid_.end()) {
      return found->second;
    }
    throw std::invalid_argument(
        fmt::format("[ThreadSafeVocabulary] Seeing a new string '{}' after seeing "
                    "max_vocab_size strings.",
                    string));
  }
  return getUidLocked(string);
}

uint32_t ThreadSafeVocabulary::getUidLocked(std::string_view string) {
  uint32_t uid = 0;
  bool no_room = false;
#pragma omp critical(lumora_thread_safe_vocabulary)
  {
    auto found = string_to_uid_.find(string);
    if (found != string_to_uid_.end()) {
      uid = found->second;
    } else {
      uid = static_cast<uint32_t>(string_to_uid_.size());
      if (max_vocab_size_ && uid >= *max_vocab_size_) {
        no_room = true;
      } else {
        string_to_uid_.emplace(std::string(string), uid);
        uid_to_string_.emplace_back(string);
        // Last, so that a thread that sees the new size also sees the whole entry.
        size_.fetch_add(1, std::memory_order_release);
      }
    }
  }
  if (no_room) {
    throw std::invalid_argument(fmt::format("Expected {} unique classes but found new class '{}'.",
                                            *max_vocab_size_, string));
  }
  return uid;
}

std::string ThreadSafeVocabulary::getString(uint32_t uid, const std::string& default_value) const {
  if (max_vocab_size_ && uid >= *max_vocab_size_) {
    throw std::invalid_argument(
        fmt::format("[ThreadSafeVocabulary] getString() is called with an invalid uid '{}'; uid "
                    ">= max_vocab_size ({}).",
                    uid, *max_vocab_size_));
  }
  // The atomic size, not the list's length: the size is published only after the entry is in
  // place, while the list's length changes in the middle of an append.
  if (uid < size_.load(std::memory_order_acquire)) {
    return uid_to_string_[uid];
  }
  return default_value;
}

void ThreadSafeVocabulary::save(cereal::BinaryOutputArchive& archive) const {
  archive(string_to_uid_, uid_to_string_, size_.load(std::memory_order_acquire), max_vocab_size_);
}

void ThreadSafeVocabulary::load(cereal::BinaryInputArchive& archive) {
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> string_to_uid;
  uint64_t num_entries = 0;
  archive(cereal::make_size_tag(num_entries));
  archive::checkCount(num_entries, kMinStringBytes + sizeof(uint32_t), kClassName, "string_to_uid");
  for (uint64_t i = 0; i < num_entries; i++) {
    std::string key;
    uint32_t uid = 0;
    archive::loadString(archive, key, kClassName, "string_to_uid key");
    archive(uid);
    LUMORA_CHECK_STATE(string_to_uid.emplace(std::move(key), uid).second,
                       "Unable to load ThreadSafeVocabulary: a string appears twice.");
  }

  std::vector<std::string> uid_to_string;
  uint64_t num_strings = 0;
  archive(cereal::make_size_tag(num_strings));
  archive::checkCount(num_strings, kMinStringBytes, kClassName, "uid_to_string");
  uid_to_string.resize(num_strings);
  for (std::string& string : uid_to_string) {
    archive::loadString(archive, string, kClassName, "uid_to_string");
  }

  uint32_t size = 0;
  archive(size);
  std::optional<uint32_t> max_vocab_size;
  if (!archive::loadBool(archive, kClassName, "max_vocab_size")) {
    uint32_t max = 0;
    archive(max);
    max_vocab_size = max;
  }

  LUMORA_CHECK_STATE(size == string_to_uid.size() && size == uid_to_string.size(),
                     fmt::format("Unable to load ThreadSafeVocabulary: size {} does not match "
                                 "the {} map entries and {} strings.",
                                 size, string_to_uid.size(), uid_to_string.size()));
  for (const auto& [key, uid] : string_to_uid) {
    LUMORA_CHECK_STATE(uid < size && uid_to_string[uid] == key,
                       fmt::format("Unable to load ThreadSafeVocabulary: uid {} of '{}' does not "
                                   "match the list of strings.",
                                   uid, key));
  }
  LUMORA_CHECK_STATE(!max_vocab_size || size <= *max_vocab_size,
                     fmt::format("Unable to load ThreadSafeVocabulary: size {} exceeds "
                                 "max_vocab_size {}.",
                                 size, max_vocab_size.value_or(0)));

  string_to_uid_ = std::move(string_to_uid);
  uid_to_string_ = std::move(uid_to_string);
  max_vocab_size_ = max_vocab_size;
  // No reservation for the saved maximum: it comes from the file, and a corrupted one could ask
  // for any amount of memory. Later insertions grow the maps under the lock as needed.
  size_.store(size, std::memory_order_release);
}

}  // namespace lumora::dataset

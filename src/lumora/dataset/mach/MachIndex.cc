/*
 * Keeps a two-way map between label entities and the buckets they hash to, built either from given
 * hashes or from seeded random draws, and decodes model outputs back into ranked entities. Every
 * mutation updates the entity map, the per-bucket lists and the non-empty set together. Decoding
 * first picks the top non-empty buckets with a bounded min-heap, then scores each entity in those
 * buckets once, using thread-local FlatU32Map tables that are emptied in constant time. Loading
 * reads into a fresh index and cross-checks both views before replacing the current one.
 */
#include "lumora/dataset/mach/MachIndex.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cereal/archives/binary.hpp>
#include <cereal/types/vector.hpp>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>

#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/file_utils.h"
#include "lumora/module/memory_utils.h"

namespace lumora::dataset::mach {

namespace {

// Fixed seed so the random build is reproducible; changing it changes every randomly built index.
constexpr uint32_t kHashSeed = 341;

using BucketPair = std::pair<float, uint32_t>;

/**
 * Open-addressing map from u32 keys to small values, emptied in O(1) by bumping a generation
 * stamp. Decoding runs per sample in the engine's metrics, so one of these per thread replaces
 * a node-based map allocated on every call. The caller sizes it with an upper bound of the
 * keys it will insert, which keeps the load factor at or below one half.
 */
template <class Value>
class FlatU32Map {
 public:
  // Capacity is the smallest power of two, at least 16, that is at least twice max_keys: for 20
  // keys it goes 16, 32, 64. The arrays only grow, and shift_ then keeps the top log2(capacity)
  // bits of the product, which is 58 bits for 64 slots.
  void reset(uint64_t max_keys) {
    uint64_t capacity = 16;
    while (capacity < 2 * max_keys) {
      capacity *= 2;
    }
    if (capacity > keys_.size()) {
      keys_.assign(capacity, 0);
      values_.assign(capacity, Value{});
      stamps_.assign(capacity, 0);
      generation_ = 0;
      shift_ = 64 - static_cast<uint32_t>(std::countr_zero(capacity));
    }
    // A slot is live only while its stamp equals generation_, so a bump empties the table. After
    // 2^32 − 1 bumps the counter wraps to 0, which old stamps could equal, so all stamps are
    // cleared and counting restarts at 1.
    if (++generation_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      generation_ = 1;
    }
  }

  const Value* find(uint32_t key) const {
    // Linear probing stops at the first slot not stamped this generation. The half-full bound
    // guarantees such a slot exists.
    for (uint64_t slot = slotOf(key);; slot = (slot + 1) & mask()) {
      if (stamps_[slot] != generation_) {
        return nullptr;
      }
      if (keys_[slot] == key) {
        return &values_[slot];
      }
    }
  }

  /// The value of `key`, default-initialised when the key is new; `is_new` tells which.
  Value& get(uint32_t key, bool& is_new) {
    uint64_t slot = slotOf(key);
    while (stamps_[slot] == generation_) {
      if (keys_[slot] == key) {
        is_new = false;
        return values_[slot];
      }
      slot = (slot + 1) & mask();
    }
    // Stamping claims the slot, so later probes for other keys step over it.
    stamps_[slot] = generation_;
    keys_[slot] = key;
    values_[slot] = Value{};
    is_new = true;
    return values_[slot];
  }

 private:
  // Works as a mask only because the capacity is always a power of two.
  uint64_t mask() const { return keys_.size() - 1; }
  uint64_t slotOf(uint32_t key) const {
    // Fibonacci hashing: the high bits of the product mix every bit of the key.
    return (static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ULL) >> shift_;
  }

  std::vector<uint32_t> keys_;
  std::vector<Value> values_;
  std::vector<uint32_t> stamps_;
  uint32_t generation_ = 0;
  uint32_t shift_ = 60;
};

/**
 * A bucket drawn uniformly from [0, range) by multiply-shift with rejection. Written out instead
 * of std::uniform_int_distribution, whose algorithm differs between standard libraries: an index
 * must hold the same buckets on every build.
 */
uint32_t drawBucket(std::mt19937& generator, uint32_t range) {
  // The high 32 bits of a 32-bit draw times range always land in [0, range). Draws whose low half
  // falls below (2^32 − range) mod range would favour some buckets, so they are redrawn. Example:
  // for range 6 the threshold is 4, so draws with a low half of 0 to 3 are rejected.
  uint64_t m = static_cast<uint64_t>(static_cast<uint32_t>(generator())) * range;
  auto low = static_cast<uint32_t>(m);
  // The threshold is below range, so a low half at or above range is never rejected and skips the
  // modulo.
  if (low < range) {
    // (2^32 - range) mod range, computed in 32 bits.
    uint32_t threshold = static_cast<uint32_t>(-range) % range;
    while (low < threshold) {
      m = static_cast<uint64_t>(static_cast<uint32_t>(generator())) * range;
      low = static_cast<uint32_t>(m);
    }
  }
  return static_cast<uint32_t>(m >> 32);
}

void checkOutputRange(uint64_t output_range) {
  // The estimated bytes go to checkAllocatable, with a message naming the range, before any
  // resize.
  LUMORA_CHECK_ARG(output_range != 0, "MachIndex needs an output_range of at least 1.");
  // One entity list per bucket, plus the per-bucket counts of the random build.
  checkAllocatable(
      saturatingMultiply(output_range, sizeof(std::vector<uint32_t>) + sizeof(uint64_t)),
      fmt::format("MachIndex output_range = {}", output_range));
}

/**
 * The random build holds every entity's buckets three times (drawn, in the bucket lists and in
 * the entity map) plus one map entry per entity.
 */
void checkNumElements(uint64_t num_elements, uint64_t num_hashes) {
  using MapEntry = std::pair<const uint32_t, std::vector<uint32_t>>;
  // Per entity, three copies of its hashes at 4 bytes each, one map entry and two pointers of map
  // overhead; the total is then multiplied by num_elements.
  const uint64_t per_entity = saturatingMultiply(num_hashes, 3 * sizeof(uint32_t)) +
                              sizeof(MapEntry) + 2 * sizeof(void*);
  checkAllocatable(saturatingMultiply(num_elements, per_entity),
                   fmt::format("MachIndex num_elements = {} with num_hashes = {}", num_elements,
                               num_hashes));
}

/// Pair order of the bucket heap: by activation, then by bucket id.
bool pairGreater(const BucketPair& a, const BucketPair& b) {
  // For non-NaN activations this ranks like std::greater on pairs. It decides whether a candidate
  // beats the heap's current minimum.
  return a.first > b.first || (a.first == b.first && a.second > b.second);
}

std::string invalidHashMessage(uint32_t hash, uint64_t output_range) {
  return fmt::format("Invalid hash {} for index with range {}.", hash, output_range);
}

}  // namespace

// Delegates for the range check and the empty buckets, then relies on insert to validate each
// pair.
MachIndex::MachIndex(const EntityToHashes& entity_to_hashes, uint32_t output_range,
                     uint32_t num_hashes)
    : MachIndex(output_range, num_hashes) {
  for (const auto& [entity, hashes] : entity_to_hashes) {
    insert(entity, hashes);
  }
}

// Nothing ties num_hashes to output_range here. Inserted entities still need exactly num_hashes
// in-range hashes, so more hashes than buckets is possible only with repeats.
MachIndex::MachIndex(uint32_t output_range, uint32_t num_hashes) : num_hashes_(num_hashes) {
  checkOutputRange(output_range);
  hash_to_entities_.resize(output_range);
}

MachIndex::MachIndex(uint32_t output_range, uint32_t num_hashes, uint32_t num_elements)
    : num_hashes_(num_hashes) {
  checkOutputRange(output_range);
  // Needed for the draws to end: each entity takes num_hashes distinct buckets, so with fewer
  // buckets the redraw loop could never finish.
  LUMORA_CHECK_ARG(output_range >= num_hashes, "Can't have more hashes than buckets");
  checkNumElements(num_elements, num_hashes);
  hash_to_entities_.resize(output_range);

  // Drawing everything first lets every bucket list be sized once; the lists end up exactly as
  // inserting the entities one by one in increasing order would leave them.
  std::vector<uint32_t> drawn(static_cast<uint64_t>(num_elements) * num_hashes);
  std::vector<uint32_t> seen_at;  // entity + 1 that last drew each bucket, for large num_hashes
  constexpr uint32_t kLinearScanLimit = 64;
  // Above 64 hashes, a per-bucket stamp replaces scanning the entity's earlier hashes. Storing
  // entity + 1 lets 0 mean never drawn, so entity 0 is not confused with an untouched bucket.
  if (num_hashes > kLinearScanLimit) {
    seen_at.assign(output_range, 0);
  }
  std::mt19937 generator(kHashSeed);
  for (uint64_t entity = 0; entity < num_elements; entity++) {
    uint32_t* hashes = drawn.data() + entity * num_hashes;
    for (uint32_t k = 0; k < num_hashes; k++) {
      uint32_t bucket = 0;
      // Draws repeat until the bucket is new for this entity. This exact sequence of generator
      // calls fixes the layout for a given seed and arguments.
      while (true) {
        bucket = drawBucket(generator, output_range);
        bool repeated = num_hashes > kLinearScanLimit
                            ? seen_at[bucket] == entity + 1
                            : std::find(hashes, hashes + k, bucket) != hashes + k;
        if (!repeated) {
          break;
        }
      }
      hashes[k] = bucket;
      if (num_hashes > kLinearScanLimit) {
        seen_at[bucket] = static_cast<uint32_t>(entity + 1);
      }
    }
  }

  // Counting first lets each bucket list reserve exactly its final size before anything is pushed.
  std::vector<uint64_t> bucket_sizes(output_range, 0);
  for (uint32_t bucket : drawn) {
    bucket_sizes[bucket]++;
  }
  for (uint32_t bucket = 0; bucket < output_range; bucket++) {
    hash_to_entities_[bucket].reserve(bucket_sizes[bucket]);
  }
  entity_to_hashes_.reserve(num_elements);
  // Entities are pushed in increasing order, so each bucket list comes out sorted by entity.
  for (uint64_t entity = 0; entity < num_elements; entity++) {
    const uint32_t* hashes = drawn.data() + entity * num_hashes;
    for (uint32_t k = 0; k < num_hashes; k++) {
      hash_to_entities_[hashes[k]].push_back(static_cast<uint32_t>(entity));
    }
    entity_to_hashes_.emplace(static_cast<uint32_t>(entity),
                              std::vector<uint32_t>(hashes, hashes + num_hashes));
  }
  for (uint32_t bucket = 0; bucket < output_range; bucket++) {
    if (!hash_to_entities_[bucket].empty()) {
      nonempty_buckets_.insert(bucket);
    }
  }
}

std::shared_ptr<MachIndex> MachIndex::make(const EntityToHashes& entity_to_hashes,
                                           uint32_t output_range, uint32_t num_hashes) {
  return std::make_shared<MachIndex>(entity_to_hashes, output_range, num_hashes);
}

std::shared_ptr<MachIndex> MachIndex::make(uint32_t output_range, uint32_t num_hashes) {
  return std::make_shared<MachIndex>(output_range, num_hashes);
}

std::shared_ptr<MachIndex> MachIndex::make(uint32_t output_range, uint32_t num_hashes,
                                           uint32_t num_elements) {
  return std::make_shared<MachIndex>(output_range, num_hashes, num_elements);
}

void MachIndex::insert(uint32_t entity, const std::vector<uint32_t>& hashes) {
  LUMORA_CHECK_ARG(hashes.size() == num_hashes_,
                   fmt::format("Wrong number of hashes for entity {} expected {} hashes but "
                               "received {} hashes.",
                               entity, num_hashes_, hashes.size()));
  // A repeated entity is refused because its entries already sit in the bucket lists. Repeated
  // hashes within one list are accepted, and the entity then appears that many times in the
  // bucket.
  LUMORA_CHECK_ARG(!entity_to_hashes_.contains(entity),
                   fmt::format("Manually adding a previously seen label: {}. Please use a new "
                               "label for any new insertions.",
                               entity));
  // All hashes are checked before any list changes, which is what keeps a failed insert from
  // leaving partial entries.
  for (uint32_t hash : hashes) {
    verifyHash(hash);
  }
  for (uint32_t hash : hashes) {
    std::vector<uint32_t>& bucket = hash_to_entities_[hash];
    if (bucket.empty()) {
      nonempty_buckets_.insert(hash);
    }
    bucket.push_back(entity);
  }
  entity_to_hashes_.emplace(entity, hashes);
}

void MachIndex::erase(uint32_t entity) {
  // The hashes are copied, not referenced, because the map entry is erased next. An unknown entity
  // throws here, before anything changes.
  std::vector<uint32_t> hashes = getEntityHashes(entity);
  entity_to_hashes_.erase(entity);
  for (uint32_t hash : hashes) {
    std::vector<uint32_t>& bucket = hash_to_entities_[hash];
    // std::erase removes every occurrence, so an entity that lists a bucket twice leaves it
    // completely.
    std::erase(bucket, entity);
    if (bucket.empty()) {
      nonempty_buckets_.erase(hash);
    }
  }
}

void MachIndex::clear() {
  entity_to_hashes_.clear();
  // Lists are cleared rather than removed, so outputRange stays the same.
  for (std::vector<uint32_t>& bucket : hash_to_entities_) {
    bucket.clear();
  }
  nonempty_buckets_.clear();
}

const std::vector<uint32_t>& MachIndex::getEntityHashes(uint32_t entity) const {
  auto found = entity_to_hashes_.find(entity);
  LUMORA_CHECK_ARG(found != entity_to_hashes_.end(),
                   fmt::format("Invalid entity in index: {}.", entity));
  return found->second;
}

const std::vector<uint32_t>& MachIndex::getHashToEntities(uint32_t hash) const {
  // Checked explicitly because operator[] on the list vector does no bounds check.
  verifyHash(hash);
  return hash_to_entities_[hash];
}

void MachIndex::verifyHash(uint32_t hash) const {
  LUMORA_CHECK_ARG(hash < hash_to_entities_.size(),
                   invalidHashMessage(hash, hash_to_entities_.size()));
}

void MachIndex::fillTopKHeap(const TarnVector& output, uint32_t k,
                             std::vector<BucketPair>& heap) const {
  // The heap is reused across calls, so clearing it keeps leftover pairs from being ranked.
  heap.clear();
  if (k == 0) {
    return;
  }
  // std::greater keeps the smallest pair on top, the one a better candidate replaces.
  auto offer = [&](float activation, uint32_t bucket) {
    // When the heap is full, a candidate must beat the minimum at heap.front() before its bucket's
    // emptiness is looked up. pop_heap moves that minimum to the back, where the new pair
    // overwrites it. Empty buckets never enter, so fewer than k pairs remain when fewer non-empty
    // buckets are seen.
    if (heap.size() == k) {
      if (!pairGreater({activation, bucket}, heap.front())) {
        return;
      }
      if (hash_to_entities_[bucket].empty()) {
        return;
      }
      std::pop_heap(heap.begin(), heap.end(), std::greater<BucketPair>());
      heap.back() = {activation, bucket};
    } else {
      if (hash_to_entities_[bucket].empty()) {
        return;
      }
      heap.emplace_back(activation, bucket);
    }
    std::push_heap(heap.begin(), heap.end(), std::greater<BucketPair>());
  };

  const uint64_t range = hash_to_entities_.size();
  if (output.isDense()) {
    // at(range) always throws std::out_of_range. For a dense output longer than the range, it
    // throws before any pair is offered.
    if (output.len > range) {
      // The walk would reach position `range` first: raise the bucket list's own range error.
      static_cast<void>(hash_to_entities_.at(range));
    }
    for (uint32_t i = 0; i < output.len; i++) {
      offer(output.activations[i], i);
    }
  } else {
    for (uint32_t i = 0; i < output.len; i++) {
      uint32_t bucket = output.active_neurons[i];
      // The same throw covers a sparse neuron id that is not below the range.
      if (bucket >= range) {
        static_cast<void>(hash_to_entities_.at(bucket));
      }
      offer(output.activations[i], bucket);
    }
  }
}

TopKActivationsQueue MachIndex::topKNonemptyBuckets(const TarnVector& output, uint32_t k) const {
  std::vector<BucketPair> heap;
  // Each entry offers at most one pair, so min(k, len) covers the largest heap possible.
  heap.reserve(std::min<uint64_t>(k, output.len));
  fillTopKHeap(output, k, heap);
  // The vector is already in heap order under std::greater, which is the comparator the queue is
  // given.
  return TopKActivationsQueue(std::greater<BucketPair>(), std::move(heap));
}

std::vector<std::pair<uint32_t, double>> MachIndex::decode(const TarnVector& output, uint32_t top_k,
                                                           uint32_t num_buckets_to_eval) const {
  // Each thread reuses its own heap and tables across calls, so concurrent decodes never share
  // scratch, and a warmed-up thread allocates only the result.
  thread_local std::vector<BucketPair> heap;
  thread_local FlatU32Map<float> sparse_activations;
  thread_local FlatU32Map<uint8_t> scored;

  fillTopKHeap(output, num_buckets_to_eval, heap);

  const bool dense = output.isDense();
  if (!dense) {
    // Sparse activations are keyed by neuron id so scoring can look them up; len bounds the number
    // of distinct keys.
    sparse_activations.reset(output.len);
    bool is_new = false;
    for (uint32_t i = 0; i < output.len; i++) {
      // A later entry of a repeated neuron overwrites an earlier one.
      sparse_activations.get(output.active_neurons[i], is_new) = output.activations[i];
    }
  }

  // The sum of the top buckets' sizes bounds the distinct candidates. It sizes the scored table so
  // its load stays at most one half.
  uint64_t max_candidates = 0;
  for (const BucketPair& pair : heap) {
    max_candidates += hash_to_entities_[pair.second].size();
  }
  scored.reset(max_candidates);

  std::vector<std::pair<uint32_t, double>> results;
  results.reserve(max_candidates);
  for (const BucketPair& pair : heap) {
    for (uint32_t entity : hash_to_entities_[pair.second]) {
      bool is_new = false;
      // Only the first meeting scores an entity, so an entity in several top buckets appears once
      // in the results.
      scored.get(entity, is_new);
      if (!is_new) {
        continue;
      }
      // Every hash of the entity counts, not only the evaluated buckets. Example: hashes {3, 9}
      // with activation 0.5 at 3 and 0.2 at 9 score 0.7, even if bucket 9 was not among the top
      // buckets.
      const std::vector<uint32_t>& hashes = getEntityHashes(entity);
      float score = 0;
      if (dense) {
        for (uint32_t hash : hashes) {
          // Positions past a short dense output score 0, like neurons missing from a sparse one.
          score += hash < output.len ? output.activations[hash] : 0.0F;
        }
      } else {
        for (uint32_t hash : hashes) {
          const float* activation = sparse_activations.find(hash);
          score += activation != nullptr ? *activation : 0.0F;
        }
      }
      results.emplace_back(entity, static_cast<double>(score));
    }
  }

  // A total order even with NaN scores (ranked last), so sorting stays well defined.
  auto better = [](const std::pair<uint32_t, double>& a, const std::pair<uint32_t, double>& b) {
    double score_a = std::isnan(a.second) ? -std::numeric_limits<double>::infinity() : a.second;
    double score_b = std::isnan(b.second) ? -std::numeric_limits<double>::infinity() : b.second;
    // Ties go to the smaller entity id, so equal scores come out in a fixed order.
    return score_a > score_b || (score_a == score_b && a.first < b.first);
  };
  // partial_sort orders only the first top_k entries. When top_k is at or above the candidate
  // count, everything is sorted and nothing is cut.
  if (top_k < results.size()) {
    std::partial_sort(results.begin(), results.begin() + top_k, results.end(), better);
    results.resize(top_k);
  } else {
    std::sort(results.begin(), results.end(), better);
  }
  return results;
}

// Starting at n / R, the fraction grows one bucket at a time until truncating R × fraction gives
// at least n. Float rounding can put R × (n / R) just below n, which truncation would turn into n
// − 1. An empty index returns 0 at once.
float MachIndex::sparsity() const {
  const auto num_nonempty = static_cast<uint64_t>(nonempty_buckets_.size());
  const auto range = static_cast<float>(hash_to_entities_.size());
  for (uint64_t c = 0;; c++) {
    float fraction = static_cast<float>(num_nonempty + c) / range;
    if (static_cast<uint64_t>(range * fraction) >= num_nonempty) {
      return fraction;
    }
  }
}

void MachIndex::save(const std::string& filename) const {
  // The lambda writes the same archive form as the archive overload into the stream that
  // saveFileAtomically provides.
  saveFileAtomically(filename, [this](std::ostream& out) {
    cereal::BinaryOutputArchive archive(out);
    save(archive);
  });
}

std::shared_ptr<MachIndex> MachIndex::load(const std::string& filename) {
  std::ifstream in = openInputFile(filename, std::ios::binary);
  // Built with new because the default constructor is private, out of std::make_shared's reach.
  std::shared_ptr<MachIndex> index(new MachIndex());
  archive::loadBinary(*index, in);
  return index;
}

void MachIndex::save(cereal::BinaryOutputArchive& archive) const {
  // A hand-written size tag mirrors the manual read in load; entities follow the map's iteration
  // order.
  archive(cereal::make_size_tag(static_cast<uint64_t>(entity_to_hashes_.size())));
  for (const auto& [entity, hashes] : entity_to_hashes_) {
    archive(entity, hashes);
  }
  // cereal writes the outer bucket vector's size tag here, and load reads it back as num_buckets.
  archive(hash_to_entities_, num_hashes_);
}

void MachIndex::load(cereal::BinaryInputArchive& archive) {
  // Read into a fresh index so that a bad file leaves this one untouched.
  MachIndex loaded;
  uint64_t num_entities = 0;
  archive(cereal::make_size_tag(num_entities));
  // Each entity takes at least its u32 id and its list's u64 length.
  archive::checkCount(num_entities, sizeof(uint32_t) + sizeof(uint64_t), "MachIndex",
                      "entity_to_hashes");
  // The reservation comes after checkCount, so it is bounded by a count that has passed that
  // check.
  loaded.entity_to_hashes_.reserve(num_entities);
  for (uint64_t i = 0; i < num_entities; i++) {
    uint32_t entity = 0;
    std::vector<uint32_t> hashes;
    archive(entity);
    archive::loadVector(archive, hashes, "MachIndex", "entity_to_hashes");
    // emplace returns false for a repeated entity, which would otherwise be dropped without
    // notice.
    LUMORA_CHECK_STATE(
        loaded.entity_to_hashes_.emplace(entity, std::move(hashes)).second,
        fmt::format("Unable to load MachIndex: entity {} is listed more than once.", entity));
  }

  uint64_t num_buckets = 0;
  archive(cereal::make_size_tag(num_buckets));
  archive::checkCount(num_buckets, sizeof(uint64_t), "MachIndex", "hash_to_entities");
  // outputRange narrows the size to u32, so counts above that limit, and 0, are refused.
  LUMORA_CHECK_STATE(num_buckets >= 1 && num_buckets <= std::numeric_limits<uint32_t>::max(),
                     fmt::format("Unable to load MachIndex: an output range of {} buckets is "
                                 "not between 1 and 4294967295.",
                                 num_buckets));
  loaded.hash_to_entities_.resize(num_buckets);
  for (std::vector<uint32_t>& bucket : loaded.hash_to_entities_) {
    archive::loadVector(archive, bucket, "MachIndex", "hash_to_entities");
  }
  archive(loaded.num_hashes_);

  // The invariants are checked before the non-empty set is built and before *this changes, so a
  // bad file throws with this index untouched.
  loaded.checkLoadedInvariants();
  for (uint32_t bucket = 0; bucket < loaded.hash_to_entities_.size(); bucket++) {
    if (!loaded.hash_to_entities_[bucket].empty()) {
      loaded.nonempty_buckets_.insert(bucket);
    }
  }
  *this = std::move(loaded);
}

void MachIndex::checkLoadedInvariants() const {
  const uint64_t range = hash_to_entities_.size();
  uint64_t num_entity_hashes = 0;
  for (const auto& [entity, hashes] : entity_to_hashes_) {
    LUMORA_CHECK_STATE(hashes.size() == num_hashes_,
                       fmt::format("Unable to load MachIndex: Wrong number of hashes for entity "
                                   "{} expected {} hashes but received {} hashes.",
                                   entity, num_hashes_, hashes.size()));
    for (uint32_t hash : hashes) {
      LUMORA_CHECK_STATE(hash < range,
                         "Unable to load MachIndex: " + invalidHashMessage(hash, range));
    }
    num_entity_hashes += hashes.size();
  }

  // Each (entity, bucket) pair the buckets list must occur as often in the entity's hashes.
  // With equal totals on both sides this makes the two views identical.
  uint64_t num_bucket_entries = 0;
  // One table serves every bucket; a per-bucket reset costs O(1) unless the table grows.
  FlatU32Map<uint32_t> counts;
  for (uint32_t bucket = 0; bucket < range; bucket++) {
    const std::vector<uint32_t>& entities = hash_to_entities_[bucket];
    num_bucket_entries += entities.size();
    counts.reset(entities.size());
    bool is_new = false;
    for (uint32_t entity : entities) {
      uint32_t& count = counts.get(entity, is_new);
      count++;
      // Membership is checked only once per distinct entity in the bucket.
      if (!is_new) {
        continue;
      }
      LUMORA_CHECK_STATE(entity_to_hashes_.contains(entity),
                         fmt::format("Unable to load MachIndex: bucket {} lists entity {}, "
                                     "which is not in the index.",
                                     bucket, entity));
    }
    for (uint32_t entity : entities) {
      // The bucket's tally for each entity must equal how often that entity lists the bucket.
      // Example: if bucket 5 lists entity 2 twice, entity 2's hashes must contain 5 twice.
      const std::vector<uint32_t>& hashes = entity_to_hashes_.at(entity);
      auto listed = static_cast<uint64_t>(std::count(hashes.begin(), hashes.end(), bucket));
      uint64_t stored = *counts.find(entity);
      LUMORA_CHECK_STATE(listed == stored,
                         fmt::format("Unable to load MachIndex: bucket {} lists entity {} {} "
                                     "times, but the entity lists the bucket {} times.",
                                     bucket, entity, stored, listed));
    }
  }
  // Counts already match pair by pair, so equal totals rule out any entity hash with no matching
  // bucket entry.
  LUMORA_CHECK_STATE(num_bucket_entries == num_entity_hashes,
                     fmt::format("Unable to load MachIndex: the buckets hold {} entries, but the "
                                 "entities list {} hashes.",
                                 num_bucket_entries, num_entity_hashes));
}

}  // namespace lumora::dataset::mach

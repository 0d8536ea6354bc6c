/*
 * Indexes labelled vectors by their LSH buckets and answers top-k queries by counting collisions.
 * Each constructor builds a VectorHashTable, with a reservoir or without, for the hash function's
 * tables and range; make chooses between them from a JSON config. addBatch hashes a batch and
 * inserts its labels into the table. queryBatch hashes the queries and, for each one in parallel,
 * gathers the labels that share its buckets, counts them in a per-thread LabelCounter and keeps
 * the top_k by count. load checks that the hash function and the table it reads agree.
 */
#include "lumora/search/LshSearchIndex.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <queue>
#include <stdexcept>

#include "lumora/engine/nn/model/ModelConfig.h"
#include "lumora/hashing/DensifiedMinHash.h"
#include "lumora/hashing/MinHash.h"
#include "lumora/hashtable/VectorHashTable.h"
#include "lumora/module/Check.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/Random.h"
#include "lumora/module/TarnBatch.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/parallel.h"

namespace lumora::search {

namespace {

/// Pre-drawn random numbers of a reservoir table; a larger reservoir could not be served.
constexpr uint64_t kMaxRand = 10000;

/**
 * Per-thread open-addressing counter map from label to collisions, cleared through the slots it
 * used so that a query costs its candidates, not the map's capacity.
 */
class LabelCounter {
 public:
  // Zeroes only the slots the last query used. Keys stay stale, because a count of 0 alone marks a
  // slot free. The capacity is the next power of two of at least twice the expected count and at
  // least 16, and it never shrinks. For example, expected 100 gives 200, which rounds up to 256
  // and a mask of 255.
  void reset(size_t expected) {
    for (uint32_t slot : used_) {
      counts_[slot] = 0;
    }
    used_.clear();
    // There are at most `expected` distinct labels and at least twice as many slots, so a free
    // slot always exists and the probe loop in add ends.
    size_t capacity = std::bit_ceil(std::max<size_t>(16, expected * 2));
    if (capacity > keys_.size()) {
      keys_.assign(capacity, 0);
      counts_.assign(capacity, 0);
    }
    mask_ = keys_.size() - 1;
  }

  void add(uint32_t label) {
    // Multiplies in 32 bits to spread nearby labels, then masks to the power-of-two capacity.
    size_t slot = (label * 0x9E3779B9U) & mask_;
    // Linear probing: moves on until it reaches a free slot or this label's slot.
    while (counts_[slot] != 0 && keys_[slot] != label) {
      slot = (slot + 1) & mask_;
    }
    // On a label's first occurrence, its key is stored and its slot recorded, so reset and forEach
    // touch only used slots.
    if (counts_[slot] == 0) {
      keys_[slot] = label;
      used_.push_back(static_cast<uint32_t>(slot));
    }
    counts_[slot]++;
  }

  template <class Fn>
  void forEach(Fn&& fn) const {
    // Visits the labels in first-occurrence order and passes (count, label).
    for (uint32_t slot : used_) {
      fn(counts_[slot], keys_[slot]);
    }
  }

 private:
  std::vector<uint32_t> keys_;
  std::vector<uint32_t> counts_;  ///< 0 marks a free slot
  // Slots in the order they were first taken.
  std::vector<uint32_t> used_;
  size_t mask_ = 0;
};

}  // namespace

LshSearchIndex::LshSearchIndex(std::shared_ptr<hashing::HashFunction> hash_function)
    : hash_function_(std::move(hash_function)) {
  LUMORA_CHECK_ARG(hash_function_ != nullptr, "An LshSearchIndex needs a hash function.");
  num_tables_ = hash_function_->numTables();
  range_ = hash_function_->range();
  // Without a reservoir size, the table takes its false flag and just the table count and range.
  hash_table_ = hashtable::VectorHashTable<uint32_t, false>::make(num_tables_, range_);
}

LshSearchIndex::LshSearchIndex(std::shared_ptr<hashing::HashFunction> hash_function,
                               uint32_t reservoir_size)
    : hash_function_(std::move(hash_function)) {
  LUMORA_CHECK_ARG(hash_function_ != nullptr, "An LshSearchIndex needs a hash function.");
  LUMORA_CHECK_ARG(reservoir_size > 0 && reservoir_size <= kMaxRand,
                   fmt::format("The reservoir size must be between 1 and {}, was {}.", kMaxRand,
                               reservoir_size));
  num_tables_ = hash_function_->numTables();
  range_ = hash_function_->range();
  // The reservoir table also gets a fresh seed and kMaxRand, the bound that reservoir_size was
  // checked against above.
  hash_table_ = hashtable::VectorHashTable<uint32_t, true>::make(
      num_tables_, reservoir_size, range_, nextRandomSeed(), kMaxRand);
}

std::unique_ptr<LshSearchIndex> LshSearchIndex::make(const nlohmann::json& config,
                                                     const tarn::nn::model::ParameterMap& options) {
  namespace model = tarn::nn::model;
  // Read in this order, so that of several bad values the first one is reported.
  const uint32_t num_tables = model::getIntegerValue(config, "num_tables", options);
  const uint32_t hashes_per_table = model::getIntegerValue(config, "hashes_per_table", options);
  const uint32_t range = model::getIntegerValue(config, "range", options);
  const std::string hash_fn = model::getStringValue(config, "hash_fn", options);
  std::optional<uint32_t> reservoir_size;
  // Without the key, the index is built without a reservoir.
  if (config.contains("reservoir_size")) {
    reservoir_size = model::getIntegerValue(config, "reservoir_size", options);
  }
  // An unknown hash_fn name throws here, after every config value has been read.
  auto hash_function = makeHashFunction(hash_fn, num_tables, hashes_per_table, range);
  if (reservoir_size) {
    return std::make_unique<LshSearchIndex>(std::move(hash_function), *reservoir_size);
  }
  return std::make_unique<LshSearchIndex>(std::move(hash_function));
}

std::shared_ptr<hashing::HashFunction> LshSearchIndex::makeHashFunction(const std::string& name,
                                                                        uint32_t num_tables,
                                                                        uint32_t hashes_per_table,
                                                                        uint32_t range) {
  // Lowercased so that the match ignores case; "MinHash" and "MINHASH" both select MinHash.
  std::string lower = name;
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (lower == "minhash") {
    // Both hash functions take hashes_per_table before num_tables.
    return std::make_shared<hashing::MinHash>(hashes_per_table, num_tables, range,
                                              nextRandomSeed());
  }
  if (lower == "densifiedminhash") {
    return std::make_shared<hashing::DensifiedMinHash>(hashes_per_table, num_tables, range,
                                                       nextRandomSeed());
  }
  throw NotImplemented(
      "Unsupported Hash Function. Supported Hash Functions: DensifiedMinHash, MinHash.");
}

void LshSearchIndex::addBatch(const TarnBatch& batch, const std::vector<uint32_t>& labels) {
  num_indexed_ += batch.getBatchSize();
  LUMORA_CHECK_ARG(batch.getBatchSize() == labels.size(),
                   "Batch size and number of labels must match.");
  // One row of num_tables hashes per vector; insert pairs row r with labels[r].
  std::vector<uint32_t> hashes(uint64_t{batch.getBatchSize()} * num_tables_);
  hash_function_->hashBatchParallel(batch, hashes.data());
  hash_table_->insert(batch.getBatchSize(), labels.data(), hashes.data());
}

std::pair<std::vector<std::vector<uint32_t>>, std::vector<std::vector<float>>>
LshSearchIndex::queryBatch(const TarnBatch& batch, uint32_t top_k, bool pad_zeros) const {
  const uint32_t n = batch.getBatchSize();
  std::vector<uint32_t> hashes(uint64_t{n} * num_tables_);
  hash_function_->hashBatchParallel(batch, hashes.data());
  std::vector<std::vector<uint32_t>> labels(n);
  std::vector<std::vector<float>> scores(n);
  // Hashing has already run for the whole batch; only bucket lookup, counting and ranking run per
  // query here.
  parallelFor(0, n, [&](int64_t i) {
    // These buffers persist per thread across queries and calls, so they allocate only when they
    // grow.
    thread_local std::vector<uint32_t> candidates;
    thread_local LabelCounter counter;
    thread_local std::vector<std::pair<uint32_t, uint32_t>> heap;
    candidates.clear();
    // A label appears in candidates once for each bucket entry it matches, so its count below is
    // its number of collisions.
    hash_table_->queryByVector(hashes.data() + i * num_tables_, candidates);
    counter.reset(candidates.size());
    for (uint32_t label : candidates) {
      counter.add(label);
    }
    // Min-heap of (count, label): the top_k largest pairs survive whatever the visiting order,
    // because labels are distinct.
    heap.clear();
    auto greater = std::greater<std::pair<uint32_t, uint32_t>>();
    // With top_k 0 the heap stays empty, and padding resizes to zero, so every result is empty.
    if (top_k > 0) {
      counter.forEach([&](uint32_t count, uint32_t label) {
        if (heap.size() < top_k) {
          heap.emplace_back(count, label);
          std::push_heap(heap.begin(), heap.end(), greater);
        } else if (std::pair(count, label) > heap.front()) {
          std::pop_heap(heap.begin(), heap.end(), greater);
          heap.back() = {count, label};
          std::push_heap(heap.begin(), heap.end(), greater);
        }
      });
    }
    // sort_heap with greater yields the highest count first, and the larger label first among
    // equal counts.
    std::sort_heap(heap.begin(), heap.end(), greater);  // descending
    std::vector<uint32_t>& out_labels = labels[i];
    std::vector<float>& out_scores = scores[i];
    for (const auto& [count, label] : heap) {
      out_labels.push_back(label);
      // The score is the fraction of tables that collided; 3 of 8 tables gives 0.375.
      out_scores.push_back(static_cast<float>(count) / static_cast<float>(num_tables_));
    }
    if (pad_zeros) {
      // Short results are padded to top_k with label 0 and score 0.
      out_labels.resize(top_k, 0);
      out_scores.resize(top_k, 0.0F);
    }
  });
  return {std::move(labels), std::move(scores)};
}

void LshSearchIndex::save(cereal::BinaryOutputArchive& archive) const {
  // load reads these fields back in this same order.
  archive(hash_function_, num_tables_, range_, hash_table_, num_indexed_);
}

std::unique_ptr<LshSearchIndex> LshSearchIndex::load(cereal::BinaryInputArchive& archive) {
  std::unique_ptr<LshSearchIndex> index(new LshSearchIndex());
  index->hash_function_ =
      archive::loadPolymorphic<hashing::HashFunction>(archive, "LshSearchIndex", "hash_function");
  archive(index->num_tables_, index->range_);
  index->hash_table_ = archive::loadPolymorphic<hashtable::HashTable<uint32_t>>(
      archive, "LshSearchIndex", "hash_table");
  archive(index->num_indexed_);
  // The hash function and the table are read separately, so their table count and range are
  // checked against the stored values before the index is used.
  if (index->num_tables_ != index->hash_function_->numTables() ||
      index->num_tables_ != index->hash_table_->numTables() ||
      index->range_ != index->hash_function_->range() ||
      index->range_ != index->hash_table_->tableRange()) {
    throw std::runtime_error(
        "Unable to load LshSearchIndex: its hash function and table disagree in tables or range.");
  }
  return index;
}

}  // namespace lumora::search

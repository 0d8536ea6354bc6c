/*
 * Implements LshIndex's neuron sampling. A query hashes the input, puts the labels first, reads
 * candidate neurons from the sampled hash table's buckets, and tops up from a per-index random
 * permutation. Between beginTrainingBatch and applyTrainingBatch, training queries append each
 * row's unyielded labels, together with the input's hashes, to per-thread word buffers.
 * applyTrainingBatch then sorts those records by row and inserts them in one call, so the table
 * changes the same way whatever thread ran each row. buildIndex rehashes every weight row table by
 * table and rebuilds the table, and load checks the saved function, table, permutation and flag
 * before taking any of them.
 */
#include "lumora/engine/layers/LshIndex.h"

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>
#include <fmt/format.h>
#include <omp.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "lumora/engine/layers/SamplingConfig.h"
#include "lumora/hashing/DWTAHashFunction.h"
#include "lumora/hashing/HashFunction.h"
#include "lumora/hashtable/SampledHashTable.h"
#include "lumora/module/Check.h"
#include "lumora/module/Random.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/parallel.h"

namespace lumora::tarn::nn {

namespace {

// Shuffles the identity 0..dim-1 with a fresh seed from nextRandomSeed, so each new index gets its
// own fill order; for example, dim 4 may give [2, 0, 3, 1].
std::vector<uint32_t> randomPermutation(uint32_t dim) {
  std::vector<uint32_t> ids(dim);
  for (uint32_t i = 0; i < dim; i++) {
    ids[i] = i;
  }
  std::mt19937 generator(nextRandomSeed());
  std::shuffle(ids.begin(), ids.end(), generator);
  return ids;
}

// Each table of the function needs a table of its own, and every hash value must address a bucket
// in range. For example, a function with 8 tables and range 1024 fits a hash table with 8 tables
// and range 1024 or more.
void checkCompatible(const hashing::HashFunction& hash_fn,
                     const hashtable::SampledHashTable& hash_table) {
  LUMORA_CHECK_ARG(hash_fn.numTables() == hash_table.numTables(),
                   fmt::format("LshIndex needs a hash function and a hash table with equal table "
                               "counts, got {} and {}.",
                               hash_fn.numTables(), hash_table.numTables()));
  LUMORA_CHECK_ARG(hash_fn.range() <= hash_table.tableRange(),
                   fmt::format("LshIndex needs a hash function range ({}) no larger than the hash "
                               "table range ({}).",
                               hash_fn.range(), hash_table.tableRange()));
}

/**
 * Per-thread buffers of a query: the input's hashes; with label insertion, the labels sorted (to
 * tell a label among the neurons the buckets yield), whether each was yielded, and the labels
 * left to insert.
 */
struct QueryScratch {
  std::vector<uint32_t> hashes;
  std::vector<uint32_t> sorted_labels;
  // Parallel to sorted_labels: byte k is set once a bucket yields sorted_labels[k].
  std::vector<uint8_t> label_yielded;
  std::vector<uint32_t> missing_labels;
};

// One scratch per thread, reused so its vectors keep their capacity from query to query.
QueryScratch& threadLocalScratch() {
  thread_local QueryScratch scratch;
  return scratch;
}

}  // namespace

LshIndex::LshIndex(uint32_t dim, std::shared_ptr<hashing::HashFunction> hash_fn,
                   std::shared_ptr<hashtable::SampledHashTable> hash_table)
    : hash_fn_(std::move(hash_fn)), hash_table_(std::move(hash_table)) {
  LUMORA_CHECK_ARG(dim > 0, "LshIndex needs a dimension above 0.");
  LUMORA_CHECK_ARG(hash_fn_ && hash_table_, "LshIndex needs a hash function and a hash table.");
  checkCompatible(*hash_fn_, *hash_table_);
  // The permutation's length is the index's dim; queries and dim() read it from here.
  rand_neurons_ = randomPermutation(dim);
}

std::shared_ptr<LshIndex> LshIndex::make(uint32_t dim,
                                         std::shared_ptr<hashing::HashFunction> hash_fn,
                                         std::shared_ptr<hashtable::SampledHashTable> hash_table) {
  return std::make_shared<LshIndex>(dim, std::move(hash_fn), std::move(hash_table));
}

template <class Gather>
void LshIndex::queryImpl(const TarnVector& input, TarnVector& output, const TarnVector* labels,
                         Gather&& gather) const {
  const uint32_t dim = static_cast<uint32_t>(rand_neurons_.size());
  const uint32_t n = output.len;
  // As used below, insert returns false for an id already present and order() keeps insertion
  // order. Labels of dim or more are kept out of the set but are still written to the output
  // further down.
  CandidateSet& candidates = threadLocalCandidates();
  candidates.reset(dim);
  if (labels != nullptr) {
    forEachLabel(*labels, [&](uint32_t id) {
      if (id < dim) {
        candidates.insert(id);
      }
    });
  }
  // Counts distinct in-range labels only: labels {5, 5, 9} with dim 8 give 1.
  const auto num_labels = static_cast<uint32_t>(candidates.inserted());

  QueryScratch& scratch = threadLocalScratch();
  // One hash per table of the function.
  scratch.hashes.resize(hash_fn_->numTables());
  if (input.isDense()) {
    hash_fn_->hashSingleDense(input.activations, input.len, scratch.hashes.data());
  } else {
    hash_fn_->hashSingleSparse(input.active_neurons, input.activations, input.len,
                               scratch.hashes.data());
  }

  if (insert_labels_if_not_found_) {
    // The buckets yield, in table and slot order, as many entries (repeats included) as the
    // labels leave room for; the labels not among them are inserted into the input's buckets.
    std::vector<uint32_t>& sorted_labels = scratch.sorted_labels;
    std::vector<uint8_t>& yielded = scratch.label_yielded;
    // The set was just reset, so order() holds only the labels. A sorted copy lets each bucket id
    // be matched by binary search.
    sorted_labels.assign(candidates.order().begin(), candidates.order().end());
    std::sort(sorted_labels.begin(), sorted_labels.end());
    yielded.assign(num_labels, 0);
    // For example, n 10 with 3 labels leaves room 7, so at most 7 bucket entries are read, repeats
    // and out-of-range ids included.
    const uint32_t room = n - num_labels;  // wraps when the labels fill the output: no limit
    uint32_t taken = 0;
    hash_table_->queryUntil(scratch.hashes.data(), [&](uint32_t id) {
      if (taken >= room) {
        return false;
      }
      taken++;
      // An id that is already present is either a repeat or a label; the search keeps only labels
      // and marks them as yielded.
      if (id < dim && !candidates.insert(id) && num_labels > 0) {
        auto found = std::lower_bound(sorted_labels.begin(), sorted_labels.end(), id);
        if (found != sorted_labels.end() && *found == id) {
          yielded[found - sorted_labels.begin()] = 1;
        }
      }
      return true;
    });
    if (num_labels > 0) {
      std::vector<uint32_t>& missing = scratch.missing_labels;
      missing.clear();
      for (uint32_t k = 0; k < num_labels; k++) {
        const uint32_t label = candidates.order()[k];
        auto found = std::lower_bound(sorted_labels.begin(), sorted_labels.end(), label);
        // Every label is in sorted_labels, so found always points at it. An unmarked label was not
        // read from the buckets within the room.
        if (yielded[found - sorted_labels.begin()] == 0) {
          missing.push_back(label);
        }
      }
      if (!missing.empty()) {
        // query passes a no-op here; queryForTraining records the insertion.
        gather(scratch.hashes.data(), missing);
      }
    }
  } else {
    // The buckets' labels in table order, read only until the sample has its n candidates.
    hash_table_->queryUntil(scratch.hashes.data(), [&](uint32_t id) {
      // Stops once n distinct candidates, labels included, are in. Ids of dim or more are skipped
      // without ending the read.
      if (candidates.inserted() >= n) {
        return false;
      }
      if (id < dim) {
        candidates.insert(id);
      }
      return true;
    });
  }

  if (candidates.inserted() < n && dim > 0) {
    // The fill starts at a position derived from the first table's hash and wraps around, taking
    // at most dim steps and skipping ids already present. For example, dim 5 and start 3 visit
    // rand_neurons_[3], [4], [0] and so on.
    uint32_t position = mixNeuronSeed(scratch.hashes[0]) % dim;
    for (uint32_t step = 0; step < dim && candidates.inserted() < n; step++) {
      candidates.insert(rand_neurons_[position]);
      position = position + 1 == dim ? 0 : position + 1;
    }
  }

  uint32_t written = 0;
  if (labels != nullptr) {
    // Every label is written first, in label order and up to n, including duplicates and ids of
    // dim or more. Erasing the in-range ones stops the pass below from writing them again.
    forEachLabel(*labels, [&](uint32_t id) {
      if (written < n) {
        output.active_neurons[written++] = id;
        if (id < dim) {
          candidates.erase(id);
        }
      }
    });
  }
  for (uint32_t id : candidates.order()) {
    if (written >= n) {
      break;
    }
    // order() may still list the labels erased above.
    if (candidates.contains(id)) {
      output.active_neurons[written++] = id;
    }
  }
  // Only reachable when n exceeds dim: keep every slot a valid neuron.
  for (; written < n; written++) {
    // For example, n 6 and dim 4 fill slots 4 and 5 with rand_neurons_[0] and rand_neurons_[1].
    output.active_neurons[written] = rand_neurons_[written % dim];
  }
}

void LshIndex::query(const TarnVector& input, TarnVector& output, const TarnVector* labels) const {
  // The empty gather records nothing, so this path leaves the table untouched.
  queryImpl(input, output, labels, [](const uint32_t*, const std::vector<uint32_t>&) {});
}

void LshIndex::queryForTraining(const TarnVector& input, TarnVector& output,
                                const TarnVector* labels, uint32_t index_in_batch) {
  queryImpl(input, output, labels,
            [&](const uint32_t* hashes, const std::vector<uint32_t>& missing) {
              // Rows outside a training batch (a pass without the batch steps) gather nothing:
              // nothing would apply it.
              const auto thread = static_cast<size_t>(parallelThreadIndex());
              if (!gathering_ || thread >= gathered_.size()) {
                return;
              }
              // Only this thread's slot is appended to, so rows running on other threads do not
              // write the same vector.
              std::vector<uint32_t>& words = gathered_[thread].words;
              // checkCompatible made this equal to the function's table count, so the whole hashes
              // buffer is copied.
              const uint32_t num_tables = hash_table_->numTables();
              words.push_back(index_in_batch);
              words.push_back(static_cast<uint32_t>(missing.size()));
              words.insert(words.end(), hashes, hashes + num_tables);
              words.insert(words.end(), missing.begin(), missing.end());
            });
}

void LshIndex::beginTrainingBatch() {
  // Takes the larger of the library's and OpenMP's thread counts so every thread index a query
  // sees has a slot. The vector only grows.
  const auto threads =
      static_cast<size_t>(std::max(parallelForThreadCount(), omp_get_max_threads()));
  if (gathered_.size() < threads) {
    gathered_.resize(threads);
  }
  for (GatheredInsertions& thread : gathered_) {
    thread.words.clear();
  }
  gathering_ = true;
}

void LshIndex::applyTrainingBatch() {
  // Closed first, so queries from here on record nothing until the next beginTrainingBatch.
  gathering_ = false;
  const uint64_t num_tables = hash_table_->numTables();
  gathered_order_.clear();
  for (size_t thread = 0; thread < gathered_.size(); thread++) {
    const std::vector<uint32_t>& words = gathered_[thread].words;
    // Steps through the records: 2 header words, num_tables hashes, then words[offset + 1] labels.
    // For example, 4 tables and 3 labels make a 9-word record.
    for (uint64_t offset = 0; offset < words.size(); offset += 2 + num_tables + words[offset + 1]) {
      gathered_order_.push_back({words[offset], static_cast<uint32_t>(thread), offset});
    }
  }
  if (gathered_order_.empty()) {
    return;
  }
  // A row runs on one thread, its queries in order: (row, thread, offset) orders the records by
  // row and keeps each row's own in query order.
  std::sort(gathered_order_.begin(), gathered_order_.end(),
            [](const GatheredRecord& a, const GatheredRecord& b) {
              if (a.row != b.row) {
                return a.row < b.row;
              }
              return a.thread != b.thread ? a.thread < b.thread : a.offset < b.offset;
            });
  insertion_hashes_.clear();
  insertion_labels_.clear();
  for (const GatheredRecord& record : gathered_order_) {
    const uint32_t* words = gathered_[record.thread].words.data() + record.offset;
    const uint32_t count = words[1];
    const uint32_t* hashes = words + 2;
    for (uint32_t k = 0; k < count; k++) {
      // Each label points at its record's hashes inside the word buffers, which are cleared only
      // after the insertion below.
      insertion_hashes_.push_back(hashes);
      insertion_labels_.push_back(hashes[num_tables + k]);
    }
  }
  hash_table_->insertMissingLabels(insertion_labels_.size(), insertion_hashes_.data(),
                                   insertion_labels_.data());
  for (GatheredInsertions& thread : gathered_) {
    thread.words.clear();
  }
}

void LshIndex::buildIndex(const std::vector<float>& weights, uint32_t dim, bool use_new_seed) {
  // The weights must form dim rows of equal length: 12 weights for 3 neurons give rows of 4, while
  // 10 weights for 3 neurons throw.
  LUMORA_CHECK_ARG(dim > 0 && weights.size() % dim == 0,
                   fmt::format("Cannot build an LshIndex from {} weights for {} neurons.",
                               weights.size(), dim));
  if (use_new_seed) {
    // The copy with new seeds replaces the function, so every row below is hashed with the new
    // seeds.
    hash_fn_ = std::shared_ptr<hashing::HashFunction>(hash_fn_->copyWithNewSeeds());
  }
  const uint64_t row_length = weights.size() / dim;
  const uint64_t num_tables = hash_fn_->numTables();
  // Kept between rebuilds: a training run rebuilds every few batches.
  build_hashes_.resize(uint64_t{dim} * num_tables);
  // Chunks of whole tiles of rows (a multiple of 16), many more chunks than threads.
  constexpr uint64_t kChunkRows = 256;
  // Rounds up: dim 600 gives 3 chunks of 256, 256 and 88 rows.
  const auto num_chunks = static_cast<int64_t>((uint64_t{dim} + kChunkRows - 1) / kChunkRows);
  const hashing::HashFunction& hash_fn = *hash_fn_;
  uint32_t* hashes = build_hashes_.data();
  // Laid out table by table: each thread of the insertion then reads its tables' hashes in one
  // contiguous run.
  parallelFor(
      0, num_chunks,
      [&](int64_t chunk) {
        const uint64_t first = static_cast<uint64_t>(chunk) * kChunkRows;
        const uint64_t rows = std::min<uint64_t>(kChunkRows, dim - first);
        // With dim as the stride, each table's hashes of all rows fill one run of the
        // table-by-table layout.
        hash_fn.hashDenseRowsByTable(weights.data() + first * row_length, rows,
                                     static_cast<uint32_t>(row_length), hashes + first, dim);
      },
      Schedule::Dynamic);
  hash_table_->rebuildSequentialByTable(dim, 0, hashes);
}

void LshIndex::autotuneForNewSparsity(uint32_t dim, uint32_t input_dim, float sparsity,
                                      bool experimental_autotune) {
  auto config = DWTASamplingConfig::autotune(dim, sparsity, experimental_autotune);
  // A null config keeps the current function and table. rand_neurons_ and the label-insertion flag
  // are kept either way.
  if (!config) {
    return;
  }
  auto hash_fn = config->getHashFunction(input_dim);
  auto hash_table = config->getHashTable();
  hash_fn_ = std::move(hash_fn);
  hash_table_ = std::move(hash_table);
}

void LshIndex::summarize(std::ostream& summary) const {
  std::string name = hash_fn_->getName();
  summary << "hash_function=" << name << ", ";
  if (name == "DWTA") {
    // The name check picks the type for this reference cast, which throws std::bad_cast if the
    // type does not match.
    const auto& dwta = dynamic_cast<const hashing::DWTAHashFunction&>(*hash_fn_);
    summary << "permutations= " << dwta.permutations() << ", "
            << "binsize= " << dwta.binsize() << ", "
            << "hashes_per_table= " << dwta.hashesPerTable() << ", ";
  }
  summary << "num_tables=" << hash_table_->numTables() << ", range=" << hash_table_->tableRange()
          << ", reservoir_size=" << hash_table_->reservoirSize();
}

void LshIndex::save(cereal::BinaryOutputArchive& archive) const {
  // load reads the fields in this same order.
  archive(hash_fn_);
  archive(hash_table_);
  archive(rand_neurons_);
  archive(insert_labels_if_not_found_);
}

void LshIndex::load(cereal::BinaryInputArchive& archive) {
  constexpr const char* kClass = "LshIndex";
  auto hash_fn = archive::loadPolymorphicOrNull<hashing::HashFunction>(archive, kClass, "hash_fn");
  LUMORA_CHECK_STATE(hash_fn != nullptr, "Unable to load LshIndex: the hash function is missing.");

  uint32_t table_tag = 0;
  // This is the tag that cereal's polymorphic support writes before a shared_ptr to a
  // non-polymorphic type. Requiring it and then reading the pointer wrapper mirrors
  // archive(hash_table_) in save.
  archive(table_tag);
  LUMORA_CHECK_STATE(table_tag == cereal::detail::msb2_32bit,
                     fmt::format("Unable to load LshIndex: unexpected hash table tag {:#x}.",
                                 table_tag));
  std::shared_ptr<hashtable::SampledHashTable> hash_table;
  archive(cereal::memory_detail::make_ptr_wrapper(hash_table));
  LUMORA_CHECK_STATE(hash_table != nullptr, "Unable to load LshIndex: the hash table is missing.");

  std::vector<uint32_t> rand_neurons;
  archive::loadVector(archive, rand_neurons, kClass, "rand_neurons");
  bool insert_labels = archive::loadBool(archive, kClass, "insert_labels_if_not_found");

  const uint64_t dim = rand_neurons.size();
  // dim must fit the uint32_t that dim() casts to.
  LUMORA_CHECK_STATE(dim > 0 && dim <= UINT32_MAX,
                     "Unable to load LshIndex: rand_neurons is empty or too long.");
  std::vector<uint8_t> seen(dim, 0);
  // Each id must be below dim and appear once. Query fills write these ids to the output without
  // checking them.
  for (uint32_t id : rand_neurons) {
    LUMORA_CHECK_STATE(id < dim && seen[id] == 0,
                       "Unable to load LshIndex: rand_neurons is not a permutation of the neurons.");
    seen[id] = 1;
  }
  LUMORA_CHECK_STATE(hash_fn->numTables() == hash_table->numTables() &&
                         hash_fn->range() <= hash_table->tableRange(),
                     "Unable to load LshIndex: the hash function does not fit the hash table.");
  // The bound found while reading settles a sound table without another pass over it.
  LUMORA_CHECK_STATE(hash_table->maxElementBound() < dim || hash_table->maxElement() < dim,
                     fmt::format("Unable to load LshIndex: the hash table holds neuron {} of {}.",
                                 hash_table->maxElement(), dim));

  // Members are set only after every check passes, so a failed load leaves the index unchanged.
  hash_fn_ = std::move(hash_fn);
  hash_table_ = std::move(hash_table);
  rand_neurons_ = std::move(rand_neurons);
  insert_labels_if_not_found_ = insert_labels;
}

}  // namespace lumora::tarn::nn

// Registers the name written for polymorphic pointers and lets a NeuronIndex pointer save and load
// an LshIndex.
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::nn::LshIndex, "lumora::tarn::nn::LshIndex")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::nn::NeuronIndex, lumora::tarn::nn::LshIndex)

#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lumora/module/TarnVector.h"

namespace lumora::dataset::mach {

/**
 * The two-way label index behind extreme classification: every entity (a label id) owns a fixed
 * number of buckets (its hashes) out of `outputRange()` buckets. A model predicts buckets; the
 * index turns training labels into buckets and decodes model outputs back into the entities
 * that explain them best.
 *
 * Invariants (kept by every operation and checked on load): each entity has exactly
 * `numHashes()` hashes, each below the output range, and appears in the list of each of its
 * buckets as often as it lists that bucket; every bucket entry is a known entity; a bucket is in
 * `nonemptyBuckets()` exactly when its list is not empty.
 *
 * Saved form (the archive body, also the whole of an index file): the entity map as a u64 count
 * then per entity the u32 entity and its hash list (u64 length, u32 hashes); the bucket lists
 * as a u64 count then per bucket a u64 length and u32 entities; then the u32 number of hashes.
 * The non-empty set is rebuilt on load.
 *
 * Thread safety: no lock. Lookups, `topKNonemptyBuckets`, `decode` and `sparsity` only read and
 * may run from many threads at once; `insert`, `erase`, `clear` and loading must not overlap
 * any reader.
 */
class MachIndex {
 public:
  using EntityToHashes = std::unordered_map<uint32_t, std::vector<uint32_t>>;

  /**
   * `output_range` empty buckets, then every (entity, hashes) pair of `entity_to_hashes`
   * inserted in the map's iteration order.
   * @throws std::invalid_argument for an output range of 0 and as `insert` does.
   */
  MachIndex(const EntityToHashes& entity_to_hashes, uint32_t output_range, uint32_t num_hashes);

  /**
   * `output_range` empty buckets and no entity. `num_hashes` may exceed `output_range`.
   * @throws std::invalid_argument for an output range of 0.
   */
  MachIndex(uint32_t output_range, uint32_t num_hashes);

  /**
   * Entities 0 … num_elements − 1, each with `num_hashes` distinct buckets drawn from a
   * Mersenne Twister seeded with 341, so equal arguments give equal indexes on every build.
   * @throws std::invalid_argument "Can't have more hashes than buckets" when
   *         output_range < num_hashes, and for an output range of 0.
   */
  MachIndex(uint32_t output_range, uint32_t num_hashes, uint32_t num_elements);

  static std::shared_ptr<MachIndex> make(const EntityToHashes& entity_to_hashes,
                                         uint32_t output_range, uint32_t num_hashes);
  static std::shared_ptr<MachIndex> make(uint32_t output_range, uint32_t num_hashes);
  static std::shared_ptr<MachIndex> make(uint32_t output_range, uint32_t num_hashes,
                                         uint32_t num_elements);

  /**
   * Adds a new entity with its buckets. Everything is validated first, so a failed insert
   * leaves the index as it was.
   * @throws std::invalid_argument for a wrong number of hashes, a repeated entity or a hash
   *         not below the output range.
   */
  void insert(uint32_t entity, const std::vector<uint32_t>& hashes);

  /// Removes the entity from its buckets and the map. Throws as `getEntityHashes`.
  void erase(uint32_t entity);

  /// Empties entities, bucket lists and the non-empty set; keeps the range and `numHashes`.
  void clear();

  /// @throws std::invalid_argument "Invalid entity in index: <entity>." when absent.
  const std::vector<uint32_t>& getEntityHashes(uint32_t entity) const;

  /// The entities of a bucket in insertion order. Throws as `verifyHash`.
  const std::vector<uint32_t>& getHashToEntities(uint32_t hash) const;

  /// @throws std::invalid_argument "Invalid hash <h> for index with range <r>." when h >= r.
  void verifyHash(uint32_t hash) const;

  uint32_t numHashes() const { return num_hashes_; }
  uint32_t outputRange() const { return static_cast<uint32_t>(hash_to_entities_.size()); }
  uint64_t numEntities() const { return entity_to_hashes_.size(); }
  const std::unordered_set<uint32_t>& nonemptyBuckets() const { return nonempty_buckets_; }
  const EntityToHashes& entityToHashes() const { return entity_to_hashes_; }

  /**
   * The k greatest (activation, bucket) pairs over the non-empty buckets of `output` (dense:
   * position i is bucket i; sparse: the active neuron id), smallest on top; equal activations
   * rank by bucket id, the larger first. k must be at least 1.
   * @throws std::out_of_range for an output neuron not below the output range.
   */
  TopKActivationsQueue topKNonemptyBuckets(const TarnVector& output, uint32_t k) const;

  /**
   * The at most `top_k` entities best explaining `output`, best first: every entity of the
   * `num_buckets_to_eval` top non-empty buckets, scored once by the single-precision sum of the
   * output's activations at all of its hashes (a hash missing from a sparse output, or past the
   * end of a dense one, adds 0). Allocation-free apart from the result once a thread has warmed
   * up its scratch tables.
   * @throws std::out_of_range as `topKNonemptyBuckets`.
   */
  std::vector<std::pair<uint32_t, double>> decode(const TarnVector& output, uint32_t top_k,
                                                  uint32_t num_buckets_to_eval) const;

  /**
   * The smallest fraction f = (n + c) / R (c = 0, 1, …; n non-empty buckets, R the range, all in
   * single precision) with trunc(R × f) >= n; 0 for an empty index.
   */
  float sparsity() const;

  /// Writes the index file atomically: a failed save leaves any previous file intact.
  void save(const std::string& filename) const;

  /**
   * Reads an index file. Counts are checked against the bytes left and the invariants after
   * reading; a bad file raises std::runtime_error (with the messages of `insert` where they
   * fit). Opening failures raise std::runtime_error "Unable to open input file '<filename>'".
   */
  static std::shared_ptr<MachIndex> load(const std::string& filename);

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  MachIndex() = default;  // for loading

  /// Fills the thread's scratch heap with the top pairs (internal form of `topKNonemptyBuckets`).
  void fillTopKHeap(const TarnVector& output, uint32_t k,
                    std::vector<std::pair<float, uint32_t>>& heap) const;

  /// Throws std::runtime_error when the loaded fields break an invariant.
  void checkLoadedInvariants() const;

  EntityToHashes entity_to_hashes_;
  std::vector<std::vector<uint32_t>> hash_to_entities_;
  uint32_t num_hashes_ = 0;
  std::unordered_set<uint32_t> nonempty_buckets_;
};

}  // namespace lumora::dataset::mach

#pragma once

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <vector>

namespace lumora::search {

/**
 * The sketch of one document: for every hash table, the document's vectors ("elements") grouped
 * by bucket. `storage` holds first, per table, `range` + 1 one-byte bucket boundaries (boundary b
 * counts the elements hashed below b), then, per table, the `num_elements` element numbers in
 * bucket order (increasing number within a bucket). One byte suffices because a sketch holds at
 * most 255 elements. Immutable after construction; safe to read from many threads.
 */
class SketchTable {
 public:
  /**
   * @param hashes  [num_elements × num_tables] element-major: element e's table-t hash at
   *                e × num_tables + t; every hash must be below `range`
   * @throws std::out_of_range for a hash at or above `range`
   * @throws std::invalid_argument when the storage size does not fit 32 bits
   */
  SketchTable(uint32_t num_tables, uint32_t range, uint8_t num_elements, const uint32_t* hashes);

  /**
   * Sum over the `query_count` query vectors of `collision_to_similarity`[c], c the largest
   * number of tables in which the vector shares a bucket with one element (0 without elements).
   * @param query_hashes  [query_count × num_tables] the query's hashes, each below `range`
   * @param counters      scratch of at least `num_elements` entries, overwritten
   * @param collision_to_similarity  [num_tables + 1]
   */
  float getScore(const uint32_t* query_hashes, uint32_t query_count, uint32_t* counters,
                 const float* collision_to_similarity) const;

  uint32_t range() const { return range_; }
  uint8_t numElements() const { return num_elements_; }
  uint32_t numTables() const { return num_tables_; }

  /// Writes u32 range, u8 num_elements, u32 num_tables, u64 elements_offset, then the storage.
  void save(cereal::BinaryOutputArchive& archive) const;

  /**
   * Reads a saved sketch, checking the storage size against the bytes left and every invariant
   * scoring relies on: the expected tables and range, at most `max_elements` elements, the
   * offsets, non-decreasing boundaries from 0 to num_elements, and element lists that are
   * permutations. Throws std::runtime_error otherwise.
   */
  static SketchTable load(cereal::BinaryInputArchive& archive, uint32_t num_tables, uint32_t range,
                          uint8_t max_elements);

 private:
  SketchTable() = default;

  /// Throws std::runtime_error unless the loaded fields describe a sketch scoring can read.
  void validateLoaded(uint32_t num_tables, uint32_t range, uint8_t max_elements) const;

  uint32_t range_ = 0;            ///< buckets per table
  uint8_t num_elements_ = 0;      ///< vectors sketched
  uint32_t num_tables_ = 0;       ///< tables
  uint64_t elements_offset_ = 0;  ///< num_tables × (range + 1): where the element lists begin
  std::vector<uint8_t> storage_;  ///< [num_tables × (range + 1 + num_elements)]
};

}  // namespace lumora::search

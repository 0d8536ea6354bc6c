#pragma once

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <vector>

#include "lumora/hashing/HashFunction.h"
#include "lumora/search/DocSketch.h"

namespace lumora {
class TarnBatch;
}  // namespace lumora

namespace lumora::search {

/**
 * One sketch per document of the retrieval index, and the scoring of a query's vectors against
 * chosen documents. A document's score is the mean over the query vectors of (c / L)^(1/K), c
 * the most tables in which the vector shares a bucket with one of the document's vectors, L the
 * number of tables and K the hashes per table.
 *
 * Owns its hash function and sketches. Documents are appended, never changed; adding must not
 * run concurrently with scoring. Saved as u8 max_doc_size, the hash function (exclusively owned,
 * polymorphic), the sketches (u64 count; each a presence byte 1 and the `SketchTable` form) and
 * the similarity table (u64 count, f32 entries).
 */
class DocSketchArray {
 public:
  /**
   * @param hash_function      hashes documents and queries; the index gives a FastSRP
   * @param hashes_per_table   K of the similarity table, at least 1
   * @param max_doc_size       vectors sketched per document; stored as min(max_doc_size, 255)
   * @throws std::invalid_argument when a sketch of max_doc_size elements, num_tables × (range +
   *         1 + max_doc_size) bytes, does not fit 32 bits
   */
  DocSketchArray(std::unique_ptr<hashing::HashFunction> hash_function, uint32_t hashes_per_table,
                 uint64_t max_doc_size);

  /**
   * Sketches the first min(max_doc_size, size) vectors of `embeddings` (all are hashed) and
   * returns the new document's internal id, the number of sketches before the call.
   */
  uint64_t addDocument(const TarnBatch& embeddings);

  /**
   * Scores `query` against the listed internal ids, in list order (repeats included).
   * @throws std::out_of_range for an id at or beyond the number of sketches
   */
  std::vector<float> getDocumentScores(const TarnBatch& query,
                                       const std::vector<uint32_t>& documents) const;

  uint64_t numDocuments() const { return sketches_.size(); }
  uint8_t maxDocSize() const { return max_doc_size_; }
  const hashing::HashFunction& hashFunction() const { return *hash_function_; }
  const std::vector<float>& collisionToSimilarity() const { return collision_to_similarity_; }
  const DocSketch& sketch(uint64_t id) const { return *sketches_.at(id); }

  void save(cereal::BinaryOutputArchive& archive) const;

  /**
   * Reads a saved array, checking counts against the bytes left and every sketch against the
   * hash function. Throws std::runtime_error for a bad or truncated form.
   */
  static std::unique_ptr<DocSketchArray> load(cereal::BinaryInputArchive& archive);

 private:
  DocSketchArray() = default;

  std::vector<uint32_t> hashBatch(const TarnBatch& batch) const;

  uint8_t max_doc_size_ = 0;                              ///< at most 255
  std::unique_ptr<hashing::HashFunction> hash_function_;  ///< hashes documents and queries
  std::vector<std::unique_ptr<DocSketch>> sketches_;      ///< by internal id
  std::vector<float> collision_to_similarity_;            ///< [num_tables + 1]
};

}  // namespace lumora::search

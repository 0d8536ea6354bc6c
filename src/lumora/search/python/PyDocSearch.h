#pragma once

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumora/module/eigen.h"
#include "lumora/search/DocSketchArray.h"

namespace lumora {
class TarnBatch;
}  // namespace lumora

namespace lumora::search::python {

/**
 * Semantic index over multi-vector documents (Python `search.DocRetrieval`). Every document is
 * listed under the nearest centroid of each of its vectors; a query probes the nearest centroids
 * of its vectors, keeps the `num_to_rerank` documents listed most often and reranks them with
 * the document sketches of a `DocSketchArray` over a FastSRP.
 *
 * Embedding batches hold dense vectors of `dense_dim` values. Calls must be serialised by the
 * caller (the Python thread); one call may use worker threads internally. Deleting or re-adding
 * documents is not supported. Files carry no tag or version.
 */
class PyDocSearch {
 public:
  /**
   * @param centroids  num_centroids lists of dense_dim values
   * @throws std::invalid_argument for zero sizes, no centroid, a centroid of another length,
   *         hashes_per_table of 32 or more, or sketches beyond 32 bits
   */
  PyDocSearch(uint32_t hashes_per_table, uint32_t num_tables, uint32_t dense_dim,
              const std::vector<std::vector<float>>& centroids);

  PyDocSearch(const PyDocSearch&) = delete;
  PyDocSearch& operator=(const PyDocSearch&) = delete;

  /**
   * Adds a new document listed under `centroid_ids` (repeats count). Always true for a new
   * doc_id; an existing one raises NotImplemented. A failed add changes nothing.
   * @throws std::invalid_argument for vectors of the wrong size or sparse vectors
   * @throws std::out_of_range for a centroid id at or beyond the number of centroids
   */
  bool addDocument(const TarnBatch& embeddings, const std::vector<uint32_t>& centroid_ids,
                   const std::string& doc_id, const std::string& doc_text);

  /// False for an unknown doc_id; a known one raises NotImplemented.
  bool deleteDocument(const std::string& doc_id);

  std::optional<std::string> getDocument(const std::string& doc_id) const;

  /**
   * The distinct centroids among the k nearest (largest dot product) of any vector, ascending.
   * Vectors are checked as by a query.
   */
  std::vector<uint32_t> getNearestCentroids(const TarnBatch& embeddings, uint32_t k) const;

  /// The best top_k (doc_id, doc_text) pairs, probing num_probed_centroids per query vector.
  std::vector<std::pair<std::string, std::string>> query(const TarnBatch& embeddings,
                                                         uint32_t top_k,
                                                         uint32_t num_to_rerank) const;

  /// As `query`, probing the given centroids.
  std::vector<std::pair<std::string, std::string>> queryWithCentroids(
      const TarnBatch& embeddings, const std::vector<uint32_t>& centroid_ids, uint32_t top_k,
      uint32_t num_to_rerank) const;

  /**
   * Up to num_to_rerank internal ids listed most often under the centroids (an id counted once
   * per listing), by decreasing count, then increasing id.
   */
  std::vector<uint32_t> topCandidatesFromCentroids(const std::vector<uint32_t>& centroid_ids,
                                                   uint32_t num_to_rerank) const;

  /// The candidates ordered by decreasing sketch score (equal scores in no fixed order).
  std::vector<uint32_t> rankDocuments(const TarnBatch& embeddings,
                                      const std::vector<uint32_t>& candidates) const;

  void save(cereal::BinaryOutputArchive& archive) const;

  /// Reads a saved index, checking counts and invariants; std::runtime_error when bad.
  static std::unique_ptr<PyDocSearch> load(cereal::BinaryInputArchive& archive);

  /// Writes the index atomically to `path`.
  void serializeToFile(const std::string& path) const;

  static std::unique_ptr<PyDocSearch> deserializeFromFile(const std::string& path);

  uint32_t numCentroids() const { return num_centroids_; }
  uint32_t numProbedCentroids() const { return num_probed_centroids_; }

 private:
  PyDocSearch() = default;

  void checkQuery(const TarnBatch& embeddings, uint32_t top_k, uint32_t num_to_rerank) const;
  void checkEmbeddings(const TarnBatch& embeddings) const;
  void checkCentroidIds(const std::vector<uint32_t>& centroid_ids) const;
  std::vector<std::pair<std::string, std::string>> answer(const TarnBatch& embeddings,
                                                          const std::vector<uint32_t>& centroid_ids,
                                                          uint32_t top_k,
                                                          uint32_t num_to_rerank) const;
  void validateLoaded() const;

  uint32_t dense_dim_ = 0;             ///< length of every embedding and centroid
  uint32_t num_probed_centroids_ = 0;  ///< min(2, num_centroids)
  uint32_t largest_internal_id_ = 0;   ///< largest internal id assigned; 0 when empty
  uint32_t num_centroids_ = 0;
  std::unique_ptr<DocSketchArray> sketch_array_;
  Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic> centroids_;  ///< [dense_dim × centroids]
  std::vector<std::vector<uint32_t>> centroid_documents_;           ///< internal ids per centroid
  std::unordered_map<std::string, std::string> doc_texts_;
  std::unordered_map<std::string, uint32_t> doc_internal_ids_;
  std::vector<std::string> doc_ids_;  ///< internal id → doc_id
  /// Candidate counters by internal id, kept all zero between queries (reset via touched ids).
  mutable std::vector<int32_t> counts_;
};

/**
 * Positions of the k largest of values[0, n), largest first; equal values by smaller position
 * first, also at the cut. All n positions when n < k.
 */
std::vector<uint32_t> topKIndices(const float* values, uint32_t n, uint32_t k);

}  // namespace lumora::search::python

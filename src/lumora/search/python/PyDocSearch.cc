/*
 * Retrieves documents, each a batch of dense embeddings, by first narrowing to centroids and then
 * reranking. Every document is stored as a sketch in a DocSketchArray, and its internal id is
 * filed under caller-chosen centroids. A query either takes the centroids with the highest inner
 * product to any query vector, or uses caller-supplied ids. It then keeps the num_to_rerank
 * documents listed by the most of those centroids, orders them by sketch score, and returns up to
 * top_k (id, text) pairs. doc_ids_, doc_internal_ids_ and doc_texts_ map between internal ids and
 * caller ids. counts_ is scratch shared by queries and is left all zero after each one.
 */
#include "lumora/search/python/PyDocSearch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/unordered_map.hpp>
#include <cereal/types/vector.hpp>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "lumora/hashing/FastSRP.h"
#include "lumora/module/Check.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/Random.h"
#include "lumora/module/TarnBatch.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/file_utils.h"
#include "lumora/module/parallel.h"

namespace lumora::search::python {

namespace {

[[noreturn]] void failLoad(const std::string& reason) {
  throw std::runtime_error("Unable to load DocRetrieval index: " + reason);
}

// Reads a container's cereal size tag, then passes it with the fewest bytes one item can take to
// archive::checkCount before anything is sized from it.
uint64_t loadCount(cereal::BinaryInputArchive& archive, uint64_t min_bytes, const char* field) {
  uint64_t count = 0;
  archive(cereal::make_size_tag(count));
  archive::checkCount(count, min_bytes, "PyDocSearch", field);
  return count;
}

}  // namespace

// Returns the positions of the k largest values, best first; on equal values the smaller position
// is kept. Example: values [0.2, 0.9, 0.5] with k = 2 give [1, 2].
std::vector<uint32_t> topKIndices(const float* values, uint32_t n, uint32_t k) {
  // Max-heap of (−value, position): the top is the weakest kept value, larger position first.
  std::vector<std::pair<float, uint32_t>> heap;
  heap.reserve(std::min(n, k) + 1);
  for (uint32_t c = 0; c < n; c++) {
    const float key = -values[c];
    if (heap.size() < k) {
      heap.emplace_back(key, c);
      std::push_heap(heap.begin(), heap.end());
    } else if (heap.front().first > key) {
      std::pop_heap(heap.begin(), heap.end());
      heap.back() = {key, c};
      std::push_heap(heap.begin(), heap.end());
    }
  }
  std::vector<uint32_t> result(heap.size());
  // Popping yields the weakest first, so filling from the back leaves the result best first with
  // min(n, k) entries. k = 0 gives an empty result.
  for (size_t i = result.size(); i-- > 0;) {
    std::pop_heap(heap.begin(), heap.end());
    result[i] = heap.back().second;
    heap.pop_back();
  }
  return result;
}

PyDocSearch::PyDocSearch(uint32_t hashes_per_table, uint32_t num_tables, uint32_t dense_dim,
                         const std::vector<std::vector<float>>& centroids)
    : dense_dim_(dense_dim), num_probed_centroids_(2) {
  LUMORA_CHECK_ARG(dense_dim > 0 && num_tables > 0 && hashes_per_table > 0,
                   "The passed in dense dimension, number of tables, and hashes per table must "
                   "all be greater than 0.");
  LUMORA_CHECK_ARG(!centroids.empty(), "Must pass in at least one centroid, found 0.");
  LUMORA_CHECK_ARG(centroids.size() <= std::numeric_limits<uint32_t>::max(),
                   "At most 4294967295 centroids are supported.");
  num_centroids_ = static_cast<uint32_t>(centroids.size());
  // Probing two centroids, or one when only one exists; load requires exactly this value.
  num_probed_centroids_ = std::min<uint32_t>(2, num_centroids_);
  for (size_t i = 0; i < centroids.size(); i++) {
    LUMORA_CHECK_ARG(
        centroids[i].size() == dense_dim,
        fmt::format("Every centroids must have dimension equal to dense_dim. Instead found "
                    "centroid {} with dimension of {} and passed in dense_dim of {}",
                    i, centroids[i].size(), dense_dim));
  }
  auto hash_function =
      std::make_unique<hashing::FastSRP>(dense_dim, hashes_per_table, num_tables,
                                         std::numeric_limits<uint32_t>::max(), nextRandomSeed());
  sketch_array_ = std::make_unique<DocSketchArray>(std::move(hash_function), hashes_per_table, 255);
  // Each column of the dense_dim × num_centroids matrix holds one centroid, copied in as a
  // contiguous block, so one product in getNearestCentroids scores all of them.
  centroids_.resize(dense_dim, num_centroids_);
  for (uint32_t c = 0; c < num_centroids_; c++) {
    std::copy(centroids[c].begin(), centroids[c].end(), centroids_.col(c).data());
  }
  centroid_documents_.resize(num_centroids_);
  // One zero slot matches largest_internal_id_ of 0; topCandidatesFromCentroids grows it as
  // documents are added.
  counts_.assign(1, 0);
}

// getNearestCentroids copies dense_dim_ activations per vector directly, so every vector must be
// dense and of exactly that length.
void PyDocSearch::checkEmbeddings(const TarnBatch& embeddings) const {
  for (uint32_t i = 0; i < embeddings.getBatchSize(); i++) {
    const TarnVector& vector = embeddings[i];
    LUMORA_CHECK_ARG(vector.len == dense_dim_,
                     fmt::format("Embedding {} has dimension {} but should have dimension equal to "
                                 "the original passed in dense dimension, {}",
                                 i, vector.len, dense_dim_));
    LUMORA_CHECK_ARG(vector.active_neurons == nullptr,
                     fmt::format("Embedding {} is sparse but should be dense", i));
  }
}

void PyDocSearch::checkCentroidIds(const std::vector<uint32_t>& centroid_ids) const {
  for (uint32_t c : centroid_ids) {
    if (c >= num_centroids_) {
      throw std::out_of_range(fmt::format(
          "Centroid id {} is out of range for an index with {} centroids.", c, num_centroids_));
    }
  }
}

void PyDocSearch::checkQuery(const TarnBatch& embeddings, uint32_t top_k,
                             uint32_t num_to_rerank) const {
  LUMORA_CHECK_ARG(embeddings.getBatchSize() > 0, "Need at least one query vector but found 0");
  LUMORA_CHECK_ARG(top_k > 0, "The passed in top_k must be at least 1, was 0");
  // Only num_to_rerank candidates are reranked, so a larger top_k could never be filled.
  LUMORA_CHECK_ARG(top_k <= num_to_rerank,
                   "The passed in top_k must be <= the passed in num_to_rerank");
  checkEmbeddings(embeddings);
}

bool PyDocSearch::addDocument(const TarnBatch& embeddings,
                              const std::vector<uint32_t>& centroid_ids, const std::string& doc_id,
                              const std::string& doc_text) {
  deleteDocument(doc_id);
  // Everything that can fail is checked before the sketch is added, so a failed add changes
  // nothing.
  checkEmbeddings(embeddings);
  checkCentroidIds(centroid_ids);
  LUMORA_CHECK_STATE(sketch_array_->numDocuments() < std::numeric_limits<uint32_t>::max(),
                     "The index holds the most documents it can address.");
  // The cast cannot truncate because of the check above.
  const auto id = static_cast<uint32_t>(sketch_array_->addDocument(embeddings));
  largest_internal_id_ = std::max(largest_internal_id_, id);
  // A centroid id repeated here lists the document twice, which doubles its count in
  // topCandidatesFromCentroids.
  for (uint32_t c : centroid_ids) {
    centroid_documents_[c].push_back(id);
  }
  doc_texts_[doc_id] = doc_text;
  doc_internal_ids_[doc_id] = id;
  // doc_ids_ is indexed by internal id, so it grows to cover the new id.
  if (doc_ids_.size() <= id) {
    doc_ids_.resize(uint64_t{id} + 1);
  }
  doc_ids_[id] = doc_id;
  return true;
}

bool PyDocSearch::deleteDocument(const std::string& doc_id) {
  if (!doc_texts_.contains(doc_id)) {
    return false;
  }
  throw NotImplemented("Deleting documents is not yet implemented.");
}

std::optional<std::string> PyDocSearch::getDocument(const std::string& doc_id) const {
  auto found = doc_texts_.find(doc_id);
  if (found == doc_texts_.end()) {
    return std::nullopt;
  }
  return found->second;
}

// Returns the union of every query vector's top-k centroids by inner product, sorted ascending,
// not one list per vector.
std::vector<uint32_t> PyDocSearch::getNearestCentroids(const TarnBatch& embeddings,
                                                       uint32_t k) const {
  checkEmbeddings(embeddings);
  const uint32_t n = embeddings.getBatchSize();
  Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> queries(n, dense_dim_);
  for (uint32_t i = 0; i < n; i++) {
    std::copy(embeddings[i].activations, embeddings[i].activations + dense_dim_,
              queries.row(i).data());
  }
  // One matrix product compares every query vector with every centroid.
  Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> scores =
      queries * centroids_;
  // Example: two vectors whose best two centroids are [3,1] and [1,4] yield [1,3,4].
  const uint32_t kept = std::min(k, num_centroids_);
  std::vector<uint32_t> nearest(uint64_t{n} * kept);
  // Row i writes only its own slice nearest[i × kept, (i + 1) × kept), so the parallel writes
  // never overlap.
  parallelFor(0, n, [&](int64_t i) {
    std::vector<uint32_t> top = topKIndices(scores.row(i).data(), num_centroids_, kept);
    std::copy(top.begin(), top.end(), nearest.begin() + i * kept);
  });
  std::sort(nearest.begin(), nearest.end());
  nearest.erase(std::unique(nearest.begin(), nearest.end()), nearest.end());
  return nearest;
}

std::vector<std::pair<std::string, std::string>> PyDocSearch::query(const TarnBatch& embeddings,
                                                                    uint32_t top_k,
                                                                    uint32_t num_to_rerank) const {
  checkQuery(embeddings, top_k, num_to_rerank);
  return answer(embeddings, getNearestCentroids(embeddings, num_probed_centroids_), top_k,
                num_to_rerank);
}

std::vector<std::pair<std::string, std::string>> PyDocSearch::queryWithCentroids(
    const TarnBatch& embeddings, const std::vector<uint32_t>& centroid_ids, uint32_t top_k,
    uint32_t num_to_rerank) const {
  checkQuery(embeddings, top_k, num_to_rerank);
  return answer(embeddings, centroid_ids, top_k, num_to_rerank);
}

std::vector<std::pair<std::string, std::string>> PyDocSearch::answer(
    const TarnBatch& embeddings, const std::vector<uint32_t>& centroid_ids, uint32_t top_k,
    uint32_t num_to_rerank) const {
  // Candidates come from centroid counts, and only they are scored by the sketch array.
  std::vector<uint32_t> ranked =
      rankDocuments(embeddings, topCandidatesFromCentroids(centroid_ids, num_to_rerank));
  // Fewer than top_k pairs are returned when fewer candidates were found.
  const size_t count = std::min<size_t>(top_k, ranked.size());
  std::vector<std::pair<std::string, std::string>> result;
  result.reserve(count);
  for (size_t i = 0; i < count; i++) {
    const std::string& doc_id = doc_ids_.at(ranked[i]);
    result.emplace_back(doc_id, doc_texts_.at(doc_id));
  }
  return result;
}

std::vector<uint32_t> PyDocSearch::topCandidatesFromCentroids(
    const std::vector<uint32_t>& centroid_ids, uint32_t num_to_rerank) const {
  checkCentroidIds(centroid_ids);
  LUMORA_CHECK_ARG(num_to_rerank > 0, "The passed in num_to_rerank must be at least 1, was 0");
  // addDocument does not grow counts_, so it is grown here to cover every internal id.
  if (counts_.size() < uint64_t{largest_internal_id_} + 1) {
    counts_.resize(uint64_t{largest_internal_id_} + 1, 0);
  }
  // Each document's count becomes the number of listed centroid ids that contain it. Every listed
  // document ends with at least 1.
  for (uint32_t c : centroid_ids) {
    for (uint32_t d : centroid_documents_[c]) {
      counts_[d]++;
    }
  }
  // Max-heap of (−count, id): the top is the weakest kept candidate, larger id first.
  std::vector<std::pair<int32_t, uint32_t>> heap;
  heap.reserve(std::min<uint64_t>(num_to_rerank, counts_.size()) + 1);
  for (uint32_t c : centroid_ids) {
    for (uint32_t d : centroid_documents_[c]) {
      // Because a listed count is at least 1, negating it marks the document as offered and cannot
      // be mistaken for an unvisited count.
      const int32_t count = counts_[d];
      if (count < 0) {
        continue;  // already offered
      }
      counts_[d] = -count;
      // A candidate enters while the heap has room, or when its count is strictly above the
      // weakest kept one; equal counts keep the earlier offered document.
      if (heap.size() < num_to_rerank || -count < heap.front().first) {
        heap.emplace_back(-count, d);
        std::push_heap(heap.begin(), heap.end());
        // Dropping the top removes the smallest count, breaking ties toward the larger id.
        // Example: lists [5,7] and [7,9] with num_to_rerank 2 keep 7 (count 2) and 5, and 9 is
        // never admitted.
        while (heap.size() > num_to_rerank) {
          std::pop_heap(heap.begin(), heap.end());
          heap.pop_back();
        }
      }
    }
  }
  // The counters are shared across queries: clear only what this query touched.
  for (uint32_t c : centroid_ids) {
    for (uint32_t d : centroid_documents_[c]) {
      counts_[d] = 0;
    }
  }
  std::vector<uint32_t> result(heap.size());
  // As in topKIndices, filling from the back puts the largest count first.
  for (size_t i = result.size(); i-- > 0;) {
    std::pop_heap(heap.begin(), heap.end());
    result[i] = heap.back().second;
    heap.pop_back();
  }
  return result;
}

std::vector<uint32_t> PyDocSearch::rankDocuments(const TarnBatch& embeddings,
                                                 const std::vector<uint32_t>& candidates) const {
  // scores[i] belongs to candidates[i], so sorting positions keeps scores and ids paired.
  std::vector<float> scores = sketch_array_->getDocumentScores(embeddings, candidates);
  std::vector<uint32_t> order(candidates.size());
  std::iota(order.begin(), order.end(), 0U);
  // std::sort is not stable, so candidates with equal scores come out in unspecified order.
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return scores[a] > scores[b]; });
  for (uint32_t& position : order) {
    position = candidates[position];
  }
  return order;
}

// Writes dense_dim, probe count, largest id, centroid count, a marker byte, the sketch array, the
// matrix shape and raw floats, then the four containers; load reads them in this order.
void PyDocSearch::save(cereal::BinaryOutputArchive& archive) const {
  archive(dense_dim_, num_probed_centroids_, largest_internal_id_, num_centroids_);
  // load reads this byte with loadBool and refuses an index without it.
  archive(uint8_t{1});
  sketch_array_->save(archive);
  archive(static_cast<uint64_t>(centroids_.rows()), static_cast<uint64_t>(centroids_.cols()));
  archive(cereal::binary_data(centroids_.data(), sizeof(float) * centroids_.size()));
  archive(centroid_documents_, doc_texts_, doc_internal_ids_, doc_ids_);
}

std::unique_ptr<PyDocSearch> PyDocSearch::load(cereal::BinaryInputArchive& archive) {
  std::unique_ptr<PyDocSearch> index(new PyDocSearch());
  archive(index->dense_dim_, index->num_probed_centroids_, index->largest_internal_id_,
          index->num_centroids_);
  // A zero dimension or zero centroids could not come from the constructor, and the probe count
  // must equal the one it derives.
  if (index->dense_dim_ == 0 || index->num_centroids_ == 0 ||
      index->num_probed_centroids_ != std::min<uint32_t>(2, index->num_centroids_)) {
    failLoad("its dimension, centroid count or probe count is invalid.");
  }
  if (!archive::loadBool(archive, "PyDocSearch", "sketch_array")) {
    failLoad("the sketch array is missing.");
  }
  index->sketch_array_ = DocSketchArray::load(archive);
  uint64_t rows = 0;
  uint64_t cols = 0;
  archive(rows, cols);
  if (rows != index->dense_dim_ || cols != index->num_centroids_) {
    failLoad(fmt::format("the centroid matrix is {} x {} instead of {} x {}.", rows, cols,
                         index->dense_dim_, index->num_centroids_));
  }
  // The float count is checked against the archive before the matrix is resized from it.
  archive::checkCount(rows * cols, sizeof(float), "PyDocSearch", "centroids");
  index->centroids_.resize(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
  archive(cereal::binary_data(index->centroids_.data(), sizeof(float) * rows * cols));

  const uint64_t num_lists = loadCount(archive, sizeof(uint64_t), "centroid_documents");
  if (num_lists != index->num_centroids_) {
    failLoad("the number of centroid lists differs from the number of centroids.");
  }
  index->centroid_documents_.resize(num_lists);
  for (auto& list : index->centroid_documents_) {
    archive::loadVector(archive, list, "PyDocSearch", "centroid_documents");
  }
  // Each entry is two strings, each prefixed by an 8-byte length, so one entry takes at least 16
  // bytes.
  const uint64_t num_texts = loadCount(archive, 2 * sizeof(uint64_t), "doc_texts");
  for (uint64_t i = 0; i < num_texts; i++) {
    std::string doc_id;
    std::string doc_text;
    archive::loadString(archive, doc_id, "PyDocSearch", "doc_texts");
    archive::loadString(archive, doc_text, "PyDocSearch", "doc_texts");
    index->doc_texts_[std::move(doc_id)] = std::move(doc_text);
  }
  // Each entry is a length-prefixed string followed by a u32, so at least 12 bytes.
  const uint64_t num_ids = loadCount(archive, sizeof(uint64_t) + 4, "doc_internal_ids");
  for (uint64_t i = 0; i < num_ids; i++) {
    std::string doc_id;
    uint32_t id = 0;
    archive::loadString(archive, doc_id, "PyDocSearch", "doc_internal_ids");
    archive(id);
    index->doc_internal_ids_[std::move(doc_id)] = id;
  }
  const uint64_t num_doc_ids = loadCount(archive, sizeof(uint64_t), "doc_ids");
  index->doc_ids_.resize(num_doc_ids);
  for (std::string& doc_id : index->doc_ids_) {
    archive::loadString(archive, doc_id, "PyDocSearch", "doc_ids");
  }
  index->validateLoaded();
  // counts_ is sized only after validation, so its size rests on a checked largest id.
  index->counts_.assign(uint64_t{index->largest_internal_id_} + 1, 0);
  return index;
}

void PyDocSearch::validateLoaded() const {
  const uint64_t num_documents = sketch_array_->numDocuments();
  const auto* srp = dynamic_cast<const hashing::FastSRP*>(&sketch_array_->hashFunction());
  if (srp == nullptr || srp->inputDim() != dense_dim_) {
    failLoad("its hash function is not a FastSRP over the embedding dimension.");
  }
  if (doc_ids_.size() != num_documents || doc_texts_.size() != num_documents ||
      doc_internal_ids_.size() != num_documents) {
    failLoad("its document ids, texts and sketches disagree in number.");
  }
  // Loaded internal ids must run from 0 to n − 1, so the largest is n − 1, or 0 for an empty
  // index.
  if (largest_internal_id_ != (num_documents == 0 ? 0 : num_documents - 1)) {
    failLoad("its largest internal id does not match its documents.");
  }
  for (const auto& [doc_id, id] : doc_internal_ids_) {
    // The size check above keeps doc_ids_[id] in range. Each id must map back to its own caller id
    // and have a text, as answer looks both up.
    if (id >= num_documents || doc_ids_[id] != doc_id || !doc_texts_.contains(doc_id)) {
      failLoad(fmt::format("document '{}' is not recorded consistently.", doc_id));
    }
  }
  // Every listed id must be below the document count, so counts_ of size largest + 1 covers every
  // entry that topCandidatesFromCentroids indexes.
  for (const auto& list : centroid_documents_) {
    for (uint32_t id : list) {
      if (id >= num_documents) {
        failLoad(fmt::format("a centroid lists unknown document {}.", id));
      }
    }
  }
}

void PyDocSearch::serializeToFile(const std::string& path) const {
  saveFileAtomically(path, [this](std::ostream& out) {
    cereal::BinaryOutputArchive archive(out);
    save(archive);
  });
}

std::unique_ptr<PyDocSearch> PyDocSearch::deserializeFromFile(const std::string& path) {
  std::ifstream in = openInputFile(path, std::ios::binary);
  archive::InputScope scope(in);
  cereal::BinaryInputArchive archive(in);
  return load(archive);
}

}  // namespace lumora::search::python

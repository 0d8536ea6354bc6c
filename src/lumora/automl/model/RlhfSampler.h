#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "lumora/module/TarnVector.h"

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

namespace lumora::automl::axm {

/**
 * The balancing store of feedback training: up to `maxDocs()` documents, each with up to
 * `samplesPerDoc()` (input, bucket label) pairs seen in training, from which associate and upvote
 * mix stored samples of other documents into their few synthetic ones so the network does not
 * drift. Once full, a document's list is refreshed by replacing a random pair.
 *
 * Documents are kept ordered by id, so draws depend only on the stored pairs and the generator,
 * which restarts from `kSeed` on construction and on loading (it is not saved).
 *
 * Saved form: u64 number of documents, then per document its u32 id, u64 number of pairs and
 * each pair's input and label vector; u64 number of ids of the document set, then each u32 id;
 * u64 max_docs; u64 samples_per_doc.
 *
 * Not synchronised: one caller at a time.
 */
class RlhfSampler {
 public:
  using Sample = std::pair<TarnVector, TarnVector>;  ///< (input, bucket label)

  static constexpr uint32_t kSeed = 7240924;

  /// @throws std::invalid_argument "samples_per_doc must be greater than 0." for 0
  RlhfSampler(uint64_t max_docs, uint64_t samples_per_doc);

  /**
   * Stores owning copies of the pair under `doc_id`. Dropped when the store already holds
   * `maxDocs()` documents (also for a document it holds); a full list has a uniformly drawn
   * position replaced.
   */
  void addSample(uint32_t doc_id, const TarnVector& input, const TarnVector& label);

  /**
   * `num_samples` stored pairs (copies): every document contributes one uniformly drawn pair per
   * full pass over the documents, the rest come from as many distinct documents chosen uniformly
   * (selection sampling in id order). 0 gives an empty list.
   * @throws std::runtime_error "Cannot call associate before training, coldstarting, or
   *         introducing documents." when no document is held and `num_samples` > 0
   */
  std::vector<Sample> balancingSamples(uint64_t num_samples);

  /// Forgets every document; the limits stay.
  void clear();

  uint64_t maxDocs() const { return max_docs_; }
  uint64_t samplesPerDoc() const { return samples_per_doc_; }
  uint64_t numDocs() const { return samples_.size(); }
  const std::map<uint32_t, std::vector<Sample>>& samples() const { return samples_; }

  void save(cereal::BinaryOutputArchive& archive) const;

  /**
   * A sampler read from its saved form with a fresh generator. Counts are checked against the
   * bytes left; afterwards the document set must be the ids with pairs, samples_per_doc above 0,
   * no list longer than it and at most max_docs documents.
   * @throws std::runtime_error "Unable to load RlhfSampler: …" otherwise
   */
  static RlhfSampler load(cereal::BinaryInputArchive& archive);

 private:
  std::map<uint32_t, std::vector<Sample>> samples_;
  std::set<uint32_t> doc_ids_;
  uint64_t max_docs_;
  uint64_t samples_per_doc_;
  std::mt19937 rng_{kSeed};
};

}  // namespace lumora::automl::axm

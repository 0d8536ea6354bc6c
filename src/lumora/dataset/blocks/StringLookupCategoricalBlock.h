#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumora/dataset/blocks/CategoricalBlock.h"
#include "lumora/dataset/blocks/ThreadSafeVocabulary.h"

namespace lumora::dataset {

/**
 * Categories given as arbitrary strings, numbered through a shared `ThreadSafeVocabulary`; each
 * adds (uid, weight), the weight 1 or 1 / (categories in the cell) when normalising. New
 * strings get uids while the vocabulary has room (so uids of new strings depend on which thread
 * reaches the vocabulary first). The dimension is the vocabulary's maximum, or 4294967295 when
 * it is unbounded.
 *
 * Saved (registered as "lumora::dataset::StringLookupCategoricalBlock"): the common part, the
 * vocabulary (shared pointer, so blocks sharing one still share it after loading), then
 * normalize_weights (1 byte).
 */
class StringLookupCategoricalBlock final : public CategoricalBlock {
 public:
  /// @throws std::invalid_argument for a null vocabulary or one bounded at 0.
  StringLookupCategoricalBlock(ColumnIdentifier column, ThreadSafeVocabularyPtr vocabulary,
                               std::optional<char> delimiter = std::nullopt,
                               bool normalize_weights = false);

  static std::shared_ptr<StringLookupCategoricalBlock> make(
      ColumnIdentifier column, ThreadSafeVocabularyPtr vocabulary,
      std::optional<char> delimiter = std::nullopt, bool normalize_weights = false);

  /**
   * Gives the batch's strings that are new to the vocabulary their uids, in row order, before
   * the rows are featurized in parallel: uids then follow the order of the data, whatever the
   * number of threads. Stops at the first row it cannot read or the first string the vocabulary
   * refuses; featurizing that row reports it.
   */
  void prepareForBatch(ColumnarInputBatch& incoming_batch) final;

  /// The vocabulary's string of the index, or "[UNSEEN CLASS]".
  std::string explainCategory(uint32_t index_within_block, std::string_view cell) final;

  /// @throws std::invalid_argument with the vocabulary's messages when it is full.
  void encodeCategory(std::string_view category, uint32_t num_categories_in_cell,
                      SegmentedFeatureVector& vec) final;

  const ThreadSafeVocabularyPtr& vocabulary() const { return vocabulary_; }
  bool normalizeWeights() const { return normalize_weights_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  StringLookupCategoricalBlock() = default;  // for loading

  ThreadSafeVocabularyPtr vocabulary_;
  bool normalize_weights_ = false;
};

}  // namespace lumora::dataset

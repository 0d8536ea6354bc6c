/*
 * Numbers string categories through a `ThreadSafeVocabulary` and adds each as a sparse (uid,
 * weight) feature. The dimension comes from the vocabulary's maximum size. `prepareForBatch`
 * registers a batch's new strings in row order before the rows are featurized, so later
 * `encodeCategory` lookups find uids that already follow the data's order. `save` and `load` store
 * the vocabulary as a shared pointer and, on load, check that the stored dim still matches it.
 */
#include "lumora/dataset/blocks/StringLookupCategoricalBlock.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "lumora/dataset/sources/CsvParser.h"
#include "lumora/dataset/vectors/SegmentedFeatureVector.h"
#include "lumora/dataset/views/ColumnarInputBatch.h"
#include "lumora/dataset/views/ColumnarInputSample.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/parallel.h"

namespace lumora::dataset {

namespace {

// This dimension is used when the vocabulary reports no maximum size.
constexpr uint32_t kUnboundedDim = std::numeric_limits<uint32_t>::max();

uint32_t dimOf(const ThreadSafeVocabularyPtr& vocabulary) {
  LUMORA_CHECK_ARG(vocabulary != nullptr,
                   "A StringLookupCategoricalBlock needs a vocabulary, not None.");
  // `dimOf` runs inside the base-class initializer, so the null check happens before anything
  // dereferences the vocabulary.
  return vocabulary->maxVocabSize().value_or(kUnboundedDim);
}

}  // namespace

StringLookupCategoricalBlock::StringLookupCategoricalBlock(ColumnIdentifier column,
                                                           ThreadSafeVocabularyPtr vocabulary,
                                                           std::optional<char> delimiter,
                                                           bool normalize_weights)
    : CategoricalBlock(std::move(column), dimOf(vocabulary), delimiter),
      vocabulary_(std::move(vocabulary)),
      normalize_weights_(normalize_weights) {}

std::shared_ptr<StringLookupCategoricalBlock> StringLookupCategoricalBlock::make(
    ColumnIdentifier column, ThreadSafeVocabularyPtr vocabulary, std::optional<char> delimiter,
    bool normalize_weights) {
  return std::make_shared<StringLookupCategoricalBlock>(std::move(column), std::move(vocabulary),
                                                        delimiter, normalize_weights);
}

void StringLookupCategoricalBlock::prepareForBatch(ColumnarInputBatch& incoming_batch) {
  // A full vocabulary hands out no new uids, so the ordering pass would have nothing to do.
  if (vocabulary_->isFull()) {
    return;
  }
  // The rows are read (a CSV row is parsed, once for all blocks) by the threads of a loop; only
  // the lookups run in row order. A row that cannot be read fails again below.
  const uint32_t num_rows = incoming_batch.size();
  // This loop only makes each row readable ahead of time and discards the result; a failure here
  // is swallowed because the ordered pass below meets the same row again.
  parallelFor(0, num_rows, [&](int64_t row) {
    try {
      incoming_batch.at(static_cast<uint32_t>(row));
    } catch (const std::exception&) {
      // The pass below stops at this row.
    }
  });
  std::vector<std::string> categories;
  try {
    // Checking `isFull` on every row ends the pass as soon as the vocabulary can take no more
    // strings.
    for (uint32_t row = 0; row < num_rows && !vocabulary_->isFull(); row++) {
      const std::string cell = incoming_batch.at(row).column(column_);
      // Without a delimiter the whole cell is a single category.
      if (!delimiter_) {
        vocabulary_->getUid(cell);
        continue;
      }
      // `categories` is refilled by `parseCsvLine` for each row, so one buffer serves the whole
      // batch.
      parseCsvLine(cell, *delimiter_, categories);
      for (const std::string& category : categories) {
        vocabulary_->getUid(category);
      }
    }
  } catch (const std::exception&) {
    // The row loop meets the same row and reports it with its position.
  }
}

std::string StringLookupCategoricalBlock::explainCategory(uint32_t index_within_block,
                                                          std::string_view cell) {
  // An index the vocabulary has no string for gets the placeholder text instead of an error.
  return vocabulary_->getString(index_within_block, "[UNSEEN CLASS]");
}

void StringLookupCategoricalBlock::encodeCategory(std::string_view category,
                                                  uint32_t num_categories_in_cell,
                                                  SegmentedFeatureVector& vec) {
  uint32_t uid = vocabulary_->getUid(category);
  // As the class comment describes, the weight is 1, or 1/4 for each category of a four-category
  // cell when normalising.
  vec.addSparseFeatureToSegment(uid, categoryWeight(normalize_weights_, num_categories_in_cell));
}

void StringLookupCategoricalBlock::save(cereal::BinaryOutputArchive& archive) const {
  saveCommon(archive);
  // The fields are written in the order `load` reads them: the common part, then the vocabulary,
  // then the flag.
  archive(vocabulary_, normalize_weights_);
}

void StringLookupCategoricalBlock::load(cereal::BinaryInputArchive& archive) {
  loadCommon(archive);
  // The vocabulary may be shared (a classifier's labels), so a reference to it is valid.
  vocabulary_ = archive::loadSharedOrNull<ThreadSafeVocabulary>(
      archive, "StringLookupCategoricalBlock", "vocabulary");
  LUMORA_CHECK_STATE(vocabulary_ != nullptr,
                     "Unable to load StringLookupCategoricalBlock: the vocabulary is null.");
  // `dim_` comes from `loadCommon`; it must equal what the constructor would derive from this
  // vocabulary, or the block's range and the vocabulary's uids would disagree.
  LUMORA_CHECK_STATE(dim_ == vocabulary_->maxVocabSize().value_or(kUnboundedDim),
                     "Unable to load StringLookupCategoricalBlock: dim does not match the "
                     "vocabulary's maximum.");
  normalize_weights_ =
      archive::loadBool(archive, "StringLookupCategoricalBlock", "normalize_weights");
}

}  // namespace lumora::dataset

CEREAL_REGISTER_TYPE(lumora::dataset::StringLookupCategoricalBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::CategoricalBlock,
                                     lumora::dataset::StringLookupCategoricalBlock)

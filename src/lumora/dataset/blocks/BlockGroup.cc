/*
 * Holds the ordered blocks behind one output vector and checks them. The constructor rejects null
 * blocks and a zero hash range, fixes density and dimension, and derives the expected column
 * count. buildVector opens one segment per block and lets that block fill it. updateColumnNumbers
 * resolves named columns against a header and recomputes the count. save writes the fields in a
 * fixed order; load reads them into locals, checks them against the loaded blocks and assigns the
 * members only at the end.
 */
#include "lumora/dataset/blocks/BlockGroup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include "lumora/dataset/vectors/HashedSegmentedFeatureVector.h"
#include "lumora/dataset/vectors/SegmentedDenseFeatureVector.h"
#include "lumora/dataset/vectors/SegmentedSparseFeatureVector.h"
#include "lumora/dataset/views/ColumnIdentifier.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {

namespace {

// The largest uint32 value; it bounds both the total dimension and the column count.
constexpr uint64_t kMaxDim = std::numeric_limits<uint32_t>::max();

bool computeAllDense(const std::vector<std::shared_ptr<Block>>& blocks) {
  // all_of is true for an empty list, so an empty group counts as dense, as the default
  // constructor also sets.
  return std::all_of(blocks.begin(), blocks.end(),
                     [](const std::shared_ptr<Block>& block) { return block->isDense(); });
}

// Summed in 64 bits: one unbounded block (dim 4294967295) beside another would wrap in 32.
uint64_t sumOfDims(const std::vector<std::shared_ptr<Block>>& blocks) {
  uint64_t total = 0;
  for (const auto& block : blocks) {
    total += block->featureDim();
  }
  return total;
}

}  // namespace

BlockGroup::BlockGroup()
    : all_dense_(true), expected_dim_(0), expected_num_columns_(0), hash_range_(std::nullopt) {}

BlockGroup::BlockGroup(std::vector<std::shared_ptr<Block>> blocks,
                       std::optional<uint32_t> hash_range)
    : blocks_(std::move(blocks)), hash_range_(hash_range) {
  for (const auto& block : blocks_) {
    LUMORA_CHECK_ARG(block != nullptr, "A BlockGroup cannot hold a null block.");
  }
  LUMORA_CHECK_ARG(!hash_range_ || *hash_range_ >= 1,
                   "The hash range of a BlockGroup must be at least 1.");
  all_dense_ = computeAllDense(blocks_);
  // With a hash range the dimension is the range, whatever the blocks' dims: blocks of 10 and 20
  // with range 100 give 100, and give 30 without a range.
  if (hash_range_) {
    expected_dim_ = *hash_range_;
  } else {
    uint64_t total_dim = sumOfDims(blocks_);
    LUMORA_CHECK_ARG(total_dim <= kMaxDim,
                     fmt::format("The blocks of a BlockGroup without a hash range have a total "
                                 "dimension of {}, more than the largest vector dimension {}.",
                                 total_dim, kMaxDim));
    expected_dim_ = static_cast<uint32_t>(total_dim);
  }
  // Zero when the group is empty or its blocks use names. This call also throws when blocks mix
  // names and numbers.
  expected_num_columns_ = allBlocksHaveColumnNumbers() ? computeExpectedNumColumns() : 0;
}

std::shared_ptr<SegmentedFeatureVector> BlockGroup::buildVector(
    ColumnarInputSample& sample, bool store_segment_feature_map) const {
  std::shared_ptr<SegmentedFeatureVector> vec =
      makeSegmentedFeatureVector(store_segment_feature_map);
  for (const auto& block : blocks_) {
    // The segment must be opened before buildSegment, because a block writes only into the current
    // segment. Block order therefore fixes each segment's offset.
    vec->addFeatureSegment(block->featureDim());
    block->buildSegment(sample, *vec);
  }
  return vec;
}

void BlockGroup::prepareForBatch(ColumnarInputBatch& incoming_batch) {
  for (const auto& block : blocks_) {
    block->prepareForBatch(incoming_batch);
  }
}

void BlockGroup::updateColumnNumbers(const HeaderColumnMap& column_number_map) {
  for (const auto& block : blocks_) {
    // Only for its consistency check: a block must not mix named and numbered identifiers.
    block->hasColumnNumbers();
    for (ColumnIdentifier* column : block->columnIdentifiers()) {
      column->updateColumnNumber(column_number_map);
    }
  }
  // Recomputed after resolution, since named blocks report numbers only once they are resolved.
  expected_num_columns_ = computeExpectedNumColumns();
}

std::shared_ptr<SegmentedFeatureVector> BlockGroup::makeSegmentedFeatureVector(
    bool store_segment_feature_map) const {
  // A hash range takes precedence over density: even an all-dense group builds hashed vectors.
  if (hash_range_) {
    return std::make_shared<HashedSegmentedFeatureVector>(store_segment_feature_map, *hash_range_);
  }
  if (all_dense_) {
    return std::make_shared<SegmentedDenseFeatureVector>(store_segment_feature_map);
  }
  return std::make_shared<SegmentedSparseFeatureVector>(store_segment_feature_map);
}

bool BlockGroup::allBlocksHaveColumnNumbers() const {
  if (blocks_.empty()) {
    return false;
  }
  // hasColumnNumbers also throws when a single block mixes named and numbered identifiers.
  bool first_has_numbers = blocks_.front()->hasColumnNumbers();
  for (const auto& block : blocks_) {
    LUMORA_CHECK_ARG(block->hasColumnNumbers() == first_has_numbers,
                     "Blocks must be either all initialized with a column name or all "
                     "initialized with a column number.");
  }
  return first_has_numbers;
}

uint32_t BlockGroup::computeExpectedNumColumns() const {
  uint64_t num_columns = 0;
  for (const auto& block : blocks_) {
    // Blocks without numbers, including blocks with no identifiers, add nothing to the count.
    if (!block->hasColumnNumbers()) {
      continue;
    }
    for (const ColumnIdentifier* column : block->columnIdentifiers()) {
      // Computed in 64 bits: column 4294967295 plus 1 would wrap to 0 in 32 bits. The check below
      // then rejects it. Columns 0, 3 and 7 give 8.
      num_columns = std::max<uint64_t>(num_columns, uint64_t{column->columnNumber()} + 1);
    }
  }
  LUMORA_CHECK_ARG(num_columns <= kMaxDim,
                   fmt::format("A block reads column {}, beyond the largest supported column "
                               "number {}.",
                               num_columns - 1, kMaxDim - 1));
  return static_cast<uint32_t>(num_columns);
}

void BlockGroup::save(cereal::BinaryOutputArchive& archive) const {
  // The field order here must match the reads in load.
  archive(blocks_, all_dense_, expected_num_columns_, expected_dim_, hash_range_);
}

void BlockGroup::load(cereal::BinaryInputArchive& archive) {
  uint64_t num_blocks = 0;
  // Reads the u64 block count written ahead of the blocks vector.
  archive(cereal::make_size_tag(num_blocks));
  // Every block takes at least its u32 type id.
  archive::checkCount(num_blocks, sizeof(uint32_t), "BlockGroup", "blocks");
  // Allocated only after checkCount has bounded the count against the bytes left.
  std::vector<std::shared_ptr<Block>> blocks(num_blocks);
  for (auto& block : blocks) {
    block = archive::loadPolymorphic<Block>(archive, "BlockGroup", "blocks");
  }
  bool all_dense = archive::loadBool(archive, "BlockGroup", "all_dense");
  uint32_t expected_num_columns = 0;
  uint32_t expected_dim = 0;
  archive(expected_num_columns, expected_dim);
  std::optional<uint32_t> hash_range;
  // A true flag means the hash range is absent; otherwise a u32 range follows.
  if (!archive::loadBool(archive, "BlockGroup", "hash_range")) {
    uint32_t range = 0;
    archive(range);
    hash_range = range;
  }

  LUMORA_CHECK_STATE(!hash_range || *hash_range >= 1,
                     "Unable to load BlockGroup: the hash range is 0.");
  // The saved dimension must equal the one the loaded blocks imply, using the same rule as the
  // constructor.
  uint64_t dim = hash_range ? *hash_range : sumOfDims(blocks);
  LUMORA_CHECK_STATE(
      dim == expected_dim,
      fmt::format("Unable to load BlockGroup: expected_dim is {} but the {} is {}.", expected_dim,
                  hash_range ? "hash range" : "total dimension of the blocks", dim));
  LUMORA_CHECK_STATE(all_dense == computeAllDense(blocks),
                     fmt::format("Unable to load BlockGroup: all_dense is {} but the blocks say "
                                 "otherwise.",
                                 all_dense));

  // Members change only after every check has passed, so a failed load leaves the group as it was.
  blocks_ = std::move(blocks);
  all_dense_ = all_dense;
  expected_num_columns_ = expected_num_columns;
  expected_dim_ = expected_dim;
  hash_range_ = hash_range;
}

}  // namespace lumora::dataset

/*
 * Lets tests pick a block's column identifiers, dimension and density freely, so group-level rules
 * can be checked without real featurization. These rules include column counting, consistent
 * addressing and the order of prepareForBatch calls. Its buildSegment writes nothing, so only the
 * group's own bookkeeping shows in results.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lumora/dataset/blocks/Block.h"
#include "lumora/dataset/vectors/SegmentedFeatureVector.h"
#include "lumora/dataset/views/ColumnIdentifier.h"
#include "lumora/dataset/views/ColumnarInputBatch.h"

namespace lumora::dataset {

/**
 * A block with any identifiers, dim and density that adds nothing; it appends its tag to `log`
 * (when given) on every `prepareForBatch`.
 */
class FakeBlock final : public Block {
 public:
  // log is only borrowed and never freed here, so it must outlive the block; nullptr turns logging
  // off.
  FakeBlock(std::vector<ColumnIdentifier> columns, uint32_t dim = 1, bool dense = false,
            std::vector<std::string>* log = nullptr, std::string tag = "")
      : columns_(std::move(columns)), dim_(dim), dense_(dense), log_(log), tag_(std::move(tag)) {}

  // make sets no log or tag, so tests that check call order use the constructor directly.
  static std::shared_ptr<FakeBlock> make(std::vector<ColumnIdentifier> columns, uint32_t dim = 1,
                                         bool dense = false) {
    return std::make_shared<FakeBlock>(std::move(columns), dim, dense);
  }

  uint32_t featureDim() const final { return dim_; }
  bool isDense() const final { return dense_; }
  void prepareForBatch(ColumnarInputBatch& incoming_batch) final {
    if (log_ != nullptr) {
      // An entry reads like "first:2" for tag "first" and a two-row batch.
      log_->push_back(tag_ + ":" + std::to_string(incoming_batch.size()));
    }
  }
  Explanation explainIndex(uint32_t index_within_block, ColumnarInputSample& input) final {
    // at(0) throws std::out_of_range for a block built with no columns.
    return Explanation(columns_.at(0), "fake");
  }
  void buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) final {}
  // The pointers refer into columns_, so they live only as long as the block. A group can resolve
  // names to numbers in place through them.
  std::vector<ColumnIdentifier*> columnIdentifiers() final {
    std::vector<ColumnIdentifier*> pointers;
    for (ColumnIdentifier& column : columns_) {
      pointers.push_back(&column);
    }
    return pointers;
  }

 private:
  std::vector<ColumnIdentifier> columns_;
  uint32_t dim_;
  bool dense_;
  std::vector<std::string>* log_;
  std::string tag_;
};

}  // namespace lumora::dataset

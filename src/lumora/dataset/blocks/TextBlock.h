#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumora/dataset/blocks/Block.h"
#include "lumora/dataset/text/TextEncoder.h"
#include "lumora/dataset/text/TextTokenizer.h"
#include "lumora/dataset/views/ColumnIdentifier.h"

namespace lumora::dataset {

/**
 * Featurizes one text column: tokenizes the cell, encodes the tokens, folds every id into
 * [0, dim) and adds each folded id once with the number of times it occurred as its value, in
 * increasing id order. With `lowercase` the bytes A-Z of the cell are lower-cased first (the text
 * is not decoded, so other capitals stay). Sparse.
 *
 * Immutable: any number of threads may build segments and explanations at once; the tokenizer
 * and encoder are shared with whoever else holds them.
 *
 * Saved (registered as "lumora::dataset::TextBlock"): column (`ColumnIdentifier`), lowercase
 * (1 byte), tokenizer and encoder (polymorphic shared pointers), dim (u32).
 */
class TextBlock final : public Block {
 public:
  /// @throws std::invalid_argument for a null tokenizer or encoder, or a dim of 0.
  TextBlock(ColumnIdentifier column, std::shared_ptr<TextTokenizer> tokenizer,
            std::shared_ptr<TextEncoder> encoder, bool lowercase, uint32_t dim);

  static std::shared_ptr<TextBlock> make(ColumnIdentifier column,
                                         std::shared_ptr<TextTokenizer> tokenizer,
                                         std::shared_ptr<TextEncoder> encoder, bool lowercase,
                                         uint32_t dim);

  uint32_t featureDim() const final { return dim_; }
  bool isDense() const final { return false; }

  /**
   * The word of the cell behind feature `index_within_block`: the encoder names the token that
   * lands there, the tokenizer the piece of text with that token id. The encoder's and
   * tokenizer's errors pass through unchanged.
   */
  Explanation explainIndex(uint32_t index_within_block, ColumnarInputSample& input) final;

  void buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) final;

  std::vector<ColumnIdentifier*> columnIdentifiers() final { return {&column_}; }

  const ColumnIdentifier& column() const { return column_; }
  bool lowercase() const { return lowercase_; }
  const std::shared_ptr<TextTokenizer>& tokenizer() const { return tokenizer_; }
  const std::shared_ptr<TextEncoder>& encoder() const { return encoder_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  /**
   * Reads the saved fields, bounding every count by the bytes left; a missing tokenizer or
   * encoder, a type of the wrong family or a dim of 0 raises std::runtime_error (or cereal's).
   */
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  TextBlock() = default;  // for loading

  std::string cellText(ColumnarInputSample& input) const;

  ColumnIdentifier column_;
  bool lowercase_ = false;
  std::shared_ptr<TextTokenizer> tokenizer_;
  std::shared_ptr<TextEncoder> encoder_;
  uint32_t dim_ = 0;
};

}  // namespace lumora::dataset

/*
 * Turns one text column of a row into sparse features. cellText copies the cell and optionally
 * lower-cases its ASCII capitals, the tokenizer and encoder turn the text into ids, and
 * buildSegment folds each id into [0, dim) and emits one feature per distinct folded id, weighted
 * by how often it occurred. explainIndex prepares the text the same way, so the encoder can name
 * the token behind a feature index and the tokenizer the text behind that token. save and load use
 * one field order. load reads into locals and assigns them only after every read and check has
 * passed, so a failed load leaves the block unchanged.
 */
#include "lumora/dataset/blocks/TextBlock.h"

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <string>
#include <utility>

#include "lumora/dataset/vectors/SegmentedFeatureVector.h"
#include "lumora/dataset/views/ColumnarInputSample.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {

TextBlock::TextBlock(ColumnIdentifier column, std::shared_ptr<TextTokenizer> tokenizer,
                     std::shared_ptr<TextEncoder> encoder, bool lowercase, uint32_t dim)
    : column_(std::move(column)),
      lowercase_(lowercase),
      tokenizer_(std::move(tokenizer)),
      encoder_(std::move(encoder)),
      dim_(dim) {
  LUMORA_CHECK_ARG(tokenizer_ != nullptr, "A TextBlock needs a tokenizer.");
  LUMORA_CHECK_ARG(encoder_ != nullptr, "A TextBlock needs an encoder.");
  // A dim of 0 would make the modulo in buildSegment divide by zero.
  LUMORA_CHECK_ARG(dim_ >= 1, "The dimension of a TextBlock must be at least 1.");
}

std::shared_ptr<TextBlock> TextBlock::make(ColumnIdentifier column,
                                           std::shared_ptr<TextTokenizer> tokenizer,
                                           std::shared_ptr<TextEncoder> encoder, bool lowercase,
                                           uint32_t dim) {
  return std::make_shared<TextBlock>(std::move(column), std::move(tokenizer), std::move(encoder),
                                     lowercase, dim);
}

std::string TextBlock::cellText(ColumnarInputSample& input) const {
  std::string text = input.column(column_);
  if (lowercase_) {
    // Byte-wise in the C locale: only A-Z change, multi-byte characters are left alone.
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
  }
  return text;
}

void TextBlock::buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) {
  // Per-thread buffers: after the first rows have grown them, a row costs no allocation beyond
  // the copy of its cell.
  thread_local std::vector<uint32_t> tokens;
  thread_local std::vector<uint32_t> ids;
  std::string text = cellText(input);
  // Both buffers are reused across rows of the same thread, so each row depends on these calls
  // refilling them.
  tokenizer_->tokenizeInto(text, tokens);
  encoder_->encodeInto(tokens, ids);
  for (uint32_t& id : ids) {
    // Folding lets distinct encoder ids collide: with dim 1000, ids 2500 and 500 both become 500
    // and are counted together.
    id %= dim_;
  }
  // One sort collapses repeats into (id, count) runs, added in increasing id order.
  std::sort(ids.begin(), ids.end());
  for (size_t start = 0; start < ids.size();) {
    size_t end = start + 1;
    while (end < ids.size() && ids[end] == ids[start]) {
      ++end;
    }
    // The run length end - start is the occurrence count of this id and becomes the feature's
    // value.
    vec.addSparseFeatureToSegment(ids[start], static_cast<float>(end - start));
    start = end;
  }
}

Explanation TextBlock::explainIndex(uint32_t index_within_block, ColumnarInputSample& input) {
  // Going through cellText keeps lowercase in effect, so the tokens here match the ones
  // buildSegment featurized.
  std::string text = cellText(input);
  std::vector<uint32_t> tokens = tokenizer_->tokenize(text);
  // The encoder gets the same dim that buildSegment folds by, so the index it is asked about lies
  // in the same folded space.
  uint32_t token = encoder_->explainFeature(tokens, index_within_block, dim_);
  return Explanation(column_, tokenizer_->explainFeature(text, token));
}

void TextBlock::save(cereal::BinaryOutputArchive& archive) const {
  // Field order must match the reads in load.
  archive(column_, lowercase_, tokenizer_, encoder_, dim_);
}

void TextBlock::load(cereal::BinaryInputArchive& archive) {
  ColumnIdentifier column;
  archive(column);
  bool lowercase = archive::loadBool(archive, "TextBlock", "lowercase");
  auto tokenizer = archive::loadPolymorphic<TextTokenizer>(archive, "TextBlock", "tokenizer");
  auto encoder = archive::loadPolymorphic<TextEncoder>(archive, "TextBlock", "encoder");
  uint32_t dim = 0;
  archive(dim);
  // The loading constructor leaves dim_ at 0, so the constructor's rule is checked again on the
  // loaded value.
  LUMORA_CHECK_STATE(dim >= 1, "Unable to load TextBlock: dim is 0.");

  column_ = std::move(column);
  lowercase_ = lowercase;
  tokenizer_ = std::move(tokenizer);
  encoder_ = std::move(encoder);
  dim_ = dim;
}

}  // namespace lumora::dataset

// Registering the type and its relation to Block lets a Block pointer to a TextBlock be saved and
// restored through cereal's polymorphic pointers.
CEREAL_REGISTER_TYPE(lumora::dataset::TextBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::Block, lumora::dataset::TextBlock)

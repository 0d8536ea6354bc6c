/*
 * Writes the tokens into a caller-owned buffer, then appends one hashed id per window of n
 * consecutive tokens. Explanations are offered only when n is 1. In that case every id is a token,
 * so a folded index can be traced back to the first token with that remainder.
 */
#include "lumora/dataset/text/NGramEncoder.h"

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <stdexcept>

#include "lumora/module/token_hashing.h"

namespace lumora::dataset {

NGramEncoder::NGramEncoder(uint32_t n) : n_(n) {}

std::shared_ptr<NGramEncoder> NGramEncoder::make(uint32_t n) {
  return std::make_shared<NGramEncoder>(n);
}

uint32_t NGramEncoder::explainFeature(const std::vector<uint32_t>& tokens, uint32_t index,
                                      uint32_t dim) const {
  if (n_ != 1) {
    throw std::invalid_argument("Explanations are not supported for this type of encoding.");
  }
  // A dim of 0 would make token % dim undefined, so it is rejected before the loop.
  if (dim == 0) {
    throw std::invalid_argument("Error in RCA");
  }
  for (uint32_t token : tokens) {
    if (token % dim == index) {
      return token;
    }
  }
  throw std::invalid_argument("Error in RCA");
}

void NGramEncoder::encodeInto(const std::vector<uint32_t>& tokens,
                              std::vector<uint32_t>& ids) const {
  // text::ngrams, written into the caller's buffer instead of a fresh vector.
  const size_t size = tokens.size();
  // n of 0 or 1 adds no windows, and neither does a list shorter than n. Five tokens with n 3 give
  // 3 windows, 8 ids in all.
  const size_t num_windows = (n_ <= 1 || size < n_) ? 0 : size - n_ + 1;
  // Resizing reuses the buffer's capacity. Every slot is then overwritten, first by the copy and
  // then by the window loop.
  ids.resize(size + num_windows);
  std::copy(tokens.begin(), tokens.end(), ids.begin());
  for (size_t start = 0; start < num_windows; ++start) {
    uint32_t h = tokens[start];
    for (size_t j = 1; j < n_; ++j) {
      // A window's id starts from its first token and combines the next n − 1 tokens one at a
      // time, left to right.
      h = text::hashCombine(h, tokens[start + j]);
    }
    ids[size + start] = h;
  }
}

void NGramEncoder::save(cereal::BinaryOutputArchive& archive) const { archive(n_); }

void NGramEncoder::load(cereal::BinaryInputArchive& archive) { archive(n_); }

}  // namespace lumora::dataset

CEREAL_REGISTER_TYPE(lumora::dataset::NGramEncoder)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::TextEncoder, lumora::dataset::NGramEncoder)

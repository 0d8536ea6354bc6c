/*
 * Turns text into hashed character k-grams for the text-tokenizer interface. k is checked at
 * construction and again after loading, so every instance holds a k of at least 1. Explanations
 * rebuild the k-grams of the text with text::charKGrams and look for the requested token among
 * their hashes.
 */
#include "lumora/dataset/text/CharKGramTokenizer.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>

#include "lumora/module/Check.h"
#include "lumora/module/text.h"
#include "lumora/module/token_hashing.h"

namespace lumora::dataset {

CharKGramTokenizer::CharKGramTokenizer(uint32_t k) : k_(k) {
  LUMORA_CHECK_ARG(k >= 1, "Character k-grams need k to be at least 1, but k is 0.");
}

std::shared_ptr<CharKGramTokenizer> CharKGramTokenizer::make(uint32_t k) {
  return std::make_shared<CharKGramTokenizer>(k);
}

std::string CharKGramTokenizer::explainFeature(const std::string& text, uint32_t token) const {
  return explainHashedPiece(text::charKGrams(text, k_), token);
}

void CharKGramTokenizer::tokenizeInto(std::string_view text, std::vector<uint32_t>& ids) const {
  ids.clear();
  if (text.empty()) {
    return;
  }
  // A non-empty text shorter than k has no full window, so it is hashed whole; "ab" with k 3 gives
  // one token.
  if (text.size() < k_) {
    ids.push_back(text::hashToken(text));
    return;
  }
  // Example: "abcd" with k 2 gives 4 − 2 + 1 = 3 grams: "ab", "bc" and "cd". Because size ≥ k
  // here, the subtraction cannot wrap.
  const size_t num_grams = text.size() - k_ + 1;
  ids.reserve(num_grams);
  for (size_t i = 0; i < num_grams; ++i) {
    ids.push_back(text::hashToken(text.substr(i, k_)));
  }
}

void CharKGramTokenizer::save(cereal::BinaryOutputArchive& archive) const { archive(k_); }

void CharKGramTokenizer::load(cereal::BinaryInputArchive& archive) {
  archive(k_);
  // This repeats the constructor's rule for archived values, so a loaded tokenizer keeps the same
  // invariant as a constructed one.
  LUMORA_CHECK_STATE(k_ >= 1, "Unable to load CharKGramTokenizer: k is 0.");
}

}  // namespace lumora::dataset

CEREAL_REGISTER_TYPE(lumora::dataset::CharKGramTokenizer)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::TextTokenizer,
                                     lumora::dataset::CharKGramTokenizer)

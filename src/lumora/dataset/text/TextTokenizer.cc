/*
 * Provides the two shared tokenizer helpers: tokenize wraps the subclass's tokenizeInto around a
 * fresh vector, and explainHashedPiece maps a hashed token id back to its piece of text.
 */
#include "lumora/dataset/text/TextTokenizer.h"

#include <stdexcept>

#include "lumora/module/token_hashing.h"

namespace lumora::dataset {

std::vector<uint32_t> TextTokenizer::tokenize(const std::string& text) const {
  std::vector<uint32_t> ids;
  tokenizeInto(text, ids);
  return ids;
}

std::string TextTokenizer::explainHashedPiece(const std::vector<std::string>& pieces,
                                              uint32_t token) {
  // The hash-to-piece map is rebuilt from the given pieces on every call and is never cached.
  auto hash_to_piece = text::buildHashToTokenMap(pieces);
  auto found = hash_to_piece.find(token);
  // No piece of this text hashes to the id, so the text cannot explain it.
  if (found == hash_to_piece.end()) {
    throw std::invalid_argument("Error in RCA.");
  }
  return found->second;
}

}  // namespace lumora::dataset

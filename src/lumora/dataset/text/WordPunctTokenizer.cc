#include "lumora/dataset/text/WordPunctTokenizer.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>

#include "lumora/module/text.h"
#include "lumora/module/token_hashing.h"

namespace lumora::dataset {

std::shared_ptr<WordPunctTokenizer> WordPunctTokenizer::make() {
  return std::make_shared<WordPunctTokenizer>();
}

std::string WordPunctTokenizer::explainFeature(const std::string& text, uint32_t token) const {
  return explainHashedPiece(text::tokenizeWordsAndPunctuation(text), token);
}

void WordPunctTokenizer::tokenizeInto(std::string_view text, std::vector<uint32_t>& ids) const {
  // Views into the text, in a buffer each featurization thread keeps: no per-row allocation once
  // the buffer has grown to the longest row.
  thread_local std::vector<std::string_view> pieces;
  text::tokenizeWordsAndPunctuation(text, pieces);
  ids.clear();
  ids.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    ids.push_back(text::hashToken(piece));
  }
}

}  // namespace lumora::dataset

CEREAL_REGISTER_TYPE(lumora::dataset::WordPunctTokenizer)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::TextTokenizer,
                                     lumora::dataset::WordPunctTokenizer)

/*
 * Splits text on a single delimiter byte and hashes each non-empty piece. The text is scanned as
 * views, so no piece is copied. Explanations split the text again with text::split and look for
 * the requested token among the hashes. Saving and loading write and read the delimiter byte
 * alone.
 */
#include "lumora/dataset/text/NaiveSplitTokenizer.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>

#include "lumora/module/text.h"
#include "lumora/module/token_hashing.h"

namespace lumora::dataset {

NaiveSplitTokenizer::NaiveSplitTokenizer(char delimiter) : delimiter_(delimiter) {}

std::shared_ptr<NaiveSplitTokenizer> NaiveSplitTokenizer::make(char delimiter) {
  return std::make_shared<NaiveSplitTokenizer>(delimiter);
}

std::string NaiveSplitTokenizer::explainFeature(const std::string& text, uint32_t token) const {
  return explainHashedPiece(text::split(text, delimiter_), token);
}

void NaiveSplitTokenizer::tokenizeInto(std::string_view text, std::vector<uint32_t>& ids) const {
  // The same pieces as text::split, hashed as views so that no piece is copied.
  ids.clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(delimiter_, start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    // Adjacent delimiters leave end equal to start and add no token; "a,,b" split on ',' gives
    // tokens for "a" and "b" only.
    if (end > start) {
      ids.push_back(text::hashToken(text.substr(start, end - start)));
    }
    // Steps past the delimiter. After a trailing delimiter or the last piece, start reaches
    // text.size() and the loop ends without an empty final piece.
    start = end + 1;
  }
}

void NaiveSplitTokenizer::save(cereal::BinaryOutputArchive& archive) const { archive(delimiter_); }

void NaiveSplitTokenizer::load(cereal::BinaryInputArchive& archive) { archive(delimiter_); }

}  // namespace lumora::dataset

CEREAL_REGISTER_TYPE(lumora::dataset::NaiveSplitTokenizer)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::TextTokenizer,
                                     lumora::dataset::NaiveSplitTokenizer)

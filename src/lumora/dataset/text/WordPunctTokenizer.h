#pragma once

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/dataset/text/TextTokenizer.h"

namespace lumora::dataset {

/**
 * Splits a text into words of letters and digits and single punctuation bytes
 * (`text::tokenizeWordsAndPunctuation`) and hashes each piece. Linear in the text and constant in
 * stack, however long a word is. Immutable.
 *
 * Saved (registered as "lumora::dataset::WordPunctTokenizer"): no fields.
 */
class WordPunctTokenizer final : public TextTokenizer {
 public:
  WordPunctTokenizer() = default;

  static std::shared_ptr<WordPunctTokenizer> make();

  /// @throws std::invalid_argument "Error in RCA." when no piece of `text` hashes to `token`.
  std::string explainFeature(const std::string& text, uint32_t token) const final;

  void tokenizeInto(std::string_view text, std::vector<uint32_t>& ids) const final;

  void save(cereal::BinaryOutputArchive& archive) const {}
  void load(cereal::BinaryInputArchive& archive) {}
};

}  // namespace lumora::dataset

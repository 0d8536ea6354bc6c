#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <memory>
#include <string>

#include "lumora/automl/data/DataType.h"

namespace lumora::dataset {
class TextTokenizer;
class TextEncoder;
class WordpieceTokenizer;
}  // namespace lumora::dataset

namespace lumora::automl::data {

/**
 * A column of free text, read by a tokenizer and an encoder of the featurization layer, lower-
 * cased first when `lowercase` is set. The tokenizer and encoder are shared with the blocks
 * composed from the type and only read.
 *
 * Saved (registered as "lumora::automl::data::TextDataType"): the tokenizer and the encoder as
 * polymorphic shared pointers, one byte lowercase.
 */
class TextDataType final : public DataType {
 public:
  /// @throws std::invalid_argument for a null tokenizer or encoder.
  TextDataType(std::shared_ptr<dataset::TextTokenizer> tokenizer,
               std::shared_ptr<dataset::TextEncoder> encoder, bool lowercase);

  /**
   * From option strings (see `tokenizerFromString`, `contextualEncodingFromString`); the
   * tokenizer is made first, so its error wins when both strings are invalid.
   */
  static std::shared_ptr<TextDataType> make(const std::string& tokenizer = "words",
                                            const std::string& contextual_encoding = "none",
                                            bool lowercase = true);

  /// From a word-piece tokenizer, which does its own casing: `lowercase` is false.
  static std::shared_ptr<TextDataType> make(
      std::shared_ptr<dataset::WordpieceTokenizer> tokenizer,
      const std::string& contextual_encoding = "none");

  /// {"type": "text"}
  std::string toString() const final;

  const std::shared_ptr<dataset::TextTokenizer>& tokenizer() const { return tokenizer_; }
  const std::shared_ptr<dataset::TextEncoder>& encoder() const { return encoder_; }
  bool lowercase() const { return lowercase_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  /**
   * @throws std::runtime_error for a truncated or corrupted archive, a null or unknown
   *         tokenizer or encoder, or a lowercase byte other than 0 or 1.
   */
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  TextDataType() = default;  // for loading

  std::shared_ptr<dataset::TextTokenizer> tokenizer_;
  std::shared_ptr<dataset::TextEncoder> encoder_;
  bool lowercase_ = true;
};

}  // namespace lumora::automl::data

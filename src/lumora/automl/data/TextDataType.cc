/*
 * Implements the text column type, which is built from a tokenizer and an encoder, given either
 * directly or as option strings. It reports itself as a fixed JSON string and is saved and loaded
 * with cereal. The constructor rejects null parts. `load` reads all three fields into locals
 * before assigning any, so a read that throws leaves the members as they were. The registration
 * macros at the end let a TextDataType be saved and restored through a DataType pointer.
 */
#include "lumora/automl/data/TextDataType.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <utility>

#include "lumora/automl/data/text_options.h"
#include "lumora/dataset/text/TextEncoder.h"
#include "lumora/dataset/text/TextTokenizer.h"
#include "lumora/dataset/text/WordpieceTokenizer.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::automl::data {

namespace {

// Passed with each field name to the archive load helpers.
constexpr const char* kClassName = "TextDataType";

}  // namespace

TextDataType::TextDataType(std::shared_ptr<dataset::TextTokenizer> tokenizer,
                           std::shared_ptr<dataset::TextEncoder> encoder, bool lowercase)
    : tokenizer_(std::move(tokenizer)), encoder_(std::move(encoder)), lowercase_(lowercase) {
  LUMORA_CHECK_ARG(tokenizer_ != nullptr, "A text column needs a tokenizer.");
  LUMORA_CHECK_ARG(encoder_ != nullptr, "A text column needs a contextual encoding.");
}

std::shared_ptr<TextDataType> TextDataType::make(const std::string& tokenizer,
                                                 const std::string& contextual_encoding,
                                                 bool lowercase) {
  auto text_tokenizer = tokenizerFromString(tokenizer);
  auto encoder = contextualEncodingFromString(contextual_encoding);
  // Both option strings are parsed before construction, so an invalid string throws before any
  // TextDataType exists.
  return std::make_shared<TextDataType>(std::move(text_tokenizer), std::move(encoder), lowercase);
}

std::shared_ptr<TextDataType> TextDataType::make(
    std::shared_ptr<dataset::WordpieceTokenizer> tokenizer,
    const std::string& contextual_encoding) {
  // The word-piece tokenizer converts to the TextTokenizer pointer the constructor takes.
  return std::make_shared<TextDataType>(std::move(tokenizer),
                                        contextualEncodingFromString(contextual_encoding),
                                        /* lowercase= */ false);
}

std::string TextDataType::toString() const { return R"({"type": "text"})"; }

void TextDataType::save(cereal::BinaryOutputArchive& archive) const {
  // Write order is tokenizer, encoder, lowercase; load reads in this same order, so the two must
  // change together.
  archive(tokenizer_, encoder_, lowercase_);
}

void TextDataType::load(cereal::BinaryInputArchive& archive) {
  auto tokenizer = archive::loadPolymorphic<dataset::TextTokenizer>(archive, kClassName,
                                                                    "tokenizer");
  auto encoder = archive::loadPolymorphic<dataset::TextEncoder>(archive, kClassName, "encoder");
  bool lowercase = archive::loadBool(archive, kClassName, "lowercase");
  // Members are replaced only after all three reads have succeeded.
  tokenizer_ = std::move(tokenizer);
  encoder_ = std::move(encoder);
  lowercase_ = lowercase;
}

}  // namespace lumora::automl::data

// Registration lets a TextDataType held through a DataType pointer be written and read back as its
// own type.
CEREAL_REGISTER_TYPE(lumora::automl::data::TextDataType)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::automl::data::DataType,
                                     lumora::automl::data::TextDataType)

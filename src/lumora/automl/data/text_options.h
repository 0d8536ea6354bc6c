#pragma once

#include <memory>
#include <string>

namespace lumora::dataset {
class TextTokenizer;
class TextEncoder;
}  // namespace lumora::dataset

/**
 * The option strings of text columns turned into the featurization layer's tokenizers and
 * encoders. Matching is case-sensitive and exact. Stateless; safe from any thread.
 */
namespace lumora::automl::data {

/**
 * "char-K" (K a decimal number from 1 to 4294967295 without a leading zero) gives character
 * K-grams, "words" blank-separated words, "words-punct" words and punctuation.
 * @throws std::invalid_argument "Created text column with invalid tokenizer '<name>', ..." for
 *         anything else
 */
std::shared_ptr<dataset::TextTokenizer> tokenizerFromString(const std::string& name);

/**
 * "ngram-N" (N a decimal number without a leading zero) gives N-grams of tokens, "none" single
 * tokens, "local" bigrams, "global" pairs of tokens. Each call makes a new encoder.
 * @throws std::invalid_argument "Specified 'ngram-N' option with N = 0. ..." for "ngram-0",
 *         "Created text column with invalid contextual_encoding '<name>', ..." for anything else
 *         (N beyond 4294967295 included)
 */
std::shared_ptr<dataset::TextEncoder> contextualEncodingFromString(const std::string& name);

}  // namespace lumora::automl::data

/*
 * Maps text-column option strings to tokenizer and encoder objects by exact comparison. One
 * hand-written parser reads the numeric suffix of both "char-K" and "ngram-N". Any string that
 * matches no option throws invalid_argument, and the message lists the accepted choices.
 */
#include "lumora/automl/data/text_options.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "lumora/dataset/text/CharKGramTokenizer.h"
#include "lumora/dataset/text/NGramEncoder.h"
#include "lumora/dataset/text/NaiveSplitTokenizer.h"
#include "lumora/dataset/text/PairGramEncoder.h"
#include "lumora/dataset/text/WordPunctTokenizer.h"

namespace lumora::automl::data {

namespace {

/**
 * The number after `prefix` in `name` when the rest is "0" or a digit 1-9 followed by digits,
 * and it fits in 32 bits; none otherwise. Scanned by hand: a pattern matcher would recurse over
 * arbitrarily long option strings.
 */
std::optional<uint32_t> numberAfter(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(prefix.size());
  // Rejects an empty suffix and a leading zero such as "05", but lets a lone "0" through so each
  // caller can handle zero in its own way.
  if (digits.empty() || (digits[0] == '0' && digits.size() > 1)) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    // Accumulated in 64 bits: even the largest step, 10 × 4294967295 + 9, fits, so the check below
    // sees the true value before any narrowing.
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after every digit, so "4294967296" is rejected at its final digit and a longer run
    // of digits never grows further.
    if (value > std::numeric_limits<uint32_t>::max()) {
      return std::nullopt;
    }
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::shared_ptr<dataset::TextTokenizer> tokenizerFromString(const std::string& name) {
  // "char-0" parses to 0, fails this test and reaches the generic error below; "ngram-0" gets its
  // own message instead.
  if (auto k = numberAfter(name, "char-"); k && *k > 0) {
    return dataset::CharKGramTokenizer::make(*k);
  }
  if (name == "words") {
    return dataset::NaiveSplitTokenizer::make(' ');
  }
  if (name == "words-punct") {
    return dataset::WordPunctTokenizer::make();
  }
  throw std::invalid_argument("Created text column with invalid tokenizer '" + name +
                              "', please choose one of 'words', 'words-punct', or 'char-k' (k is "
                              "a number, e.g. 'char-5').");
}

std::shared_ptr<dataset::TextEncoder> contextualEncodingFromString(const std::string& name) {
  // The numbered form is tried before the named ones; a suffix that fails to parse (non-digits,
  // leading zero, too large) falls through to the generic error.
  if (auto n = numberAfter(name, "ngram-")) {
    if (*n == 0) {
      throw std::invalid_argument("Specified 'ngram-N' option with N = 0. Please use N > 0.");
    }
    return dataset::NGramEncoder::make(*n);
  }
  if (name == "none") {
    // "none" and "local" are the same encoder as "ngram-1" and "ngram-2".
    return dataset::NGramEncoder::make(1);
  }
  if (name == "local") {
    return dataset::NGramEncoder::make(2);
  }
  if (name == "global") {
    return dataset::PairGramEncoder::make();
  }
  throw std::invalid_argument("Created text column with invalid contextual_encoding '" + name +
                              "', please choose one of 'none', 'local', 'ngram-N', or 'global'.");
}

}  // namespace lumora::automl::data

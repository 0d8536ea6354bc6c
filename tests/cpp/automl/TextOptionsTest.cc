/*
 * Checks that tokenizerFromString and contextualEncodingFromString build the right tokenizer or
 * encoder type from a name. Each valid name is checked through a dynamic cast and a read-back
 * parameter. Malformed names must throw invalid_argument with a message that quotes the name
 * given. The two helpers below build those expected messages.
 */
#include "lumora/automl/data/text_options.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/text/CharKGramTokenizer.h"
#include "lumora/dataset/text/NGramEncoder.h"
#include "lumora/dataset/text/NaiveSplitTokenizer.h"
#include "lumora/dataset/text/PairGramEncoder.h"
#include "lumora/dataset/text/WordPunctTokenizer.h"

namespace lumora::automl::data {
namespace {

using test::expectThrowsMessage;

std::string invalidTokenizer(const std::string& name) {
  return "Created text column with invalid tokenizer '" + name +
         "', please choose one of 'words', 'words-punct', or 'char-k' (k is a number, e.g. "
         "'char-5').";
}

std::string invalidEncoding(const std::string& name) {
  return "Created text column with invalid contextual_encoding '" + name +
         "', please choose one of 'none', 'local', 'ngram-N', or 'global'.";
}

TEST(TextOptions, Tokenizers) {
  // Returns 0 when the result is not a CharKGramTokenizer, so a wrong type can never pass for a
  // valid k.
  auto k = [](const std::string& name) {
    auto tokenizer =
        std::dynamic_pointer_cast<dataset::CharKGramTokenizer>(tokenizerFromString(name));
    return tokenizer ? tokenizer->k() : 0U;
  };
  EXPECT_EQ(k("char-12"), 12U);
  // The largest 32-bit value is the highest k accepted; one more is in the invalid list.
  EXPECT_EQ(k("char-4294967295"), 4294967295U);
  auto words =
      std::dynamic_pointer_cast<dataset::NaiveSplitTokenizer>(tokenizerFromString("words"));
  ASSERT_NE(words, nullptr);
  EXPECT_EQ(words->delimiter(), ' ');
  auto punct = tokenizerFromString("words-punct");
  EXPECT_NE(std::dynamic_pointer_cast<dataset::WordPunctTokenizer>(punct), nullptr);

  // Refused forms include k of zero, no digits, a leading zero, values past 32 bits, trailing or
  // leading characters, the wrong case, the empty string and a sign.
  std::vector<std::string> invalid = {"char-0", "char-",           "Words",
                                      "char-01", "char-4294967296", "char-99999999999",
                                      "char-5x", " words",          "CHAR-5",
                                      "",        "char--1"};
  // A million-digit number must get the same message rather than wrap around or fail some other
  // way.
  invalid.push_back("char-" + std::string(1 << 20, '9'));
  for (const std::string& name : invalid) {
    expectThrowsMessage<std::invalid_argument>([&] { tokenizerFromString(name); },
                                               invalidTokenizer(name));
  }
}

TEST(TextOptions, ContextualEncodings) {
  // Returns 0 for any non-NGramEncoder result, just as k does above.
  auto n = [](const std::string& name) {
    auto encoder =
        std::dynamic_pointer_cast<dataset::NGramEncoder>(contextualEncodingFromString(name));
    return encoder ? encoder->n() : 0U;
  };
  EXPECT_EQ(n("ngram-3"), 3U);
  // "none" yields an NGramEncoder with n 1 and "local" one with n 2.
  EXPECT_EQ(n("none"), 1U);
  EXPECT_EQ(n("local"), 2U);
  auto global = contextualEncodingFromString("global");
  EXPECT_NE(std::dynamic_pointer_cast<dataset::PairGramEncoder>(global), nullptr);
  // Every call makes its own encoder.
  EXPECT_NE(contextualEncodingFromString("none"), contextualEncodingFromString("none"));

  // Only a plain zero gets this message; "ngram-00" below gets the generic invalid-encoding
  // message instead.
  expectThrowsMessage<std::invalid_argument>(
      [] { contextualEncodingFromString("ngram-0"); },
      "Specified 'ngram-N' option with N = 0. Please use N > 0.");
  // A trailing space and uppercase names are refused, just as with the tokenizer names.
  std::vector<std::string> invalid = {"ngram-01", "ngram-", "Local", "ngram-99999999999",
                                      "ngram-00", "NONE",   "",      "ngram-3 "};
  invalid.push_back("ngram-" + std::string(1 << 20, '7'));
  for (const std::string& name : invalid) {
    expectThrowsMessage<std::invalid_argument>([&] { contextualEncodingFromString(name); },
                                               invalidEncoding(name));
  }
}

}  // namespace
}  // namespace lumora::automl::data

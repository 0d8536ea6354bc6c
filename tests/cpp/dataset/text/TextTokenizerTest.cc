/*
 * Tests the tokenizers that turn text into hashed token ids: one splits on a single delimiter, one
 * splits into words and punctuation, and one takes every window of k bytes. Each also maps a hash
 * back to the piece of the given text that produced it, and throws when no piece matches. The last
 * tests save each tokenizer through a polymorphic shared pointer, check what its saved body holds,
 * and load it back, including a hand-edited archive with k of 0.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/text/CharKGramTokenizer.h"
#include "lumora/dataset/text/NaiveSplitTokenizer.h"
#include "lumora/dataset/text/TextTokenizer.h"
#include "lumora/dataset/text/WordPunctTokenizer.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/token_hashing.h"

namespace lumora::dataset {
namespace {

using test::expectThrowsMessage;

// Expected hashes of "a" and "b", used wherever a test compares against fixed ids instead of
// calling the hash function.
constexpr uint32_t kHashOfA = 3650094097U;
constexpr uint32_t kHashOfB = 3242637999U;

// Hashes the expected pieces with the same function the tokenizers use, so these expectations
// follow the hash and do not fix its values.
std::vector<uint32_t> hashes(const std::vector<std::string>& pieces) {
  return text::hashTokens(pieces);
}

TEST(NaiveSplitTokenizer, HashesEveryNonEmptyPiece) {
  NaiveSplitTokenizer blank(' ');
  EXPECT_EQ(blank.tokenize("a b a"), (std::vector<uint32_t>{kHashOfA, kHashOfB, kHashOfA}));
  // Runs of the delimiter and leading or trailing delimiters yield empty pieces, which are
  // dropped, so an all-blank text gives no ids.
  EXPECT_EQ(blank.tokenize("  a  b "), (std::vector<uint32_t>{kHashOfA, kHashOfB}));
  EXPECT_TRUE(blank.tokenize("").empty());
  EXPECT_TRUE(blank.tokenize("   ").empty());
  // Only the delimiter splits: the space inside "x y" stays in the piece, and the empty piece
  // between the commas is dropped.
  EXPECT_EQ(NaiveSplitTokenizer(',').tokenize("x y,,z"), hashes({"x y", "z"}));
}

TEST(NaiveSplitTokenizer, ExplainsTheWordOfAToken) {
  NaiveSplitTokenizer blank(' ');
  EXPECT_EQ(blank.explainFeature("a b a", kHashOfA), "a");
  EXPECT_EQ(blank.explainFeature("a b a", kHashOfB), "b");
  // 7 is the hash of no piece of the text, so the lookup throws.
  expectThrowsMessage<std::invalid_argument>([&] { blank.explainFeature("a b a", 7); },
                                             "Error in RCA.");
}

TEST(WordPunctTokenizer, SplitsWordsAndPunctuation) {
  WordPunctTokenizer tokenizer;
  // Letters form one piece and each punctuation mark another, so "Hi, you!" gives four ids.
  EXPECT_EQ(tokenizer.tokenize("Hi, you!"), hashes({"Hi", ",", "you", "!"}));
  EXPECT_TRUE(tokenizer.tokenize("").empty());
  EXPECT_EQ(tokenizer.explainFeature("Hi, you!", text::hashToken(",")), ",");
  expectThrowsMessage<std::invalid_argument>([&] { tokenizer.explainFeature("Hi", kHashOfA); },
                                             "Error in RCA.");
}

// The buffer of views is per thread and reused: a long row followed by a short one must not
// leave stale pieces behind.
TEST(WordPunctTokenizer, ReusedBufferHoldsOnlyTheCurrentRow) {
  WordPunctTokenizer tokenizer;
  std::vector<uint32_t> ids;
  tokenizer.tokenizeInto("one two three four", ids);
  EXPECT_EQ(ids.size(), 4U);
  tokenizer.tokenizeInto("a", ids);
  // The second call replaces the contents of ids instead of appending to them.
  EXPECT_EQ(ids, (std::vector<uint32_t>{kHashOfA}));
}

TEST(CharKGramTokenizer, HashesEveryWindowOfKBytes) {
  CharKGramTokenizer tokenizer(3);
  // Five bytes with k = 3 give 5 - 3 + 1 = 3 windows. Text shorter than k becomes one token of the
  // whole text, and empty text gives none.
  EXPECT_EQ(tokenizer.tokenize("abcde"), hashes({"abc", "bcd", "cde"}));
  EXPECT_EQ(tokenizer.tokenize("ab"), hashes({"ab"}));
  EXPECT_TRUE(tokenizer.tokenize("").empty());
  EXPECT_EQ(tokenizer.explainFeature("abcde", text::hashToken("bcd")), "bcd");
  // A k of 0 is refused at construction.
  expectThrowsMessage<std::invalid_argument>([] { CharKGramTokenizer bad(0); },
                                             "Character k-grams need k to be at least 1, but k "
                                             "is 0.");
}

// The archive lives in its own scope, so it is finished and destroyed before the stream's bytes
// are read.
std::string savedBytes(const std::shared_ptr<TextTokenizer>& tokenizer) {
  std::ostringstream out;
  {
    cereal::BinaryOutputArchive archive(out);
    archive(tokenizer);
  }
  return out.str();
}

// Loads into an empty pointer; the derived type comes from the class name saved in the bytes.
std::shared_ptr<TextTokenizer> loadTokenizer(const std::string& bytes) {
  std::shared_ptr<TextTokenizer> tokenizer;
  std::istringstream in(bytes);
  archive::loadBinary(tokenizer, in);
  return tokenizer;
}

TEST(TextTokenizer, SavedFormsKeepTheirFields) {
  const std::string naive = savedBytes(NaiveSplitTokenizer::make(';'));
  const std::string name = "lumora::dataset::NaiveSplitTokenizer";
  EXPECT_NE(naive.find(name), std::string::npos);
  EXPECT_EQ(naive.back(), ';');  // the delimiter is the whole body

  // The loaded object comes back as the derived type with the same delimiter.
  auto naive_copy = std::dynamic_pointer_cast<NaiveSplitTokenizer>(loadTokenizer(naive));
  ASSERT_NE(naive_copy, nullptr);
  EXPECT_EQ(naive_copy->delimiter(), ';');

  auto kgram = std::dynamic_pointer_cast<CharKGramTokenizer>(
      loadTokenizer(savedBytes(CharKGramTokenizer::make(4))));
  ASSERT_NE(kgram, nullptr);
  EXPECT_EQ(kgram->k(), 4U);

  const std::string punct = savedBytes(WordPunctTokenizer::make());
  EXPECT_EQ(punct.substr(punct.size() - 4), std::string("\x01\0\0\x80", 4));  // only the id
  EXPECT_NE(std::dynamic_pointer_cast<WordPunctTokenizer>(loadTokenizer(punct)), nullptr);
}

TEST(CharKGramTokenizer, LoadRejectsKOfZero) {
  std::string bytes = savedBytes(CharKGramTokenizer::make(4));
  // The byte at size - 4 begins the saved k, and zeroing it makes the load see k of 0. Loading
  // then throws runtime_error, where the constructor throws invalid_argument.
  bytes[bytes.size() - 4] = 0;
  EXPECT_THROW(loadTokenizer(bytes), std::runtime_error);
}

}  // namespace
}  // namespace lumora::dataset

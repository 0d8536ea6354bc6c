/*
 * Tests WordpieceTokenizer, which reads a vocabulary file line by line and gives each line its
 * line number as id up to the first empty line. It then appends [UNK] and [MASK] after those
 * pieces. Text is split into words and punctuation, and each word is matched greedily against
 * whole pieces and "##" continuation pieces; an unmatched word becomes [UNK]. The fixture writes
 * each vocabulary to a fresh file in a temporary directory. Later tests cover UTF-8 handling,
 * decoding, the saved form and its rejection of broken archives, and use inside a TextBlock.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/blocks/BlockGroup.h"
#include "lumora/dataset/blocks/TextBlock.h"
#include "lumora/dataset/text/NGramEncoder.h"
#include "lumora/dataset/text/WordpieceTokenizer.h"
#include "lumora/dataset/views/CsvSampleRef.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {
namespace {

using test::expectThrowsMessage;
using Ids = std::vector<uint32_t>;

class WordpieceTokenizerTest : public ::testing::Test {
 protected:
  std::string vocabFile(const std::string& contents) {
    // The counter gives every call its own file name, so one test can write several vocabularies
    // without overwriting any.
    std::string path = dir_.file("vocab" + std::to_string(count_++) + ".txt");
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  std::shared_ptr<WordpieceTokenizer> standard(bool lower_case = true) {
    return WordpieceTokenizer::make(vocabFile("[PAD]\nun\n##aff\n##able\nthe\n\nignored\n"),
                                    lower_case);
  }

  // Names a file in the temporary directory that is never written, for the missing-file check.
  std::string missingFile() const { return dir_.file("missing.txt"); }

 private:
  test::TempDir dir_;
  int count_ = 0;
};

TEST_F(WordpieceTokenizerTest, EmptyFileHoldsOnlyTheSpecialPieces) {
  WordpieceTokenizer tokenizer(vocabFile(""));
  // With no pieces, the two special pieces take ids 0 and 1, and every word maps to [UNK].
  EXPECT_EQ(tokenizer.size(), 2U);
  EXPECT_EQ(tokenizer.unkId(), 0U);
  EXPECT_EQ(tokenizer.maskId(), 1U);
  EXPECT_EQ(tokenizer.decode({0, 1}), "[UNK] [MASK]");
  EXPECT_EQ(tokenizer.tokenize("anything at all"), (Ids{0, 0, 0}));
}

TEST_F(WordpieceTokenizerTest, IdsAreLineNumbersUpToTheFirstEmptyLine) {
  auto tokenizer = standard();
  EXPECT_EQ(tokenizer->size(), 7U);
  EXPECT_EQ(tokenizer->unkId(), 5U);
  EXPECT_EQ(tokenizer->maskId(), 6U);
  EXPECT_EQ(tokenizer->id("##aff"), 2U);
  EXPECT_EQ(tokenizer->id("nope"), 5U);
  // A word past the empty line is unknown, just like one that was never listed.
  EXPECT_EQ(tokenizer->id("ignored"), 5U);
  // Surrounding whitespace of a line is stripped.
  EXPECT_EQ(WordpieceTokenizer(vocabFile(" a \r\n")).id("a"), 0U);
}

TEST_F(WordpieceTokenizerTest, SplitsGreedilyIntoPieces) {
  auto tokenizer = standard();
  // "The" lower-cases to the piece "the", and "unaffable" splits greedily into "un", "##aff" and
  // "##able".
  EXPECT_EQ(tokenizer->tokenize("The Unaffable"), (Ids{4, 1, 2, 3}));
  // Decoding joins each continuation piece to the one before it, with no space and without the
  // "##".
  EXPECT_EQ(tokenizer->decode({4, 1, 2, 3}), "the unaffable");
  EXPECT_EQ(tokenizer->tokenize("the xyz"), (Ids{4, 5}));
  // A remainder no continuation piece matches makes the whole word unknown.
  EXPECT_EQ(tokenizer->tokenize("unaffx"), (Ids{5}));
  // Without lower-casing "The" is not in the vocabulary.
  EXPECT_EQ(standard(false)->tokenize("The the"), (Ids{5, 4}));
  // Longer than 200 code points: unknown without a search.
  EXPECT_EQ(tokenizer->tokenize(std::string(201, 'a')), (Ids{5}));
  // The result does not come from the text, which holds no "aff": id 2 is decoded on its own,
  // without its "##".
  EXPECT_EQ(tokenizer->explainFeature("ignored text", 2), "aff");
}

TEST_F(WordpieceTokenizerTest, DecodesContinuationsAndRejectsUnknownIds) {
  auto tokenizer = standard();
  EXPECT_EQ(tokenizer->decode({2}), "aff");
  EXPECT_EQ(tokenizer->decode({}), "");
  // Id 7 equals the vocabulary size, the first id beyond the list.
  expectThrowsMessage<std::invalid_argument>([&] { tokenizer->decode({7}); },
                                             "Attempting to decode invalid token: 7.");
}

TEST_F(WordpieceTokenizerTest, HandlesAccentsIdeographsAndPunctuation) {
  WordpieceTokenizer tokenizer(vocabFile("cafe\n\xE4\xB8\xAD\n\xE6\x96\x87\ndon\n'\nt\n"), false);
  // Even without lower-casing, the accented word still matches "cafe". Each of the two ideographs
  // becomes its own piece, and "don't" splits at the apostrophe into three pieces.
  EXPECT_EQ(tokenizer.tokenize("caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 don't"),
            (Ids{0, 1, 2, 3, 4, 5}));
  // Input that is not UTF-8 is refused, not tokenized as nothing.
  expectThrowsMessage<std::invalid_argument>([&] { tokenizer.tokenize("b \xff\xfe"); },
                                             "Unsupported platform for tokenization.");
  expectThrowsMessage<std::invalid_argument>([&] { tokenizer.id("\xff"); },
                                             "Unsupported platform for tokenization.");
}

TEST_F(WordpieceTokenizerTest, InvalidUtf8VocabularyIsRejected) {
  expectThrowsMessage<std::invalid_argument>(
      [&] { WordpieceTokenizer bad(vocabFile("ok\n\xff\xfe\n")); },
      "Unsupported platform for tokenization.");
  // A missing vocabulary file throws runtime_error, while bad content throws invalid_argument.
  EXPECT_THROW(WordpieceTokenizer{missingFile()}, std::runtime_error);
}

// Writes the whole tokenizer with archive::saveBinary and returns the bytes.
std::string save(const WordpieceTokenizer& tokenizer) {
  std::ostringstream out;
  archive::saveBinary(tokenizer, out);
  return out.str();
}

// Builds a byte string from explicit byte values, for searching saved archives.
std::string unitsOf(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(WordpieceTokenizerTest, SavesPiecesAsUtf16Units) {
  WordpieceTokenizer un(vocabFile("un\n"));
  const std::string un_piece = unitsOf({2, 0, 0, 0, 0, 0, 0, 0, 0x75, 0, 0x6E, 0});
  const std::string bytes = save(un);
  // The expected bytes are searched for anywhere in the archive, because the order of pieces in it
  // is not fixed.
  EXPECT_NE(bytes.find(un_piece), std::string::npos);

  WordpieceTokenizer emoji(vocabFile("\xF0\x9F\x98\x80\n"));
  const std::string emoji_piece = unitsOf({2, 0, 0, 0, 0, 0, 0, 0, 0x3D, 0xD8, 0x00, 0xDE});
  EXPECT_NE(save(emoji).find(emoji_piece), std::string::npos);

  for (const WordpieceTokenizer* saved : {&un, &emoji}) {
    std::istringstream in(save(*saved));
    // The copy starts from an empty vocabulary, so everything it answers after loading comes from
    // the archive.
    WordpieceTokenizer copy(vocabFile(""));
    archive::loadBinary(copy, in);
    // The map's iteration order may differ between the two, so compare what they answer.
    EXPECT_EQ(copy.size(), saved->size());
    const std::string pieces = saved->decode({0, 1, 2});
    EXPECT_EQ(copy.decode({0, 1, 2}), pieces);
    // Decoding id 0 and looking that text up on the copy must give 0, which checks the piece-to-id
    // direction as well.
    EXPECT_EQ(copy.id(saved->decode({0})), 0U);
    EXPECT_EQ(copy.unkId(), saved->unkId());
    EXPECT_EQ(copy.maskId(), saved->maskId());
  }
}

TEST_F(WordpieceTokenizerTest, LoadRejectsBadArchives) {
  auto tokenizer = standard();
  const std::string bytes = save(*tokenizer);
  // Every proper prefix of the archive, from empty up to one byte short, must fail to load.
  for (size_t size = 0; size < bytes.size(); ++size) {
    std::istringstream in(bytes.substr(0, size));
    WordpieceTokenizer copy(vocabFile(""));
    EXPECT_ANY_THROW(archive::loadBinary(copy, in)) << "truncated at " << size;
    // The copy still has only its two special pieces, so a failed load leaves its earlier contents
    // untouched.
    EXPECT_EQ(copy.size(), 2U);  // unchanged by a failed load
  }

  // A lone high surrogate as the only unit of a piece.
  WordpieceTokenizer un(vocabFile("u\n"));
  std::string lone = save(un);
  // Finds the saved piece for "u" so that its unit can be overwritten in place.
  size_t at = lone.find(unitsOf({1, 0, 0, 0, 0, 0, 0, 0, 0x75, 0}));
  ASSERT_NE(at, std::string::npos);
  lone[at + 8] = 0x00;
  lone[at + 9] = static_cast<char>(0xD8);
  std::istringstream lone_in(lone);
  WordpieceTokenizer copy(vocabFile(""));
  // Piece text that is not valid UTF-16 fails the load with runtime_error, the same type as the
  // out-of-range id below.
  EXPECT_THROW(archive::loadBinary(copy, lone_in), std::runtime_error);

  // An id beyond the id list: the id of "u" is the first u64 after its piece.
  std::string big_id = save(un);
  at = big_id.find(unitsOf({1, 0, 0, 0, 0, 0, 0, 0, 0x75, 0}));
  big_id[at + 10] = 9;
  std::istringstream big_in(big_id);
  // An id past the list is refused rather than stored.
  EXPECT_THROW(archive::loadBinary(copy, big_in), std::runtime_error);
}

TEST_F(WordpieceTokenizerTest, ServesATextBlockAndRoundTripsWithIt) {
  // The block tokenizes with the standard vocabulary and encodes unigrams only, so each token id
  // becomes one feature.
  auto block = TextBlock::make(0U, standard(), NGramEncoder::make(1), false, 4);
  BlockGroup group({block});
  CsvSampleRef row({"the unaffable"});
  TarnVector vector = group.buildVector(row, false)->toTarnVector();
  // ids 4, 1, 2, 3 fold to 0, 1, 2, 3
  ASSERT_EQ(vector.len, 4U);
  // Index 2 is explained by decoding the token that landed there, "##aff", shown without its "##".
  EXPECT_EQ(block->explainIndex(2, row).keyword, "aff");

  std::stringstream stream;
  archive::saveBinary(group, stream);
  BlockGroup copy;
  // The group is saved and loaded as a whole, tokenizer included, and must build the same active
  // ids from the same row.
  archive::loadBinary(copy, stream);
  TarnVector loaded = copy.buildVector(row, false)->toTarnVector();
  ASSERT_EQ(loaded.len, vector.len);
  for (uint32_t i = 0; i < vector.len; ++i) {
    EXPECT_EQ(loaded.active_neurons[i], vector.active_neurons[i]);
  }
}

}  // namespace
}  // namespace lumora::dataset

/*
 * Tests a text block that tokenizes one CSV cell, encodes the tokens and hashes them into a fixed
 * feature range. Small helpers build a one-block group and read back the sparse (index, value)
 * pairs for one cell. The tests cover counting and folding, ASCII-only lowercasing, explaining an
 * index, constructor checks, a parallel run on huge words, and binary save and load through a
 * block group, including truncated and tampered archives.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/blocks/BlockGroup.h"
#include "lumora/dataset/blocks/TextBlock.h"
#include "lumora/dataset/featurizers/TabularFeaturizer.h"
#include "lumora/dataset/text/CharKGramTokenizer.h"
#include "lumora/dataset/text/NGramEncoder.h"
#include "lumora/dataset/text/NaiveSplitTokenizer.h"
#include "lumora/dataset/text/PairGramEncoder.h"
#include "lumora/dataset/text/WordPunctTokenizer.h"
#include "lumora/dataset/views/CsvSampleRef.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {
namespace {

using test::expectThrowsMessage;
using Features = std::vector<std::pair<uint32_t, float>>;

// Builds the group's vector for a one-cell row and flattens it into (index, value) pairs in the
// vector's own order, so a test can compare whole feature lists with one equality.
Features featuresOf(const BlockGroup& group, const std::string& cell) {
  CsvSampleRef row({cell});
  TarnVector vector = group.buildVector(row, false)->toTarnVector();
  Features features;
  for (uint32_t i = 0; i < vector.len; ++i) {
    features.emplace_back(vector.active_neurons[i], vector.activations[i]);
  }
  return features;
}

// Reads column 0, splits words on single spaces and uses unigrams only; dim is the range the token
// hashes fold into.
std::shared_ptr<TextBlock> unigramBlock(bool lowercase = false, uint32_t dim = 100000) {
  return TextBlock::make(0U, NaiveSplitTokenizer::make(' '), NGramEncoder::make(1), lowercase, dim);
}

TEST(TextBlock, AddsEachFoldedTokenOnceWithItsCount) {
  BlockGroup group({unigramBlock()});
  // "a" occurs twice, so its index carries 2 while "b" carries 1: a repeated token is merged into
  // one entry. An empty cell yields no features at all.
  EXPECT_EQ(featuresOf(group, "a b a"), (Features{{37999, 1}, {94097, 2}}));
  EXPECT_TRUE(featuresOf(group, "").empty());

  // With dim 1 every token folds to index 0, so the three tokens of "a b a" sum to a single value
  // of 3.
  BlockGroup folded({unigramBlock(false, 1)});
  EXPECT_EQ(featuresOf(folded, "a b a"), (Features{{0, 3}}));
}

TEST(TextBlock, LowercaseChangesOnlyAsciiCapitals) {
  BlockGroup group({unigramBlock(true)});
  EXPECT_EQ(featuresOf(group, "Apple"), featuresOf(group, "apple"));
  // Cells that differ only in non-ASCII bytes stay distinct even with lowercasing on.
  EXPECT_NE(featuresOf(group, "\xC3\x89t\xC3\xA9"), featuresOf(group, "\xC3\xA9t\xC3\xA9"));
  BlockGroup cased({unigramBlock(false)});
  EXPECT_NE(featuresOf(cased, "Apple"), featuresOf(cased, "apple"));
}

TEST(TextBlock, ExplainsThroughEncoderAndTokenizer) {
  auto block = unigramBlock(false, 100000);
  CsvSampleRef row({"a b a"});
  // The index is matched back to the row's own tokens, so each hashed index names the word that
  // produced it; an index that no token of the row reaches throws.
  EXPECT_EQ(block->explainIndex(94097, row).keyword, "a");
  EXPECT_EQ(block->explainIndex(37999, row).keyword, "b");
  EXPECT_EQ(block->explainIndex(37999, row).column_number, 0U);
  expectThrowsMessage<std::invalid_argument>([&] { block->explainIndex(5, row); }, "Error in RCA");

  const std::string not_supported = "Explanations are not supported for this type of encoding.";
  // Only unigram encoding can be explained: the bigram and pair-gram encoders both refuse, and the
  // pair-gram message is matched with a trailing space.
  TextBlock bigrams(0U, NaiveSplitTokenizer::make(' '), NGramEncoder::make(2), false, 10);
  expectThrowsMessage<std::invalid_argument>([&] { bigrams.explainIndex(1, row); }, not_supported);
  TextBlock pairs(0U, NaiveSplitTokenizer::make(' '), PairGramEncoder::make(), false, 10);
  expectThrowsMessage<std::invalid_argument>([&] { pairs.explainIndex(1, row); },
                                             not_supported + " ");
}

TEST(TextBlock, RefusesDimZeroAndNullParts) {
  expectThrowsMessage<std::invalid_argument>([] { unigramBlock(false, 0); },
                                             "The dimension of a TextBlock must be at least 1.");
  // A null tokenizer or a null encoder is rejected at construction, not on first use.
  EXPECT_THROW(TextBlock(0U, nullptr, NGramEncoder::make(1), false, 5), std::invalid_argument);
  EXPECT_THROW(TextBlock(0U, WordPunctTokenizer::make(), nullptr, false, 5), std::invalid_argument);
}

// A megabyte-long word once overflowed the stack of a regex tokenizer.
TEST(TextBlock, HugeWordFeaturizedInParallelIsOneToken) {
  // Eight one-million-character words go through a parallel featurizer next to one short line;
  // each huge word must still give exactly one token of value 1, and the short line its three
  // words.
  const std::string word(1000000, 'x');
  auto block = TextBlock::make(0U, WordPunctTokenizer::make(), NGramEncoder::make(1), false, 1000);
  auto featurizer = TabularFeaturizer::make({BlockGroup({block})}, false, ',', true);
  std::vector<std::string> lines(8, word);
  lines.push_back("short words here");
  auto batches = featurizer->featurize(lines);
  ASSERT_EQ(batches.size(), 1U);
  for (size_t i = 0; i < 8; ++i) {
    ASSERT_EQ(batches[0][i].len, 1U);
    EXPECT_EQ(batches[0][i].activations[0], 1.0F);
  }
  EXPECT_EQ(batches[0][8].len, 3U);
}

std::string saveGroup(const BlockGroup& group) {
  std::ostringstream out;
  archive::saveBinary(group, out);
  return out.str();
}

TEST(TextBlock, RoundTripsThroughABlockGroup) {
  auto tokenizer = CharKGramTokenizer::make(2);
  // Both blocks hold the same tokenizer object; the copy must give the same features for every
  // cell, including an empty cell and one shorter than k.
  BlockGroup numbered({TextBlock::make(0U, tokenizer, NGramEncoder::make(2), true, 977),
                       TextBlock::make(0U, tokenizer, PairGramEncoder::make(), false, 50)});
  std::stringstream stream(saveGroup(numbered));
  BlockGroup copy;
  archive::loadBinary(copy, stream);
  ASSERT_EQ(copy.blocks().size(), 2U);
  for (const std::string cell : {"Hello, World", "", "a", "zzzz zz"}) {
    EXPECT_EQ(featuresOf(copy, cell), featuresOf(numbered, cell)) << cell;
  }
  auto* first = dynamic_cast<TextBlock*>(copy.blocks()[0].get());
  auto* second = dynamic_cast<TextBlock*>(copy.blocks()[1].get());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(first->lowercase());
  EXPECT_EQ(first->featureDim(), 977U);
  EXPECT_EQ(first->tokenizer(), second->tokenizer());  // shared tokenizers stay shared
  EXPECT_EQ(dynamic_cast<NGramEncoder*>(first->encoder().get())->n(), 2U);
}

TEST(TextBlock, TruncatedArchivesRaise) {
  const std::string bytes = saveGroup(
      BlockGroup({unigramBlock(true, 10), TextBlock::make(1U, CharKGramTokenizer::make(3),
                                                          PairGramEncoder::make(), false, 7)}));
  // Every proper prefix of the archive, from zero bytes up to one byte short, must fail to load
  // rather than yield a partial group.
  for (size_t size = 0; size < bytes.size(); ++size) {
    std::istringstream in(bytes.substr(0, size));
    BlockGroup group;
    EXPECT_ANY_THROW(archive::loadBinary(group, in)) << "truncated at " << size;
  }
}

TEST(TextBlock, LoadRejectsDimZeroAndForeignMembers) {
  std::string bytes = saveGroup(BlockGroup({unigramBlock(false, 5)}));
  // The group's trailer is all_dense, expected_num_columns, expected_dim and the hash range
  // flag; the block's dim sits right before them.
  std::string zero_dim = bytes;
  // The block's dim is a 4-byte field just before the 10-byte group trailer, and its first byte is
  // 5 for dim 5; zeroing it must be refused on load, as it is at construction.
  const size_t dim_at = bytes.size() - 10 - 4;
  ASSERT_EQ(zero_dim[dim_at], 5);
  zero_dim[dim_at] = 0;
  std::istringstream in(zero_dim);
  BlockGroup group;
  EXPECT_THROW(archive::loadBinary(group, in), std::runtime_error);

  // An encoder where the tokenizer belongs.
  std::string foreign = bytes;
  const std::string tokenizer_name = "lumora::dataset::NaiveSplitTokenizer";
  const std::string encoder_name = "lumora::dataset::NGramEncoder";
  size_t at = foreign.find(tokenizer_name);
  ASSERT_NE(at, std::string::npos);
  // The 8 bytes before the class name are replaced along with it, and 0x1d is 29, the length of
  // encoder_name, so the archive stays well formed but names an encoder where the tokenizer
  // belongs.
  foreign.replace(at - 8, 8 + tokenizer_name.size(),
                  std::string("\x1d\0\0\0\0\0\0\0", 8) + encoder_name);
  std::istringstream foreign_in(foreign);
  EXPECT_ANY_THROW(archive::loadBinary(group, foreign_in));
}

}  // namespace
}  // namespace lumora::dataset

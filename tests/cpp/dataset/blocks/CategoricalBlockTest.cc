/*
 * Tests the categorical label blocks. Numeric ids, strings numbered by a shared vocabulary, stored
 * vectors looked up by key, and regression targets spread over a window of bins each become sparse
 * features. It also tests RegressionBinning's argument checks and the blocks' archive form. Each
 * test featurizes single cells through test_helpers::featurize and compares (index, value) pairs.
 * The round-trip test checks that blocks which shared a vocabulary or vector table still share it
 * after loading.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "TestUtils.h"
#include "dataset/BlockArchiveHelpers.h"
#include "lumora/dataset/blocks/CategoricalBlock.h"
#include "lumora/dataset/blocks/MetadataCategoricalBlock.h"
#include "lumora/dataset/blocks/NumericalCategoricalBlock.h"
#include "lumora/dataset/blocks/RegressionBinning.h"
#include "lumora/dataset/blocks/RegressionCategoricalBlock.h"
#include "lumora/dataset/blocks/StringLookupCategoricalBlock.h"
#include "lumora/dataset/blocks/ThreadSafeVocabulary.h"
#include "lumora/dataset/vectors/PreprocessedVectors.h"
#include "lumora/dataset/views/CsvBatchRef.h"
#include "lumora/dataset/views/CsvSampleRef.h"

namespace lumora::dataset {
namespace {

using test_helpers::Features;
using test_helpers::featurize;

TEST(NumericalCategoricalBlock, EncodesIdsWithOptionalNormalisation) {
  // Normalisation splits a weight of 1 over the ids in the cell: "3 5" has two ids, so each gets
  // 0.5.
  auto normalized = NumericalCategoricalBlock::make(0U, 10, ' ', true);
  EXPECT_EQ(featurize(normalized, {"3 5"}), (Features{{3, 0.5F}, {5, 0.5F}}));
  auto plain = NumericalCategoricalBlock::make(0U, 10, ' ', false);
  EXPECT_EQ(featurize(plain, {"3 5"}), (Features{{3, 1}, {5, 1}}));
  EXPECT_EQ(normalized->featureDim(), 10U);
  EXPECT_FALSE(normalized->isDense());
}

// Text that is no whole number used to read as id 0 (an integer target "abc" trained as class
// 0) and a negative id wrapped; both are refused now.
TEST(NumericalCategoricalBlock, ReadsWholeIdsAndRefusesOtherText) {
  auto block = NumericalCategoricalBlock::make(0U, 10);
  struct Case {
    std::string cell;
    Features expected;
  };
  // Accepted forms include surrounding spaces, a plus sign, negative zero, and a whole number
  // written with a zero fraction or a bare trailing point.
  for (const Case& c :
       std::vector<Case>{{"7", {{7, 1}}}, {"  4 ", {{4, 1}}}, {"+9", {{9, 1}}}, {"-0", {{0, 1}}},
                         {"3.0", {{3, 1}}}, {"5.", {{5, 1}}}}) {
    EXPECT_EQ(featurize(block, {c.cell}), c.expected) << c.cell;
  }
  struct Failure {
    std::string cell;
    std::string message;
  };
  // Ids must fit in uint32_t, so 4294967296 (2^32) is refused. An id that fits but is at least
  // n_classes, such as 12 with 10 classes, gets its own message.
  const std::string range = "' is not an integer from 0 to 4294967295.";
  for (const Failure& f : std::vector<Failure>{
           {"12", "Received label 12 larger than or equal to n_classes"},
           {"letters", "The label 'letters" + range},
           {"", "The label '" + range},
           {"7x", "The label '7x" + range},
           {"1.5", "The label '1.5" + range},
           {"1.01", "The label '1.01" + range},
           {".0", "The label '.0" + range},
           {"-1", "The label '-1" + range},
           {"99999999999999999999999", "The label '99999999999999999999999" + range},
           {"4294967296", "The label '4294967296" + range}}) {
    test::expectThrowsMessage<std::invalid_argument>([&] { featurize(block, {f.cell}); },
                                                     f.message);
  }
}

TEST(NumericalCategoricalBlock, DelimitedCellWithAnEmptyPartIsRefused) {
  auto block = NumericalCategoricalBlock::make(0U, 10, ',', true);
  // The empty part between the two commas is checked like any other cell, so the message quotes an
  // empty label.
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { featurize(block, {"1,,2"}); },
      "The label '' is not an integer from 0 to 4294967295.");
  // Quotes are honoured by the splitter.
  EXPECT_EQ(featurize(block, {"\"3\",5"}).size(), 2U);
}

TEST(NumericalCategoricalBlock, ExplainsAndRejectsZeroClasses) {
  auto block = NumericalCategoricalBlock::make(ColumnIdentifier(1U), 10);
  CsvSampleRef row({"x", "3"});
  // Explaining index 7 gives "7" as the keyword and the block's column, even though the row's cell
  // holds 3.
  Explanation explanation = block->explainIndex(7, row);
  EXPECT_EQ(explanation.keyword, "7");
  EXPECT_EQ(explanation.column_number, 1U);
  test::expectThrowsMessage<std::invalid_argument>(
      [] { NumericalCategoricalBlock(0U, 0); },
      "The dimension of a categorical block must be at least 1.");
}

TEST(StringLookupCategoricalBlock, NumbersStringsThroughTheVocabulary) {
  auto block = StringLookupCategoricalBlock::make(0U, ThreadSafeVocabulary::make(3));
  EXPECT_EQ(block->featureDim(), 3U);
  // Strings are numbered in order of first sight: b gets 0, a gets 1, and b seen again keeps 0.
  EXPECT_EQ(featurize(block, {"b"}), (Features{{0, 1}}));
  EXPECT_EQ(featurize(block, {"a"}), (Features{{1, 1}}));
  EXPECT_EQ(featurize(block, {"b"}), (Features{{0, 1}}));
  CsvSampleRef row({"b"});
  EXPECT_EQ(block->explainIndex(1, row).keyword, "a");
  // Index 2 has no string yet, so the explanation falls back to a fixed keyword.
  EXPECT_EQ(block->explainIndex(2, row).keyword, "[UNSEEN CLASS]");

  auto unbounded = StringLookupCategoricalBlock::make(0U, ThreadSafeVocabulary::make(), '|', true);
  // A vocabulary without a limit gives the largest uint32_t as the dimension.
  EXPECT_EQ(unbounded->featureDim(), 4294967295U);
  // The '|' delimiter splits x|y into two new ids, and normalisation gives each 0.5.
  EXPECT_EQ(featurize(unbounded, {"x|y"}), (Features{{0, 0.5F}, {1, 0.5F}}));

  auto full = StringLookupCategoricalBlock::make(0U, ThreadSafeVocabulary::make(1));
  featurize(full, {"only"});
  // With room for one string, "only" fills the vocabulary and the next new string throws.
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { featurize(full, {"other"}); },
      "[ThreadSafeVocabulary] Seeing a new string 'other' after seeing max_vocab_size strings.");
}

// Rows are featurized in parallel; the batch's new strings are numbered first, in row order, so
// that uids do not depend on which thread reaches a row first. The pass stops at a row it cannot
// read and once the vocabulary is full: featurizing those rows reports them.
TEST(StringLookupCategoricalBlock, PrepareForBatchNumbersNewStringsInRowOrder) {
  auto vocabulary = ThreadSafeVocabulary::make(3);
  auto block = StringLookupCategoricalBlock::make(1U, vocabulary);
  // In column 1 the first batch yields b and a. Row "short" has no column 1, so the pass stops
  // there and c is not added, leaving size 2.
  const std::vector<std::string> first_lines = {"x,b", "y,a", "short", "z,c"};
  CsvBatchRef first(first_lines, ',', 2);
  block->prepareForBatch(first);
  EXPECT_EQ(vocabulary->size(), 2U);
  const std::vector<std::string> second_lines = {"z,c", "w,a", "v,d"};
  CsvBatchRef second(second_lines, ',', 2);
  // The second batch adds c, which fills the vocabulary at 3. The already-known a changes nothing,
  // and d cannot be added.
  block->prepareForBatch(second);
  EXPECT_EQ(vocabulary->size(), 3U);
  EXPECT_EQ(vocabulary->getString(0, ""), "b");
  EXPECT_EQ(vocabulary->getString(1, ""), "a");
  EXPECT_EQ(vocabulary->getString(2, ""), "c");
  // Featurizing the row that held d then reports the full vocabulary.
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { featurize(block, {"v", "d"}); },
      "[ThreadSafeVocabulary] Seeing a new string 'd' after seeing max_vocab_size strings.");
}

TEST(MetadataCategoricalBlock, AddsStoredVectorsAndExplainsTheCell) {
  std::unordered_map<std::string, TarnVector> vectors;
  vectors.emplace("red", TarnVector::makeSparseVector({4, 1}, {0.5F, 2}));
  vectors.emplace("blue", TarnVector::makeSparseVector({0}, {3}));
  auto table = PreprocessedVectors::make(std::move(vectors), 5);
  auto block = MetadataCategoricalBlock::make(0U, table, ';');
  EXPECT_EQ(block->featureDim(), 5U);
  // A stored sparse vector is copied in its own order of indices, 4 before 1.
  EXPECT_EQ(featurize(block, {"red"}), (Features{{4, 0.5F}, {1, 2}}));
  // Keys are looked up in cell order and their vectors appended one after another; the unknown
  // green adds nothing.
  EXPECT_EQ(featurize(block, {"blue;green;red"}), (Features{{0, 3}, {4, 0.5F}, {1, 2}}));
  EXPECT_TRUE(featurize(block, {"green"}).empty());
  CsvSampleRef row({"red"});
  // Index 3 is not among red's indices, yet the explanation still names the class found in the
  // cell.
  EXPECT_EQ(block->explainIndex(3, row).keyword, "Metadata for the class 'red'");
}

TEST(PreprocessedVectors, DenseVectorsFillADenseSegment) {
  std::unordered_map<std::string, TarnVector> vectors;
  vectors.emplace("k", TarnVector::makeDenseVector({1, 2, 3}));
  auto block = MetadataCategoricalBlock::make(0U, PreprocessedVectors::make(std::move(vectors), 3));
  // The block itself is sparse, so the dense values land at positions 0, 1, 2.
  EXPECT_EQ(featurize(block, {"k"}), (Features{{0, 1}, {1, 2}, {2, 3}}));
}

TEST(RegressionCategoricalBlock, AddsAWindowOfBins) {
  RegressionBinning binning(0, 10, 1, 10);
  auto block = RegressionCategoricalBlock::make(0U, binning, 1, false);
  struct Case {
    std::string cell;
    std::vector<uint32_t> bins;
  };
  // With bins of width 1 from 0, 3.7 falls in bin 3 and radius 1 adds bins 2 and 4. Values at or
  // past the ends, including 10 and both infinities, clamp to bin 9 or bin 0, where the window
  // loses one side. "4.2abc" reads as 4.2.
  for (const Case& c : std::vector<Case>{{"3.7", {2, 3, 4}},
                                         {"100", {8, 9}},
                                         {"-5", {0, 1}},
                                         {"inf", {8, 9}},
                                         {"-inf", {0, 1}},
                                         {"10", {8, 9}},
                                         {"4.2abc", {3, 4, 5}}}) {
    Features expected;
    for (uint32_t bin : c.bins) {
      expected.emplace_back(bin, 1);
    }
    EXPECT_EQ(featurize(block, {c.cell}), expected) << c.cell;
  }
  // Text with no number, an empty cell and NaN of either sign all count as a missing target.
  for (std::string cell : {"letters", "", "nan", "-nan"}) {
    test::expectThrowsMessage<std::invalid_argument>(
        [&] { featurize(block, {cell}); }, "Missing float data in regression target column.");
  }
  CsvSampleRef row({"1"});
  // Bin 3 is explained by its midpoint 3.5, printed with six decimals.
  EXPECT_EQ(block->explainIndex(3, row).keyword, "3.500000");

  auto normalized = RegressionCategoricalBlock::make(0U, binning, 1, true);
  float third = static_cast<float>(1.0 / 3.0);
  // 5 falls in bin 5, and the window of bins 4 to 6 shares the weight, 1/3 each.
  EXPECT_EQ(featurize(normalized, {"5"}), (Features{{4, third}, {5, third}, {6, third}}));

  // A radius wider than the range is cut at both ends without wrapping.
  auto wide = RegressionCategoricalBlock::make(0U, binning, 4294967295U, false);
  // The window is cut to bins 0 through 9, all ten of them.
  EXPECT_EQ(featurize(wide, {"5"}).size(), 10U);
}

TEST(RegressionBinning, RejectsEmptyOrDegenerateBinnings) {
  struct Case {
    float min, max, bin_size;
    uint32_t num_bins;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {0, 10, 1, 0, "A regression binning needs at least one bin."},
           {0, 10, 0, 10, "The bin size of a regression binning must be positive and finite."},
           {0, 10, -1, 10, "The bin size of a regression binning must be positive and finite."},
           {0, 10, NAN, 10, "The bin size of a regression binning must be positive and finite."},
           {0, 10, INFINITY, 10,
            "The bin size of a regression binning must be positive and finite."},
           {5, 1, 1, 10, "The range of a regression binning must be finite with min <= max."}}) {
    test::expectThrowsMessage<std::invalid_argument>(
        [&] { RegressionBinning(c.min, c.max, c.bin_size, c.num_bins); }, c.message);
  }
  // A tiny bin size over a wide range must not overflow the bin number.
  RegressionBinning fine(-1e30F, 1e30F, 1e-30F, 7);
  // 1e30 over a bin size of 1e-30 would be bin 1e60, far beyond any integer; it must clamp to the
  // last bin, 6.
  EXPECT_EQ(fine.bin(1e30F), 6U);
  EXPECT_EQ(fine.bin(-1e30F), 0U);
}

TEST(CategoricalBlock, EveryBlockRoundTripsThroughABlockGroup) {
  auto vocabulary = ThreadSafeVocabulary::make(4);
  std::unordered_map<std::string, TarnVector> vectors;
  vectors.emplace("red", TarnVector::makeSparseVector({2}, {0.25F}));
  auto table = PreprocessedVectors::make(std::move(vectors), 3);
  auto lookup = StringLookupCategoricalBlock::make(1U, vocabulary, ' ', true);
  // expectRoundTrip returns the loaded group, whose blocks are checked field by field below.
  BlockGroup copy = test_helpers::expectRoundTrip(
      {NumericalCategoricalBlock::make(0U, 10, ' ', true), lookup,
       StringLookupCategoricalBlock::make(1U, vocabulary),
       MetadataCategoricalBlock::make(2U, table, ';'), MetadataCategoricalBlock::make(2U, table),
       RegressionCategoricalBlock::make(3U, RegressionBinning(0, 10, 1, 10), 2, true)},
      {{"3 5", "x", "red", "3.7"}, {"1", "x y", "blue;red", "100"}});

  // Shared vocabularies and tables are written once and shared again.
  auto* first = dynamic_cast<StringLookupCategoricalBlock*>(copy.blocks()[1].get());
  auto* second = dynamic_cast<StringLookupCategoricalBlock*>(copy.blocks()[2].get());
  ASSERT_TRUE(first != nullptr && second != nullptr);
  EXPECT_EQ(first->vocabulary(), second->vocabulary());
  // The lookup block's normalisation flag and ' ' delimiter survive loading.
  EXPECT_TRUE(first->normalizeWeights());
  EXPECT_EQ(first->delimiter(), std::optional<char>(' '));
  auto* meta1 = dynamic_cast<MetadataCategoricalBlock*>(copy.blocks()[3].get());
  auto* meta2 = dynamic_cast<MetadataCategoricalBlock*>(copy.blocks()[4].get());
  ASSERT_TRUE(meta1 != nullptr && meta2 != nullptr);
  EXPECT_EQ(meta1->vectors(), meta2->vectors());
  auto* regression = dynamic_cast<RegressionCategoricalBlock*>(copy.blocks()[5].get());
  ASSERT_NE(regression, nullptr);
  EXPECT_EQ(regression->labelRadius(), 2U);
  // No weight is given to make. Radius 2 makes a window of 5 bins, and normalisation gives 1/5 =
  // 0.2.
  EXPECT_FLOAT_EQ(regression->labelWeight(), 0.2F);
}

TEST(CategoricalBlock, NumericalSavedForm) {
  BlockGroup group({NumericalCategoricalBlock::make(2U, 258, ',', true)});
  std::string bytes = test_helpers::saveGroup(group);
  const std::string name = "lumora::dataset::NumericalCategoricalBlock";
  // The archive writes the registered type name just before the block's own fields, so finding the
  // name locates the body.
  size_t at = bytes.find(name);
  ASSERT_NE(at, std::string::npos);
  // After the name: the pointer id, then dim, column 2 without a name, delimiter ',', flag.
  const std::vector<uint8_t> body = {0x01, 0, 0, 0x80, 2, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, ',', 1};
  EXPECT_EQ(bytes.substr(at + name.size(), body.size()), std::string(body.begin(), body.end()));
}

}  // namespace
}  // namespace lumora::dataset

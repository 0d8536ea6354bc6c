/*
 * Checks TabularFeaturizer, which splits each row by its delimiter, runs every block group over
 * the row and returns one batch per group, all of the same length. Rows must hold exactly the
 * column count taken from the blocks or from a header's distinct names, and a header also resolves
 * named columns. An optional augmentation may turn one row into several samples per group, and
 * these stay together in row order. Work runs on OpenMP threads unless a block needs ordered rows;
 * an error is raised only after the other rows of its chunk were tried and carries the first bad
 * row's position. A saved featurizer loads back to give the same batches, and corrupt bytes are
 * refused. A saveable block and a repeating augmentation are defined first and registered with
 * cereal.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "dataset/FakeBlock.h"
#include "lumora/dataset/blocks/Block.h"
#include "lumora/dataset/blocks/BlockGroup.h"
#include "lumora/dataset/blocks/MockBlock.h"
#include "lumora/dataset/blocks/NumericalCategoricalBlock.h"
#include "lumora/dataset/blocks/PlaceholderBlock.h"
#include "lumora/dataset/featurizers/NoOpAugmentation.h"
#include "lumora/dataset/featurizers/TabularFeaturizer.h"
#include "lumora/dataset/sources/MalformedLine.h"
#include "lumora/dataset/vectors/SegmentedFeatureVector.h"
#include "lumora/dataset/views/ColumnIdentifier.h"
#include "lumora/dataset/views/ColumnarInputSample.h"
#include "lumora/dataset/views/CsvSampleRef.h"
#include "lumora/dataset/views/MapBatchRef.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset::testing {

/**
 * A saveable block: adds the number in its column, times `scale`, as the sparse feature (0, x).
 * Counts its calls so that tests can see which rows were tried; throws 42 (not a std::exception)
 * on a cell "boom".
 */
class ScaledColumnBlock final : public Block {
 public:
  // The default constructor lets cereal build an empty block before serialize fills it.
  ScaledColumnBlock() = default;
  ScaledColumnBlock(ColumnIdentifier column, float scale)
      : column_(std::move(column)), scale_(scale) {}

  uint32_t featureDim() const final { return 1; }
  bool isDense() const final { return false; }
  Explanation explainIndex(uint32_t index_within_block, ColumnarInputSample& input) final {
    return Explanation(column_, input.column(column_));
  }
  void buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) final {
    // Counted before the cell is read, so rows that throw are counted too.
    calls_++;
    std::string cell = input.column(column_);
    if (cell == "boom") {
      throw 42;
    }
    // strtof with a null end pointer reads a leading number and gives 0 when there is none; that
    // value times the scale becomes feature 0 of the segment.
    vec.addSparseFeatureToSegment(0, std::strtof(cell.c_str(), nullptr) * scale_);
  }
  std::vector<ColumnIdentifier*> columnIdentifiers() final { return {&column_}; }

  int calls() const { return calls_; }

  template <class Archive>
  void serialize(Archive& archive) {
    // Only the column and the scale are saved, so a loaded copy starts with a call count of 0.
    archive(column_, scale_);
  }

 private:
  ColumnIdentifier column_;
  float scale_ = 1;
  // Atomic because in parallel mode several threads call buildSegment at once.
  std::atomic<int> calls_ = 0;
};

/**
 * Lets each row contribute as many samples as the number in column 0; sample k of every dataset
 * is the dense vector [100 × row value + k]. With `broken_lists`/`broken_lengths` it returns one
 * list too few / lists of unequal length.
 */
class RepeatAugmentation final : public Augmentation {
 public:
  explicit RepeatAugmentation(bool broken_lists = false, bool broken_lengths = false)
      : broken_lists_(broken_lists), broken_lengths_(broken_lengths) {}

  std::vector<std::vector<TarnVector>> augment(
      std::vector<std::shared_ptr<SegmentedFeatureVector>>& segmented_vectors,
      ColumnarInputSample& input_sample) final {
    // atoi gives 0 for a cell with no number, so such a row yields no samples; a row "3" yields
    // [300], [301], [302].
    int count = std::atoi(input_sample.column(0).c_str());
    std::vector<std::vector<TarnVector>> samples(segmented_vectors.size() -
                                                 (broken_lists_ ? 1 : 0));
    for (size_t i = 0; i < samples.size(); i++) {
      // With broken_lengths_, list 1 gets one extra vector, for example 2 vectors against 1 for a
      // row "1".
      int length = count + (broken_lengths_ && i == 1 ? 1 : 0);
      for (int k = 0; k < length; k++) {
        samples[i].push_back(TarnVector::makeDenseVector({static_cast<float>(100 * count + k)}));
      }
    }
    return samples;
  }
  // Column 0 is read by number only, so a header changes nothing here.
  void updateColumnNumbers(const HeaderColumnMap& column_number_map) final {}

 private:
  bool broken_lists_;
  bool broken_lengths_;
};

}  // namespace lumora::dataset::testing

// Registration lets cereal save and load this block through a Block pointer by its name; the
// macros sit at global scope, outside the namespaces.
CEREAL_REGISTER_TYPE(lumora::dataset::testing::ScaledColumnBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::Block,
                                     lumora::dataset::testing::ScaledColumnBlock)

namespace lumora::dataset {
namespace {

using lumora::test::expectThrowsMessage;
using testing::RepeatAugmentation;
using testing::ScaledColumnBlock;

const std::string kEmptyBatch = "Cannot featurize empty batch.";
const std::string kNoExplanations = "Explanations are not supported by this type of featurization.";

/// Every vector of every batch as text, batch by batch.
std::vector<std::vector<std::string>> asText(const std::vector<TarnBatch>& batches) {
  // One inner list per batch, in batch order, so entry i belongs to block group i.
  std::vector<std::vector<std::string>> text;
  for (const TarnBatch& batch : batches) {
    text.emplace_back();
    for (const TarnVector& vector : batch) {
      text.back().push_back(vector.toString());
    }
  }
  return text;
}

/// Input: dense MockBlocks on columns 0 and 1; label: sparse MockBlock on column 2.
std::shared_ptr<TabularFeaturizer> inputAndLabel(bool parallel = true) {
  // Each MockBlock has width 1, so the input dimension is 2 and the label dimension 1.
  BlockGroup input({MockBlock::make(0, true), MockBlock::make(1, true)});
  BlockGroup label({MockBlock::make(2, false)});
  return TabularFeaturizer::make({input, label}, /* has_header= */ false, ',', parallel);
}

std::vector<std::string> numberRows(size_t num_rows, size_t num_columns) {
  // std::to_string writes each value with six decimals, and these texts are the cells the blocks
  // parse.
  std::vector<float> values = lumora::test::randomFloats(num_rows * num_columns, 7, -10, 10);
  std::vector<std::string> rows;
  for (size_t i = 0; i < num_rows; i++) {
    std::string row;
    for (size_t j = 0; j < num_columns; j++) {
      if (j > 0) {
        row += ',';
      }
      row += std::to_string(values[i * num_columns + j]);
    }
    rows.push_back(row);
  }
  return rows;
}

TEST(TabularFeaturizer, EmptyInputFails) {
  auto featurizer = inputAndLabel();
  // Unlike SvmFeaturizer, zero rows are an error on both entry points, the line-based one and the
  // map-based one.
  expectThrowsMessage<std::invalid_argument>([&] { featurizer->featurize({}); }, kEmptyBatch);
  MapInputBatch no_rows;
  MapBatchRef batch(no_rows);
  expectThrowsMessage<std::invalid_argument>([&] { featurizer->featurizeBatch(batch); },
                                             kEmptyBatch);
}

TEST(TabularFeaturizer, TwoGroupsGiveTwoBatchesOfEqualLength) {
  auto featurizer = inputAndLabel();
  EXPECT_FALSE(featurizer->expectsHeader());
  EXPECT_EQ(featurizer->getNumDatasets(), 2);
  EXPECT_EQ(featurizer->getDimensions(), (std::vector<uint32_t>{2, 1}));

  auto batches = featurizer->featurize({"1,2,3", "4,5,6"});
  // The dense MockBlocks give the cell values, and the sparse one gives (0, value).
  EXPECT_EQ(asText(batches), (std::vector<std::vector<std::string>>{{"[1, 2]", "[4, 5]"},
                                                                    {"[(0, 3)]", "[(0, 6)]"}}));
}

TEST(TabularFeaturizer, RowsNeedTheBlocksColumnCountWithoutHeader) {
  // Blocks on columns 0 and 2: three cells, no more and no fewer.
  auto featurizer =
      TabularFeaturizer::make({BlockGroup({MockBlock::make(0, true), MockBlock::make(2, true)})});
  // The highest column index is 2, so rows need exactly 3 cells even though column 1 is not read.
  EXPECT_EQ(asText(featurizer->featurize({"1,2,3"})),
            (std::vector<std::vector<std::string>>{{"[1, 3]"}}));
  // The second row fails, and its cells are quoted in the message.
  expectThrowsMessage<std::invalid_argument>(
      [&] { featurizer->featurize({"5,6,7", "1,2,3,4", "8,9,10"}); },
      "Expected 3 columns in each row of the dataset. Found row with 4 columns: \"1\" \"2\" \"3\" "
      "\"4\"");
  expectThrowsMessage<std::invalid_argument>(
      [&] { featurizer->featurize({"1,2"}); },
      "Expected 3 columns in each row of the dataset. Found row with 2 columns: \"1\" \"2\"");
}

TEST(TabularFeaturizer, HeaderSetsTheColumnCountToItsDistinctNames) {
  struct Case {
    std::string header;
    std::string row;
    std::string error;  ///< empty when the row featurizes
  };
  // The count is the number of distinct header names: "a,b,a,c,d" has four, so a 4-cell row passes
  // and a 5-cell row fails.
  std::vector<Case> cases = {
      {"a,b,c,d,e", "1,2,3,4,5", ""},
      {"a,b,c,d,e", "1,2,3",
       "Expected 5 columns in each row of the dataset. Found row with 3 "
       "columns: \"1\" \"2\" \"3\""},
      // A repeated name counts once.
      {"a,b,a,c,d", "1,2,3,4", ""},
      {"a,b,a,c,d", "1,2,3,4,5",
       "Expected 4 columns in each row of the dataset. Found row with 5 "
       "columns: \"1\" \"2\" \"3\" \"4\" \"5\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header + " / " + c.row);
    auto featurizer =
        TabularFeaturizer::make({BlockGroup({MockBlock::make(0, true), MockBlock::make(2, true)})},
                                /* has_header= */ true);
    EXPECT_TRUE(featurizer->expectsHeader());
    featurizer->processHeader(c.header);
    if (c.error.empty()) {
      // Columns 0 and 2 give "1" and "3" in every row that passes.
      EXPECT_EQ(featurizer->featurize({c.row})[0][0].toString(), "[1, 3]");
    } else {
      expectThrowsMessage<std::invalid_argument>([&] { featurizer->featurize({c.row}); }, c.error);
    }
  }
}

TEST(TabularFeaturizer, HeaderResolvesNamedColumnsLikeDictionaryRows) {
  auto block = std::make_shared<ScaledColumnBlock>(std::string("price"), 2.0F);
  auto featurizer = TabularFeaturizer::make({BlockGroup({block})}, /* has_header= */ true);
  featurizer->processHeader("id,price");
  featurizer->processHeader("id,price");  // the loader repeats it before every load
  // "price" is column 1 of the header, so the cell 1.5 times the scale 2 gives 3.
  EXPECT_EQ(featurizer->featurize({"7,1.5"})[0][0].toString(), "[(0, 3)]");

  MapInputBatch rows = {{{"price", "1.5"}}, {{"price", "4"}}};
  MapBatchRef batch(rows);
  // Map rows resolve "price" by key: 1.5 × 2 = 3 and 4 × 2 = 8.
  EXPECT_EQ(asText(featurizer->featurizeBatch(batch)),
            (std::vector<std::vector<std::string>>{{"[(0, 3)]", "[(0, 8)]"}}));

  // A header that lacks a named column fails when it is processed, before any row is read.
  expectThrowsMessage<std::runtime_error>(
      [&] { featurizer->processHeader("id,cost"); },
      "Expected a column named 'price' in header but could not find it.");
}

TEST(TabularFeaturizer, ParallelGivesTheSameBatchesAsSerial) {
  std::vector<std::string> rows = numberRows(3001, 3);
  auto parallel = asText(inputAndLabel(true)->featurize(rows));
  auto serial = asText(inputAndLabel(false)->featurize(rows));
  ASSERT_EQ(parallel[0].size(), rows.size());
  // Row order must match exactly, not only the set of vectors.
  EXPECT_EQ(parallel, serial);
}

/// Records the cell of column 0 of each row it featurizes, and the size of the thread team.
class OrderedRowsBlock final : public Block {
 public:
  uint32_t featureDim() const final { return 1; }
  bool isDense() const final { return false; }
  Explanation explainIndex(uint32_t, ColumnarInputSample& input) final {
    return Explanation(column_, "");
  }
  void buildSegment(ColumnarInputSample& input, SegmentedFeatureVector&) final {
    seen.push_back(input.column(column_));
    // omp_get_num_threads gives the team size of the enclosing parallel region, or 1 outside any
    // region.
    team_sizes.push_back(omp_get_num_threads());
  }
  std::vector<ColumnIdentifier*> columnIdentifiers() final { return {&column_}; }
  // Asking for ordered rows makes the featurizer drop parallel work, as runsInParallel shows.
  bool needsOrderedRows() const final { return true; }

  std::vector<std::string> seen;
  std::vector<int> team_sizes;

 private:
  ColumnIdentifier column_{0U};
};

// A block whose features depend on earlier rows sees every row once, in order, on one thread,
// even when the featurizer was asked to run in parallel.
TEST(TabularFeaturizer, BlocksThatNeedOrderedRowsSeeThemInOrder) {
  auto block = std::make_shared<OrderedRowsBlock>();
  auto featurizer = TabularFeaturizer::make({BlockGroup({block})}, false, ',', true);
  // The ordered-rows block overrides the request for parallel work made at construction.
  EXPECT_FALSE(featurizer->runsInParallel());
  std::vector<std::string> rows;
  for (int i = 0; i < 3001; i++) {
    rows.push_back(std::to_string(i));
  }
  featurizer->featurize(rows);
  EXPECT_EQ(block->seen, rows);
  // A team size of 1 for every row shows that no row ran inside a region of several threads.
  EXPECT_EQ(block->team_sizes, std::vector<int>(rows.size(), 1));
  // A featurizer without such blocks keeps its request for parallel work.
  EXPECT_TRUE(inputAndLabel(true)->runsInParallel());
}

TEST(TabularFeaturizer, BadRowFailsTheChunkAfterEveryRowWasTried) {
  for (bool parallel : {true, false}) {
    SCOPED_TRACE(parallel);
    auto block = std::make_shared<ScaledColumnBlock>(0U, 1.0F);
    auto featurizer = TabularFeaturizer::make({BlockGroup({block, MockBlock::make(1, true)})},
                                              false, ',', parallel);
    std::vector<std::string> rows = numberRows(101, 2);
    // Three cells where the two blocks need two.
    rows[50] = "1,2,3";
    expectThrowsMessage<std::invalid_argument>(
        [&] { featurizer->featurize(rows); },
        "Expected 2 columns in each row of the dataset. Found row with 3 columns: \"1\" \"2\" "
        "\"3\"");
    // 101 rows less the bad one: the bad row fails its column check before any block runs, and
    // every other row still reaches the block.
    EXPECT_EQ(block->calls(), 100);
  }
}

// A block's malformed cell is reported at the first bad row of the chunk, so that the loader can
// name its record, whichever worker meets a bad row first.
TEST(TabularFeaturizer, MalformedRowCarriesItsPosition) {
  std::vector<std::shared_ptr<Augmentation>> augmentations = {
      std::make_shared<NoOpAugmentation>(), std::make_shared<RepeatAugmentation>()};
  for (const auto& augmentation : augmentations) {
    for (bool parallel : {true, false}) {
      SCOPED_TRACE(parallel);
      auto featurizer = TabularFeaturizer::make(
          {BlockGroup({NumericalCategoricalBlock::make(0U, 10)})}, augmentation, false, ',',
          parallel);
      // "1" is a valid id below 10; "x" and "y" are not.
      std::vector<std::string> rows(300, "1");
      rows[117] = std::string("x");
      rows[250] = std::string("y");
      try {
        featurizer->featurize(rows);
        ADD_FAILURE() << "did not throw";
      } catch (const MalformedLine& error) {
        // 117 comes before 250, so it is reported even if a worker meets 250 first, with and
        // without augmentation.
        EXPECT_EQ(error.index(), 117U);
        EXPECT_STREQ(error.what(), "The label 'x' is not an integer from 0 to 4294967295.");
      }
    }
  }
}

// An exception that is not a std::exception must leave the loop too, not terminate the process.
TEST(TabularFeaturizer, NonStandardExceptionOfAWorkerIsRethrown) {
  std::vector<std::shared_ptr<Augmentation>> augmentations = {
      std::make_shared<NoOpAugmentation>(), std::make_shared<RepeatAugmentation>()};
  for (const auto& augmentation : augmentations) {
    for (bool parallel : {true, false}) {
      SCOPED_TRACE(parallel);
      auto featurizer =
          TabularFeaturizer::make({BlockGroup({std::make_shared<ScaledColumnBlock>(0U, 1.0F)})},
                                  augmentation, false, ',', parallel);
      std::vector<std::string> rows(64, "1");
      // ScaledColumnBlock throws the int 42 on this cell, and it must reach the caller as that int
      // in every mode.
      rows[33] = "boom";
      try {
        featurizer->featurize(rows);
        ADD_FAILURE() << "did not throw";
      } catch (int value) {
        EXPECT_EQ(value, 42);
      }
    }
  }
}

TEST(TabularFeaturizer, AugmentedSamplesOfARowStayTogether) {
  BlockGroup input({MockBlock::make(0, true)});
  BlockGroup label({MockBlock::make(0, false)});
  for (bool parallel : {true, false}) {
    SCOPED_TRACE(parallel);
    auto featurizer = TabularFeaturizer::make(
        {input, label}, std::make_shared<RepeatAugmentation>(), false, ',', parallel);
    // The rows give 3 + 1 + 0 + 2 + 3 = 9 samples: row "0" gives none, and row "3" gives [300],
    // [301], [302] each time it appears.
    auto batches = featurizer->featurize({"3", "1", "0", "2", "3"});
    std::vector<std::string> expected = {"[300]", "[301]", "[302]", "[100]", "[200]",
                                         "[201]", "[300]", "[301]", "[302]"};
    // Both groups get the same list, since RepeatAugmentation builds its vectors from column 0 and
    // not from the blocks' output.
    EXPECT_EQ(asText(batches), (std::vector<std::vector<std::string>>{expected, expected}));
  }
}

TEST(TabularFeaturizer, AugmentationOfTheWrongShapeFails) {
  BlockGroup group({MockBlock::make(0, true)});
  auto too_few_lists = TabularFeaturizer::make(
      {group, group}, std::make_shared<RepeatAugmentation>(/* broken_lists= */ true));
  // Two groups, but the augmentation returns one list.
  expectThrowsMessage<std::invalid_argument>(
      [&] { too_few_lists->featurize({"1", "2"}); },
      "The augmentation returned 1 lists of vectors for a row, but the featurizer has 2 block "
      "groups.");
  auto unequal_lists = TabularFeaturizer::make(
      {group, group}, std::make_shared<RepeatAugmentation>(false, /* broken_lengths= */ true));
  // For row "1", list 0 holds 1 vector and list 1 holds 2.
  expectThrowsMessage<std::invalid_argument>(
      [&] { unequal_lists->featurize({"1", "2"}); },
      "The augmentation returned lists of unequal length for a row: 1 vectors for dataset 0 but "
      "2 for dataset 1.");
}

TEST(TabularFeaturizer, SampleIsFeaturizedWithoutAugmentationOrBatchPreparation) {
  std::vector<std::string> log;
  auto logging_block =
      std::make_shared<FakeBlock>(std::vector<ColumnIdentifier>{0U}, 1, false, &log, "fake");
  BlockGroup input({MockBlock::make(0, true), MockBlock::make(1, true)});
  BlockGroup label({logging_block});
  TabularFeaturizer featurizer({input, label}, std::make_shared<RepeatAugmentation>());
  CsvSampleRef sample({"3", "4"});
  // featurizeSample returns one vector per group directly; RepeatAugmentation on "3" would have
  // given three samples.
  std::vector<TarnVector> vectors = featurizer.featurizeSample(sample);
  ASSERT_EQ(vectors.size(), 2);
  EXPECT_EQ(vectors[0].toString(), "[3, 4]");
  EXPECT_EQ(vectors[1].toString(), "[]");
  // The FakeBlock's log stays empty for a single sample and gets its entry only once featurize
  // runs.
  EXPECT_TRUE(log.empty());

  featurizer.featurize({"1,4"});
  EXPECT_EQ(log, (std::vector<std::string>{"fake:1"}));
}

TEST(TabularFeaturizer, ExplainsTheInputGroupOnlyWithOneOrTwoGroups) {
  BlockGroup input({MockBlock::make(0, false), std::make_shared<ScaledColumnBlock>(1U, 1.0F)});
  BlockGroup label({MockBlock::make(2, false)});
  CsvSampleRef sample({"5", "6", "7"});

  TabularFeaturizer two_groups({input, label});
  // Keys are positions in the input vector: MockBlock has width 1, so key 1 is the
  // ScaledColumnBlock's feature 0, in segment 1.
  SegmentFeatureMap map = two_groups.getSegmentFeatureMap(sample);
  ASSERT_EQ(map.count(1), 1);
  EXPECT_EQ(map[1].segment_idx, 1);
  EXPECT_EQ(map[1].feature_idx, 0);
  Explanation explanation = two_groups.explainFeature(sample, map[1]);
  EXPECT_EQ(explanation.column_number, 1);
  // The explanation names column 1 and its cell "6".
  EXPECT_EQ(explanation.keyword, "6");
  // Segment 2 does not exist in an input group of two blocks.
  expectThrowsMessage<std::invalid_argument>(
      [&] { two_groups.explainFeature(sample, {2, 0}); },
      "Cannot explain segment 2: the input group has 2 blocks.");

  // Explanations need one or two groups; zero groups and three groups both refuse.
  for (size_t num_groups : {0, 3}) {
    SCOPED_TRACE(num_groups);
    TabularFeaturizer featurizer(std::vector<BlockGroup>(num_groups, input));
    expectThrowsMessage<std::runtime_error>([&] { featurizer.explainFeature(sample, {0, 0}); },
                                            kNoExplanations);
    expectThrowsMessage<std::runtime_error>([&] { featurizer.getSegmentFeatureMap(sample); },
                                            kNoExplanations);
  }
}

std::string savedBytes(const std::shared_ptr<Featurizer>& featurizer) {
  std::ostringstream out;
  archive::saveBinary(featurizer, out);
  return out.str();
}

std::shared_ptr<Featurizer> loaded(const std::string& bytes) {
  std::shared_ptr<Featurizer> featurizer;
  std::istringstream in(bytes);
  archive::loadBinary(featurizer, in);
  return featurizer;
}

std::shared_ptr<TabularFeaturizer> saveableFeaturizer() {
  // Five header names, one per cell: x, skip, y and z are read by blocks, and skip2 by none.
  BlockGroup input({std::make_shared<ScaledColumnBlock>(std::string("x"), 2.0F),
                    PlaceholderBlock::make("reserved", 5, false, std::string("skip")),
                    std::make_shared<ScaledColumnBlock>(std::string("y"), -1.0F)});
  BlockGroup label({std::make_shared<ScaledColumnBlock>(std::string("z"), 1.0F)}, 7);
  auto featurizer = TabularFeaturizer::make({input, label}, /* has_header= */ true, ';',
                                            /* parallel= */ false);
  // The header sets the column count to 5, which the loaded copy must keep.
  featurizer->processHeader("x;skip;y;z;skip2");
  return featurizer;
}

TEST(TabularFeaturizer, SaveAndLoadGiveIdenticalBatches) {
  auto original = saveableFeaturizer();
  std::string bytes = savedBytes(original);
  auto copy = std::dynamic_pointer_cast<TabularFeaturizer>(loaded(bytes));
  ASSERT_NE(copy, nullptr);

  EXPECT_TRUE(copy->expectsHeader());
  EXPECT_EQ(copy->delimiter(), ';');
  EXPECT_FALSE(copy->parallel());
  EXPECT_EQ(copy->getDimensions(), original->getDimensions());
  ASSERT_NE(std::dynamic_pointer_cast<NoOpAugmentation>(copy->augmentation()), nullptr);
  std::vector<std::string> rows = {"1;a;2;3;b", "4.5;c;-1;0;d"};
  // The same rows through the loaded copy and through the original must give the same text.
  EXPECT_EQ(asText(copy->featurize(rows)), asText(original->featurize(rows)));
  // The header's column count came along: a row of four cells is still refused.
  EXPECT_THROW(copy->featurize({"1;2;3;4"}), std::invalid_argument);
  // Saving the loaded copy yields the same bytes, so a load followed by a save loses nothing.
  EXPECT_EQ(savedBytes(copy), bytes);
}

TEST(TabularFeaturizer, LoadRejectsBadInputWithoutCrashing) {
  std::string bytes = savedBytes(saveableFeaturizer());
  for (size_t length = 0; length < bytes.size(); length++) {
    // Every proper prefix must throw, the empty one included.
    EXPECT_ANY_THROW(loaded(bytes.substr(0, length))) << "truncated at " << length;
  }

  // The body starts after the pointer id, the type name and the object id.
  const std::string kTypeName = "lumora::dataset::TabularFeaturizer";
  size_t body = bytes.find(kTypeName) + kTypeName.size() + sizeof(uint32_t);
  std::string bad_flag = bytes;
  // has_header is stored as one byte, and 2 is no bool, so the load must refuse it by the field's
  // name.
  bad_flag[body] = 2;
  expectThrowsMessage<std::runtime_error>(
      [&] { loaded(bad_flag); },
      "Unable to load TabularFeaturizer: field 'has_header' holds 2, not a bool.");

  // has_header, delimiter, parallel, optional flag and u32, then expected_num_cols.
  size_t expected_num_cols = body + 3 + 1 + 4;
  std::string wrong_count = bytes;
  // The stored column count becomes 9, which disagrees with the 4 columns the block groups need.
  wrong_count[expected_num_cols] = 9;
  expectThrowsMessage<std::runtime_error>(
      [&] { loaded(wrong_count); },
      "Unable to load TabularFeaturizer: expected_num_cols is 9 but the block groups need 4 "
      "columns.");

  std::string huge_groups = bytes;
  // Skips the 4 bytes of expected_num_cols; byte 5 of the little-endian u64 count holds bits 40
  // and up, so setting it to 1 adds 2^40.
  huge_groups[expected_num_cols + 4 + 5] = 1;  // the group count becomes 2^40 + 2
  // Such a count must be refused with runtime_error.
  EXPECT_THROW(loaded(huge_groups), std::runtime_error);
}

}  // namespace
}  // namespace lumora::dataset

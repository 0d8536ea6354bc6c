/*
 * Checks TabularHashFeatures, which hashes each non-empty cell of its listed columns: categorical
 * cells by token and numerical cells by bin code. Each hash uses a salt that depends on the
 * column's position and is folded modulo output_range into sparse features of value 1, which add
 * on collisions. With pairs on, it hashes pairs of non-empty columns, each column also paired with
 * itself. The tests pin salts, bin codes, known indices and explanations, plus the checks made at
 * construction and at load.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestUtils.h"
#include "dataset/BlockArchiveHelpers.h"
#include "lumora/dataset/blocks/TabularHashFeatures.h"
#include "lumora/dataset/views/CsvSampleRef.h"
#include "lumora/dataset/views/MapSampleRef.h"
#include "lumora/module/token_hashing.h"

namespace lumora::dataset {
namespace {

using test_helpers::Features;
using test_helpers::featurize;

// Builds the two-column layout most tests use: a categorical column, then a numerical one over [0,
// 10] in 10 bins.
std::vector<HashedColumnSpec> categoricalAndNumerical(ColumnIdentifier first,
                                                      ColumnIdentifier second) {
  return {HashedColumnSpec::categorical(std::move(first)),
          HashedColumnSpec::numerical(std::move(second), 0, 10, 10)};
}

TEST(TabularHashFeatures, SaltsDependOnPositionOnly) {
  std::vector<HashedColumnSpec> columns;
  for (uint32_t c = 0; c < 4; c++) {
    columns.push_back(HashedColumnSpec::categorical(ColumnIdentifier(c + 7)));
  }
  TabularHashFeatures block(columns, 1000, false);
  // The salts are fixed constants, so any change to how they are derived shifts every emitted
  // index and fails this check.
  const std::vector<uint32_t> expected = {367622475U, 4114138588U, 4046787886U, 2122912532U};
  for (size_t c = 0; c < expected.size(); c++) {
    EXPECT_EQ(block.columns()[c].salt, expected[c]);
  }
}

TEST(TabularHashFeatures, NumericalBins) {
  // Without pairs and with the full range, the emitted index is hashCombine(code, salt).
  auto block = TabularHashFeatures::make(
      {HashedColumnSpec::numerical(ColumnIdentifier(0U), 0, 10, 10)}, 4294967295U, false);
  const uint32_t salt = block->columns()[0].salt;
  // Inputs below min, unparseable text and NaN give code 0, while 10 and 250 both give 9. A
  // numeric prefix after leading blanks is read, so "  2.2xyz" gives 2.
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"-3", 0}, {"0", 0},   {"3.4", 3}, {"3.5", 4}, {"9.6", 10},
      {"10", 9}, {"250", 9}, {"nan", 0}, {"abc", 0}, {"  2.2xyz", 2}};
  for (const auto& [cell, code] : cases) {
    uint32_t index = text::hashCombine(code, salt) % 4294967295U;
    EXPECT_EQ(featurize(block, {cell}), (Features{{index, 1.0F}})) << cell;
  }
}

TEST(TabularHashFeatures, KnownAnswers) {
  auto single = TabularHashFeatures::make(categoricalAndNumerical(0U, 1U), 1000, false);
  // Fixed indices catch any change to hashing or salts. The categorical "a" lands on 473 and the
  // number 3.4 on 254, as the explanation test confirms.
  EXPECT_EQ(featurize(single, {"a", "3.4"}), (Features{{254, 1.0F}, {473, 1.0F}}));
  auto pairs = TabularHashFeatures::make(categoricalAndNumerical(0U, 1U), 1000, true);
  // With pairs the same row gives three features: the cross pair and each column's self-pair.
  EXPECT_EQ(featurize(pairs, {"a", "3.4"}), (Features{{169, 1.0F}, {372, 1.0F}, {394, 1.0F}}));
}

TEST(TabularHashFeatures, EmptyCellsAndRepeats) {
  auto pairs = TabularHashFeatures::make(categoricalAndNumerical(0U, 1U), 1000, true);
  EXPECT_TRUE(featurize(pairs, {"", ""}).empty());
  // One non-empty column with pairs: only its self-pair.
  Features one = featurize(pairs, {"a", ""});
  ASSERT_EQ(one.size(), 1U);
  // h is the column's own salted hash, and the self-pair combines it with itself before the
  // modulo.
  uint32_t h = text::hashCombine(text::hashToken("a"), pairs->columns()[0].salt);
  EXPECT_EQ(one[0].first, text::hashCombine(h, h) % 1000);

  // A range of 1 folds both columns onto index 0: one feature with the count.
  auto folded = TabularHashFeatures::make(categoricalAndNumerical(0U, 1U), 1, false);
  EXPECT_EQ(featurize(folded, {"a", "3"}), (Features{{0, 2.0F}}));
}

TEST(TabularHashFeatures, Errors) {
  test::expectThrowsMessage<std::invalid_argument>(
      [] { TabularHashFeatures(categoricalAndNumerical(0U, 1U), 0, false); },
      "TabularHashFeatures requires an output_range of at least 1.");
  HashedColumnSpec odd = HashedColumnSpec::categorical(0U);
  // Kind 7 is neither categorical nor numerical, yet the block still constructs.
  odd.kind = 7;
  auto block = TabularHashFeatures::make({odd}, 10, false);
  EXPECT_TRUE(featurize(block, {""}).empty());  // the kind is checked on non-empty cells only
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { featurize(block, {"x"}); }, "Column type was expected to be numeric or categorical.");
  // Bin numbers divide by the width: bounds that make it NaN or unbounded are refused.
  test::expectThrowsMessage<std::invalid_argument>(
      [] { HashedColumnSpec::numerical(0U, 0, std::nan(""), 10); },
      "A numerical column needs a finite range with min <= max and a finite width, got [0, nan].");
  // Each pair is refused: min above max, a width of 2e308 beyond the largest double, and an
  // infinite max.
  for (auto [min, max] : {std::pair{2.0, 1.0}, std::pair{-1e308, 1e308},
                          std::pair{0.0, std::numeric_limits<double>::infinity()}}) {
    EXPECT_THROW(HashedColumnSpec::numerical(0U, min, max, 10), std::invalid_argument) << min;
  }
}

TEST(TabularHashFeatures, Explanations) {
  MapInput row = {{"cat", "a"}, {"num", "3.4"}};
  MapSampleRef sample(row);
  TabularHashFeatures single(categoricalAndNumerical(std::string("cat"), std::string("num")), 1000,
                             false);
  // Index 473 was the categorical feature in the known answers, so its explanation names "cat"
  // with the raw cell. column_number stays 0 for a named column.
  Explanation by_cat = single.explainIndex(473, sample);
  EXPECT_EQ(by_cat.column_name, "cat");
  EXPECT_EQ(by_cat.keyword, "a");
  EXPECT_EQ(by_cat.column_number, 0U);
  Explanation by_num = single.explainIndex(254, sample);
  EXPECT_EQ(by_num.column_name, "num");
  EXPECT_EQ(by_num.keyword, "3.4");

  TabularHashFeatures pairs(categoricalAndNumerical(std::string("cat"), std::string("num")), 1000,
                            true);
  // These are the three pair indices from the known answers. The loop below finds the cross pair,
  // whose name and keyword join both columns with a comma.
  Explanation pair = pairs.explainIndex(372, sample);
  Explanation self_cat = pairs.explainIndex(169, sample);
  Explanation self_num = pairs.explainIndex(394, sample);
  // Exactly one of the three indices is the cross pair.
  int cross = 0;
  for (const Explanation& e : {pair, self_cat, self_num}) {
    if (e.column_name == "cat,num") {
      EXPECT_EQ(e.keyword, "a,3.4");
      cross++;
    } else {
      EXPECT_TRUE(e.column_name == "cat" || e.column_name == "num") << e.column_name;
    }
  }
  EXPECT_EQ(cross, 1);

  // Numbered columns have no names to explain with.
  TabularHashFeatures numbered(categoricalAndNumerical(0U, 1U), 1000, false);
  CsvSampleRef csv({"a", "3.4"});
  // Explaining needs column names, so a block built on column numbers throws from
  // ColumnIdentifier.
  test::expectThrowsMessage<std::runtime_error>(
      [&] { numbered.explainIndex(254, csv); },
      "Tried to get missing column name from ColumnIdentifier.");
}

TEST(TabularHashFeatures, SaveLoadKeepsIndices) {
  std::vector<HashedColumnSpec> columns = categoricalAndNumerical(0U, 1U);
  columns.push_back(HashedColumnSpec::categorical(std::string("named")));
  // The third column is created by name and then switched to column 2, so the round trip covers a
  // reassigned identifier. The two blocks also differ in pairs and in a range of 977.
  columns.back().column = ColumnIdentifier(2U);
  test_helpers::expectRoundTrip({TabularHashFeatures::make(columns, 1000, true),
                                 TabularHashFeatures::make(columns, 977, false)},
                                {{"a", "3.4", "z"}, {"", "9.9", "q"}, {"b", "", ""}});
}

TEST(TabularHashFeatures, LoadRejectsZeroRangeAndHugeCounts) {
  TabularHashFeatures block(categoricalAndNumerical(0U, 1U), 1000, false);
  std::ostringstream out;
  archive::saveBinary(block, out);
  std::string bytes = out.str();
  // output_range sits just before the final with_pairs byte.
  std::string zero_range = bytes;
  // The archive ends with a 4-byte output_range and a 1-byte with_pairs flag, so the range starts
  // 5 bytes from the end.
  zero_range.replace(zero_range.size() - 5, 4, std::string(4, '\0'));
  TabularHashFeatures loaded(categoricalAndNumerical(0U, 1U), 5, false);
  std::istringstream zero_in(zero_range);
  EXPECT_THROW(archive::loadBinary(loaded, zero_in), std::invalid_argument);

  std::string huge = bytes;
  // The first 8 bytes hold the column count, and an enormous count must fail with
  // std::runtime_error.
  huge.replace(0, 8, std::string("\xff\xff\xff\xff\xff\xff\xff\x0f", 8));
  std::istringstream huge_in(huge);
  EXPECT_THROW(archive::loadBinary(loaded, huge_in), std::runtime_error);
  // The value 5 is the block's own range from before the load, so the failed load applied none of
  // its data.
  EXPECT_EQ(loaded.featureDim(), 5U);  // a failed load leaves the block as it was
}

// A loaded numerical column must bin as one its constructor made: finite range with min <= max,
// and the width (max - min) / num_bins. Otherwise binning rounds NaN or a quotient past the
// integers into a bin code.
TEST(TabularHashFeatures, LoadRejectsNumericalColumnsThatCannotBin) {
  const TabularHashFeatures block({HashedColumnSpec::numerical(0U, 0, 10, 10)}, 1000, false);
  std::ostringstream out;
  archive::saveBinary(block, out);
  const std::string good = out.str();
  // From the end: with_pairs, output_range, salt, bin_size, its presence byte, num_bins, its
  // presence byte, max, min.
  const size_t bin_size = good.size() - 17;
  const size_t num_bins = bin_size - 5;
  const size_t max = num_bins - 9;
  const size_t min = max - 8;
  struct Case {
    std::vector<std::pair<size_t, double>> writes;  // f64 values, or a u32 at num_bins
    std::string field;
  };
  const double kNaN = std::nan("");
  // With range [0, 10] the width must equal 10 / num_bins. A bin_size of 2 fails that for 10 bins,
  // and num_bins 20 fails because bin_size would need to be 0.5. num_bins 0 is refused on its own,
  // as are NaN, negative and tiny widths.
  const std::vector<Case> cases = {
      {{{min, kNaN}}, "range"},
      {{{max, std::numeric_limits<double>::infinity()}}, "range"},
      {{{min, 11}}, "range"},
      {{{min, -1.7e308}, {max, 1.7e308}}, "range"},  // a width past the doubles
      {{{bin_size, kNaN}}, "bin_size"},
      {{{bin_size, -1.6e-243}}, "bin_size"},
      {{{bin_size, 1e-300}}, "bin_size"},
      {{{bin_size, 2}}, "bin_size"},
      {{{num_bins, 0}}, "num_bins"},
      {{{num_bins, 20}}, "bin_size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.field << " " << c.writes[0].second);
    std::string bytes = good;
    for (const auto& [offset, value] : c.writes) {
      // num_bins is a 4-byte integer, so its value is converted and written as 4 bytes; every
      // other target is an 8-byte double.
      if (offset == num_bins) {
        const auto bins = static_cast<uint32_t>(value);
        bytes.replace(offset, 4, reinterpret_cast<const char*>(&bins), 4);
      } else {
        bytes.replace(offset, 8, reinterpret_cast<const char*>(&value), 8);
      }
    }
    TabularHashFeatures loaded({}, 5, false);
    std::istringstream in(bytes);
    try {
      archive::loadBinary(loaded, in);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& error) {
      // Only the message prefix naming the field is compared; rfind at position 0 tests whether
      // the message starts with it.
      EXPECT_EQ(std::string(error.what())
                    .rfind("Unable to load TabularHashFeatures: field '" + c.field + "'", 0),
                0U)
          << error.what();
    }
    // Each rejected load leaves the empty block with its own range of 5.
    EXPECT_EQ(loaded.featureDim(), 5U);
  }
  // The unmodified bytes load into an empty block and featurize exactly like a freshly built
  // block, so each rejection above comes from the edit and not from the layout.
  std::istringstream in(good);
  auto loaded = TabularHashFeatures::make({}, 5, false);
  archive::loadBinary(*loaded, in);
  EXPECT_EQ(featurize(loaded, {"3.4"}),
            featurize(TabularHashFeatures::make({HashedColumnSpec::numerical(0U, 0, 10, 10)}, 1000,
                                                false),
                      {"3.4"}));
}

}  // namespace
}  // namespace lumora::dataset

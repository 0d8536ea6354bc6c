/*
 * Tests the row views that input is read through. CsvBatchRef holds raw CSV lines and parses a row
 * when it is accessed, returning the same row object on repeat access, with an optional
 * column-count check. MapBatchRef and MapSampleRef view caller-owned string maps. CSV rows are
 * addressed by column number and map rows by column name, and each throws when given the other
 * kind of identifier. The concurrency test checks that parsing from many threads at once gives
 * each row its own correct fields.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/views/ColumnIdentifier.h"
#include "lumora/dataset/views/CsvBatchRef.h"
#include "lumora/dataset/views/MapBatchRef.h"
#include "lumora/dataset/views/MapSampleRef.h"
#include "lumora/module/parallel.h"

namespace lumora::dataset {
namespace {

TEST(CsvBatchRef, ParsesRowsOnAccess) {
  const std::vector<std::string> lines = {"a,b,c", "\"x,y\",z,w\r\n", "1,2,3"};
  // The third argument is the expected column count; passing std::nullopt skips that check, as the
  // later tests show.
  CsvBatchRef batch(lines, ',', 3);
  ASSERT_EQ(batch.size(), 3u);
  // The quoted field keeps its comma, and the trailing CRLF is stripped from the last field.
  EXPECT_EQ(batch.at(1).column(0), "x,y");
  EXPECT_EQ(batch.at(1).column(2), "w");
  EXPECT_EQ(batch.at(0).size(), 3u);
  // The same cached row comes back on every access.
  EXPECT_EQ(&batch.at(1), &batch.at(1));
  // Index 3 is one past the end of a three-line batch.
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { batch.at(3); },
      "Attempted to access 3-th sample but this batch only contains 3 samples.");
}

TEST(CsvBatchRef, ColumnCountMismatchFailsOnEveryAccess) {
  const std::vector<std::string> lines = {"a,b,c", "a,b"};
  CsvBatchRef batch(lines, ',', 3);
  EXPECT_EQ(batch.at(0).column(1), "b");
  // A row that failed the count check throws the same error again on a second access instead of
  // being served as valid.
  for (int attempt = 0; attempt < 2; ++attempt) {
    test::expectThrowsMessage<std::invalid_argument>(
        [&] { batch.at(1); },
        "Expected 3 columns in each row of the dataset. Found row with 2 columns: \"a\" \"b\"");
  }
  CsvBatchRef unchecked(lines, ',', std::nullopt);
  EXPECT_EQ(unchecked.at(1).size(), 2u);
}

TEST(CsvBatchRef, ParserErrorsPassThrough) {
  const std::vector<std::string> lines = {"a\nb"};
  CsvBatchRef batch(lines, ',', std::nullopt);
  // A raw newline inside a line is a parser error, surfaced as std::invalid_argument.
  EXPECT_THROW(batch.at(0), std::invalid_argument);
  CsvBatchRef bad_delimiter(lines, '\r', std::nullopt);
  test::expectThrowsMessage<std::invalid_argument>([&] { bad_delimiter.at(0); },
                                                   "Cannot use return character as delimiter.");
}

// Featurization reads one batch from many threads, each row from one thread.
TEST(CsvBatchRef, RowsParsedConcurrently) {
  std::vector<std::string> lines;
  for (int i = 0; i < 4000; ++i) {
    // Each line's quoted middle field holds a comma, and one line in three ends with an empty
    // field, so every line still has three columns.
    lines.push_back(std::to_string(i) + ",\"x," + std::to_string(i * 7) + "\"," +
                    (i % 3 ? "a" : ""));
  }
  CsvBatchRef batch(lines, ',', 3);
  std::vector<std::string> seconds(lines.size());
  // Each iteration touches only its own row and its own slot in seconds, so the results need no
  // locking.
  parallelFor(0, static_cast<int64_t>(lines.size()),
              [&](int64_t i) { seconds[i] = batch.at(static_cast<uint32_t>(i)).column(1); });
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(seconds[i], "x," + std::to_string(i * 7));
  }
}

TEST(CsvSampleRef, ColumnsByNumberOnly) {
  // A CsvSampleRef can be built directly from fields, without a batch.
  CsvSampleRef row({"a", "b", "c"});
  EXPECT_EQ(row.column(2), "c");
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { row.column(5); },
      "Tried to access 5-th column but this row only has 3 columns:\n \"a\" \"b\" \"c\"");
  test::expectThrowsMessage<std::runtime_error>(
      [&] { row.column(std::string("a")); },
      "Tried to get missing column number from ColumnIdentifier.");
}

TEST(MapBatchRef, ColumnsByNameAndMissingKeysReadEmpty) {
  const MapInputBatch rows = {{{"a", "1"}, {"b", "2"}}, {}};
  MapBatchRef batch(rows);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch.at(0).column(std::string("b")), "2");
  // A key absent from the map reads as an empty string rather than throwing.
  EXPECT_EQ(batch.at(0).column(std::string("x")), "");
  EXPECT_EQ(batch.at(0).size(), 2u);
  // An empty map is a valid row with zero columns.
  EXPECT_EQ(batch.at(1).size(), 0u);
  test::expectThrowsMessage<std::runtime_error>(
      [&] { batch.at(0).column(0); }, "Tried to get missing column name from ColumnIdentifier.");
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { batch.at(2); },
      "Attempted to access 2-th sample but this batch only contains 2 samples.");
}

TEST(MapSampleRef, ReadsThroughToTheCallersMap) {
  MapInput row = {{"a", "1"}};
  MapSampleRef sample(row);
  // The sample refers to the caller's map, so changes made after construction are visible through
  // it.
  row["a"] = "changed";
  EXPECT_EQ(sample.column(std::string("a")), "changed");
}

}  // namespace
}  // namespace lumora::dataset

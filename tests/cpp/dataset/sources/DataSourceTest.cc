/*
 * Tests three DataSource implementations. FileDataSource reads a file in batches and in lines,
 * CsvDataSource joins physical lines into CSV records on top of another source, and
 * ColdStartDataSource writes a ColumnMap out as CSV rows. Batches skip empty lines, while nextLine
 * returns them. Both calls return nullopt at the end until restart rewinds. LinesDataSource feeds
 * CsvDataSource exact lines from memory, so record joining can be checked without files.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/automl/data/ColdStartDataSource.h"
#include "lumora/data/ColumnMap.h"
#include "lumora/data/ValueColumn.h"
#include "lumora/dataset/sources/CsvDataSource.h"
#include "lumora/dataset/sources/DataSource.h"
#include "lumora/dataset/sources/FileDataSource.h"

namespace lumora::dataset {
namespace {

using Lines = std::vector<std::string>;

std::string writeFile(const test::TempDir& dir, const std::string& name,
                      const std::string& contents) {
  std::string path = dir.file(name);
  // Binary mode writes the bytes unchanged, so carriage returns reach the reader. The temporary
  // stream closes at the end of the statement, which flushes the file before the path is returned.
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

/// Physical lines from memory, for the CSV record joiner.
class LinesDataSource final : public DataSource {
 public:
  explicit LinesDataSource(Lines lines) : lines_(std::move(lines)) {}

  // Returns up to target_batch_size lines and nullopt once none remain. Unlike FileDataSource, it
  // keeps empty lines, which CsvDataSource has to handle itself.
  std::optional<Lines> nextBatch(size_t target_batch_size) override {
    Lines batch;
    while (batch.size() < target_batch_size && next_ < lines_.size()) {
      batch.push_back(lines_[next_++]);
    }
    return batch.empty() ? std::nullopt : std::optional<Lines>(batch);
  }
  std::optional<std::string> nextLine() override {
    if (next_ == lines_.size()) {
      return std::nullopt;
    }
    return lines_[next_++];
  }
  std::string resourceName() const override { return "memory"; }
  // Rewinds to the first line, so a restart of CsvDataSource sees every line again.
  void restart() override { next_ = 0; }

 private:
  Lines lines_;
  size_t next_ = 0;
};

// Calls nextLine count times and keeps each nullopt, so a test can see exactly where the input
// ends.
std::vector<std::optional<std::string>> readLines(DataSource& source, size_t count) {
  std::vector<std::optional<std::string>> lines;
  for (size_t i = 0; i < count; ++i) {
    lines.push_back(source.nextLine());
  }
  return lines;
}

TEST(FileDataSource, BatchesSkipEmptyLinesAndEndWithNothing) {
  test::TempDir dir;
  FileDataSource source(writeFile(dir, "t.csv", "a\n\n\nb"));
  EXPECT_EQ(source.nextBatch(10), Lines({"a", "b"}));
  EXPECT_EQ(source.nextBatch(10), std::nullopt);
  source.restart();
  // A batch of size 0 returns nullopt even though lines remain, and the next batches still start
  // from the first line.
  EXPECT_EQ(source.nextBatch(0), std::nullopt);
  EXPECT_EQ(source.nextBatch(1), Lines({"a"}));
  EXPECT_EQ(source.nextBatch(1), Lines({"b"}));
  EXPECT_EQ(source.nextBatch(1), std::nullopt);
  EXPECT_EQ(source.resourceName(), dir.file("t.csv"));
}

TEST(FileDataSource, LinesIncludeEmptyOnesAndRestartRereads) {
  test::TempDir dir;
  FileDataSource source(writeFile(dir, "t.csv", "a\n\n\nb"));
  using Read = std::vector<std::optional<std::string>>;
  // Line reads return both empty lines between "a" and "b", then nullopt.
  EXPECT_EQ(readLines(source, 5), (Read{"a", "", "", "b", std::nullopt}));
  // Once at the end, both reads keep failing until restart.
  EXPECT_EQ(source.nextBatch(3), std::nullopt);
  source.restart();
  EXPECT_EQ(readLines(source, 2), (Read{"a", ""}));
  source.restart();
  EXPECT_EQ(source.nextBatch(10), Lines({"a", "b"}));
}

// Lines are split only at LF, and every CR stays in the line.
TEST(FileDataSource, KeepsCarriageReturns) {
  test::TempDir dir;
  FileDataSource source(writeFile(dir, "c.csv", "x\r\n\r\ny\r\n"));
  // The empty line of a CR LF file is a lone CR, not an empty line.
  EXPECT_EQ(source.nextBatch(5), Lines({"x\r", "\r", "y\r"}));
}

TEST(FileDataSource, EmptyAndBlankFiles) {
  test::TempDir dir;
  FileDataSource empty(writeFile(dir, "empty.csv", ""));
  EXPECT_EQ(empty.nextBatch(5), std::nullopt);
  EXPECT_EQ(empty.nextLine(), std::nullopt);

  FileDataSource blank(writeFile(dir, "blank.csv", "\n\n"));
  // Both lines of the blank file are empty, so the batch returns nullopt, while nextLine still
  // returns them.
  EXPECT_EQ(blank.nextBatch(5), std::nullopt);
  blank.restart();
  using Read = std::vector<std::optional<std::string>>;
  EXPECT_EQ(readLines(blank, 3), (Read{"", "", std::nullopt}));
}

TEST(FileDataSource, MissingFile) {
  test::TempDir dir;
  const std::string path = dir.file("nope.csv");
  // Opening happens in the constructor, which throws runtime_error with the path.
  test::expectThrowsMessage<std::runtime_error>([&] { FileDataSource source(path); },
                                                "Unable to open input file '" + path + "'");
}

// Lines that straddle buffer refills, and one line longer than the whole buffer.
TEST(FileDataSource, LinesAcrossBufferBoundaries) {
  // Line lengths vary from 1 to 3001 bytes, following (i * 7919) % 3001, and entry 500 is replaced
  // by a line longer than the whole buffer. The contents grow past three buffers, and the file
  // ends without a newline, so "last" ends at end of file.
  test::TempDir dir;
  Lines expected;
  std::string contents;
  for (size_t i = 0; contents.size() < 3 * FileDataSource::kBufferBytes; ++i) {
    std::string line(1 + (i * 7919) % 3001, static_cast<char>('a' + i % 26));
    if (i == 500) {
      line.assign(FileDataSource::kBufferBytes + 12345, 'L');
    }
    contents += line + "\n";
    expected.push_back(line);
  }
  contents += "last";
  expected.push_back("last");
  FileDataSource source(writeFile(dir, "big.csv", contents));

  Lines read;
  // Batches of 97 lines do not line up with the buffer refills.
  while (std::optional<Lines> batch = source.nextBatch(97)) {
    read.insert(read.end(), batch->begin(), batch->end());
  }
  EXPECT_EQ(read, expected);

  // After restart, reading one line at a time must return the same sequence as the batched pass.
  source.restart();
  Lines read_one_by_one;
  while (std::optional<std::string> line = source.nextLine()) {
    read_one_by_one.push_back(*line);
  }
  EXPECT_EQ(read_one_by_one, expected);
}

// Records are the physical lines joined by "\n". Empty lines outside quotes are dropped, but the
// empty line inside the quoted cell of record 2 stays.
TEST(CsvDataSource, JoinsQuotedRecordsAndSkipsEmptyLines) {
  auto lines = std::make_shared<LinesDataSource>(Lines{
      "h1,h2", "", "1,\"first", "second", "third\",x", "", "", "2,\"a", "", "b\"", "3,plain"});
  CsvDataSource source(lines, ',');
  using Read = std::vector<std::optional<std::string>>;
  EXPECT_EQ(readLines(source, 5), (Read{"h1,h2", "1,\"first\nsecond\nthird\",x", "2,\"a\n\nb\"",
                                        "3,plain", std::nullopt}));
  EXPECT_EQ(source.resourceName(), "memory");
  source.restart();
  // The batch size counts records, not physical lines.
  EXPECT_EQ(source.nextBatch(2), Lines({"h1,h2", "1,\"first\nsecond\nthird\",x"}));
  EXPECT_EQ(source.nextBatch(5), Lines({"2,\"a\n\nb\"", "3,plain"}));
  EXPECT_EQ(source.nextBatch(5), std::nullopt);
}

TEST(CsvDataSource, OnlyEmptyLinesGiveNothing) {
  CsvDataSource source(std::make_shared<LinesDataSource>(Lines{"", "", ""}), ',');
  EXPECT_EQ(source.nextLine(), std::nullopt);
}

// An open quote at the end of the input throws. The next read returns nullopt, because the failed
// record used up the rest of the lines.
TEST(CsvDataSource, EndInsideQuotesFails) {
  CsvDataSource source(std::make_shared<LinesDataSource>(Lines{"a,b", "1,\"open", "more"}), ',');
  EXPECT_EQ(source.nextLine(), "a,b");
  test::expectThrowsMessage<std::invalid_argument>([&] { source.nextLine(); },
                                                   "Reached EOF without closing quoted column.");
  EXPECT_EQ(source.nextLine(), std::nullopt);
}

// The delimiter is checked on the first read, before any line is pulled from the inner source.
TEST(CsvDataSource, BadDelimiterFailsOnFirstRead) {
  auto lines = std::make_shared<LinesDataSource>(Lines{"a"});
  CsvDataSource source(lines, '"');  // construction does not check
  test::expectThrowsMessage<std::invalid_argument>([&] { source.nextLine(); },
                                                   "Cannot use double quotes '\"' as delimiter.");
  EXPECT_EQ(lines->nextLine(), "a");  // nothing was read
}

// The header row of column names comes first, then one delimiter-joined row per entry. The header
// also counts toward a batch's size.
TEST(ColdStartDataSource, HeaderThenRowsAndRestart) {
  data::ColumnMap columns(data::ColumnMap::ColumnTable{
      {"label", data::ValueColumn<std::string>::make({"1", "2"})},
      {"text", data::ValueColumn<std::string>::make({"red shoe", "blue hat"})}});
  cold_start::ColdStartDataSource source(columns, "text", "label", ',', "docs.csv");
  EXPECT_EQ(source.resourceName(), "docs.csv");
  EXPECT_EQ(source.nextBatch(2), Lines({"label,text", "1,red shoe"}));
  EXPECT_EQ(source.nextLine(), "2,blue hat");
  EXPECT_EQ(source.nextLine(), std::nullopt);
  EXPECT_EQ(source.nextBatch(4), std::nullopt);
  source.restart();
  EXPECT_EQ(source.nextBatch(10), Lines({"label,text", "1,red shoe", "2,blue hat"}));
}

}  // namespace
}  // namespace lumora::dataset

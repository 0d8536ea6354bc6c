/*
 * Tests ColumnMapIterator, which reads a header line and then yields the following CSV lines of a
 * data source as ColumnMaps of at most rows_per_load rows. csvLines builds a header and rows whose
 * quoted middle field contains the delimiter. withThreads bounds the OpenMP team so the same read
 * can be compared serially and in parallel.
 */
#include "lumora/data/ColumnMapIterator.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <string>
#include <vector>

#include "TestUtils.h"
#include "data/DataTestUtils.h"

namespace lumora::data {
namespace {

using lumora::test::expectThrowsMessage;
using test::MemoryDataSource;
using test::strings;

// Row i holds id i, a quoted text with a comma inside, and the value 7·i.
std::vector<std::string> csvLines(size_t num_lines) {
  std::vector<std::string> lines = {"id,text,value"};
  for (size_t i = 0; i < num_lines; i++) {
    lines.push_back(std::to_string(i) + ",\"word " + std::to_string(i % 97) + ", more\"," +
                    std::to_string(i * 7));
  }
  return lines;
}

/// Runs `body` with the OpenMP team limited to `num_threads`, restoring the limit after.
template <class Body>
void withThreads(int num_threads, Body&& body) {
  int previous = omp_get_max_threads();
  omp_set_num_threads(num_threads);
  body();
  omp_set_num_threads(previous);
}

TEST(ColumnMapIterator, ReadsChunksThenEnds) {
  // Runs once for each setting of MemoryDataSource's end_with_empty_list flag.
  for (bool end_with_empty_list : {false, true}) {
    SCOPED_TRACE(end_with_empty_list);
    auto source = MemoryDataSource::make(csvLines(25), end_with_empty_list);
    source->nextLine();  // the constructor restarts the source
    ColumnMapIterator iterator(source, ',', 10);
    EXPECT_EQ(iterator.header(), (std::vector<std::string>{"id", "text", "value"}));
    std::vector<uint64_t> sizes;
    while (auto chunk = iterator.next()) {
      sizes.push_back(chunk->numRows());
      if (sizes.size() == 3) {
        EXPECT_EQ(strings(chunk->getColumn("id"))[4], "24");
        EXPECT_EQ(strings(chunk->getColumn("text"))[4], "word 24, more");
      }
      ASSERT_LE(sizes.size(), 3);
    }
    EXPECT_EQ(sizes, (std::vector<uint64_t>{10, 10, 5}));
    // Once the last chunk is returned, further calls return no value.
    EXPECT_FALSE(iterator.next().has_value());
  }
}

TEST(ColumnMapIterator, ConstructionErrors) {
  expectThrowsMessage<std::invalid_argument>(
      [] { ColumnMapIterator(MemoryDataSource::make({}), ',', 10); },
      "DataSource was found to be empty.");
  expectThrowsMessage<std::invalid_argument>(
      [] { ColumnMapIterator(MemoryDataSource::make({"a"}), ',', 0); },
      "rows_per_load must be positive.");
  expectThrowsMessage<std::invalid_argument>([] { ColumnMapIterator(nullptr, ',', 10); },
                                             "ColumnMapIterator needs a data source, not None.");

  // With a repeated header name the later field wins, so only "a" with value 2 remains.
  ColumnMapIterator repeated(MemoryDataSource::make({"a,a", "1,2"}), ',', 10);
  auto chunk = repeated.next();
  EXPECT_EQ(chunk->columns(), std::vector<std::string>{"a"});
  EXPECT_EQ(strings(chunk->getColumn("a")), std::vector<std::string>{"2"});
}

TEST(ColumnMapIterator, ParallelChunkMatchesSerialAndReportsBadLines) {
  auto read = [](std::vector<std::string> lines) {
    // 20000 rows per load exceed the 10000 lines, so one chunk holds everything.
    ColumnMapIterator iterator(MemoryDataSource::make(std::move(lines)), ',', 20000);
    return *iterator.next();
  };
  std::vector<std::string> lines = csvLines(10000);
  ColumnMap serial;
  ColumnMap parallel;
  withThreads(1, [&] { serial = read(lines); });
  withThreads(omp_get_num_procs(), [&] { parallel = read(lines); });
  for (std::string name : {"id", "text", "value"}) {
    EXPECT_EQ(strings(serial.getColumn(name)), strings(parallel.getColumn(name)));
  }
  // The last row's value is 9999 × 7 = 69993.
  EXPECT_EQ(strings(parallel.getColumn("value"))[9999], "69993");

  // Index 5000 is data row 4999. Its two fields against three header names must give the same
  // error serially and in parallel.
  lines[5000] = "1,2";
  for (int num_threads : {1, omp_get_num_procs()}) {
    withThreads(num_threads, [&] {
      expectThrowsMessage<std::invalid_argument>(
          [&] { read(lines); }, "Expected 3 columns. But received row '1,2' with 2 columns.");
    });
  }
}

}  // namespace
}  // namespace lumora::data

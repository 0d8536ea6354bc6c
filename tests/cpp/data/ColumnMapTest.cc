/*
 * Tests ColumnMap, a set of named columns sharing one row count. The tests cover construction
 * checks, typed getters, concatenation that consumes its operands, seeded shuffling, splitting,
 * and building maps from key-value samples and CSV sources. Columns are held as shared pointers,
 * so several tests keep a pointer outside the map to see what map operations do to the column
 * object itself.
 */
#include "lumora/data/ColumnMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "data/DataTestUtils.h"
#include "lumora/data/ArrayColumn.h"
#include "lumora/data/ValueColumn.h"
#include "lumora/data/shuffle_utils.h"

namespace lumora::data {
namespace {

using lumora::test::expectThrowsMessage;
using test::MemoryDataSource;
using test::strings;
using test::tokens;

// Returns the values 0 to n−1.
std::vector<uint32_t> range(uint32_t n) {
  std::vector<uint32_t> values(n);
  std::iota(values.begin(), values.end(), 0);
  return values;
}

// Checks only the start of an invalid_argument message, for messages that go on to list column
// names in an order that is not fixed. Other exception types are not caught here.
void expectThrowsPrefix(const std::function<void()>& fn, const std::string& prefix) {
  try {
    fn();
    ADD_FAILURE() << "did not throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix) << e.what();
  }
}

TEST(ColumnMap, ConstructionChecksRowCountsAndColumns) {
  // A map with no columns has zero rows, so any column added later must also have zero rows.
  ColumnMap empty(ColumnMap::ColumnTable{});
  EXPECT_EQ(empty.numRows(), 0);
  expectThrowsMessage<std::invalid_argument>(
      [&] { empty.setColumn("a", TokenColumn::make({1, 2, 3})); },
      "Cannot insert a Column with a different number of rows into a ColumnMap.");
  empty.setColumn("a", TokenColumn::make({}));
  EXPECT_EQ(empty.columns(), std::vector<std::string>{"a"});

  expectThrowsMessage<std::invalid_argument>(
      [] { ColumnMap({{"a", TokenColumn::make({1, 2})}, {"b", TokenColumn::make({1, 2, 3})}}); },
      "All columns must have the same number of rows.");
  expectThrowsMessage<std::invalid_argument>([] { ColumnMap({{"a", nullptr}}); },
                                             "Column 'a' must be a column, not None.");

  // One object under two names would be shuffled twice and consumed twice.
  auto shared = TokenColumn::make({1});
  expectThrowsPrefix([&] { ColumnMap({{"a", shared}, {"b", shared}}); }, "Column '");
  // Setting the same object again under its own name is allowed; only a second name is refused.
  ColumnMap map({{"a", shared}});
  map.setColumn("a", shared);
  expectThrowsMessage<std::invalid_argument>(
      [&] { map.setColumn("b", shared); },
      "Column 'b' is the same object as column 'a'. A column can be held under one name only.");
}

TEST(ColumnMap, TypedGetters) {
  ColumnMap map({{"t", TokenColumn::make({1, 2})}, {"r", TokenArrayColumn::make({{1}, {2, 3}})}});
  // A token column read as an array gives one-element rows; row 1 is {2}.
  auto as_array = map.getArrayColumn<uint32_t>("t");
  EXPECT_EQ(as_array->row(1).size(), 1);
  EXPECT_EQ(as_array->row(1)[0], 2);
  EXPECT_EQ(map.getArrayColumn<uint32_t>("r")->row(1).size(), 2);
  EXPECT_EQ(map.getValueColumn<uint32_t>("t")->value(0), 1);

  expectThrowsMessage<std::invalid_argument>([&] { map.getValueColumn<uint32_t>("r"); },
                                             "Column 'r' cannot be converted to ValueColumn.");
  expectThrowsMessage<std::invalid_argument>([&] { map.getArrayColumn<float>("t"); },
                                             "Column 't' cannot be converted to ArrayColumn.");
  expectThrowsMessage<std::invalid_argument>(
      [&] { map.getColumn("x"); },
      "Unable to find column with name 'x'. ColumnMap contains columns " +
          map.formatColumnNames() + ".");
  // Either order is accepted because the column order is not fixed. Each name is followed by ", ".
  EXPECT_TRUE(map.formatColumnNames() == "['t', 'r', ]" ||
              map.formatColumnNames() == "['r', 't', ]");
  EXPECT_EQ(ColumnMap().formatColumnNames(), "[]");
}

TEST(ColumnMap, FailingConcatLeavesBothMapsWhole) {
  ColumnMap ab({{"a", TokenColumn::make({1})}, {"b", StringColumn::make({"p"})}});
  ColumnMap ac({{"a", TokenColumn::make({2})}, {"c", StringColumn::make({"q"})}});
  // ab has columns a and b while ac has a and c, so the column sets differ.
  expectThrowsPrefix([&] { ab.concat(ac); },
                     "Cannot call concat on ColumnMaps with different columns. One ColumnMap has "
                     "columns ");
  expectThrowsMessage<std::invalid_argument>([&] { ab.concat(ab); },
                                             "Cannot concatenate a ColumnMap with itself.");

  // The string pair is fine; the second pair fails on the dimension. No column is consumed.
  ColumnMap mixed({{"a", TokenColumn::make({2})}, {"b", DecimalColumn::make({1.0})}});
  expectThrowsMessage<std::invalid_argument>(
      [&] { ab.concat(mixed); }, "Can only concatenate columns with the same dimension.");

  // One object under different names in the two maps would be consumed twice.
  auto shared = StringColumn::make({"s"});
  ColumnMap left({{"a", TokenColumn::make({1})}, {"b", shared}});
  ColumnMap right({{"a", TokenColumn::make({1})}, {"b", StringColumn::make({"t"})}});
  ColumnMap crossed({{"a", TokenColumn::make({1})}, {"b", StringColumn::make({"u"})}});
  // crossed now holds, under "b", the same object that left holds under "b".
  crossed.setColumn("b", shared);
  expectThrowsMessage<std::invalid_argument>([&] { left.concat(crossed); },
                                             "Cannot concatenate a column with itself.");

  // After every failed concat each map still has its one row and two columns.
  for (ColumnMap* map : {&ab, &ac, &mixed, &left, &crossed}) {
    EXPECT_EQ(map->numRows(), 1);
    EXPECT_EQ(map->numColumns(), 2);
  }
  EXPECT_EQ(strings(ab.getColumn("b")), std::vector<std::string>{"p"});
  EXPECT_EQ(strings(shared), std::vector<std::string>{"s"});
}

TEST(ColumnMap, ConcatEmptiesBothMaps) {
  auto shared = StringColumn::make({"p", "q"});  // also held here, so its strings are moved out
  ColumnMap a({{"s", shared}, {"t", TokenColumn::make({1, 2}, 4)}});
  ColumnMap b({{"s", StringColumn::make({"r"})}, {"t", TokenColumn::make({3}, 4)}});
  // concat empties both operand maps and moves the string storage out. The outside pointer shows
  // this as empty strings.
  ColumnMap result = a.concat(b);

  EXPECT_EQ(result.numRows(), 3);
  EXPECT_EQ(strings(result.getColumn("s")), (std::vector<std::string>{"p", "q", "r"}));
  EXPECT_EQ(tokens(result.getColumn("t")), (std::vector<uint32_t>{1, 2, 3}));
  // Equal dimensions on both sides carry over to the result.
  EXPECT_EQ(result.getColumn("t")->dimension(), (ColumnDimension{4, false}));
  EXPECT_EQ(shared->data(), (std::vector<std::string>{"", ""}));
  for (ColumnMap* map : {&a, &b}) {
    EXPECT_EQ(map->numRows(), 0);
    EXPECT_EQ(map->numColumns(), 0);
  }

  // A growing buffer map: its columns are held by it alone and keep their rows in order.
  ColumnMap buffer({{"t", TokenColumn::make({})}});
  for (uint32_t chunk = 0; chunk < 5; chunk++) {
    ColumnMap next({{"t", TokenColumn::make({2 * chunk, 2 * chunk + 1})}});
    // Each round consumes the old buffer and the new chunk, and the rows come out in order 0 to 9.
    buffer = buffer.concat(next);
  }
  EXPECT_EQ(tokens(buffer.getColumn("t")), range(10));
}

TEST(ColumnMap, ShuffleIsFixedBySeed) {
  auto tokens_column = TokenColumn::make(range(10));
  auto words = StringColumn::make({"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"});
  ColumnMap map({{"t", tokens_column}, {"w", words}});
  // All columns of the map are reordered in place by one seeded permutation, so the two columns
  // stay aligned.
  map.shuffle(42);
  std::vector<uint32_t> expected = {9, 0, 2, 6, 7, 8, 1, 4, 3, 5};
  EXPECT_EQ(tokens_column->data(), expected);
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(words->value(i), std::to_string(expected[i]));
  }

  // shuffledPermutation and seededShuffle give the same order as the map for the same seed and
  // length.
  std::vector<uint64_t> permutation = shuffledPermutation(10, 42);
  EXPECT_EQ(std::vector<uint32_t>(permutation.begin(), permutation.end()), expected);
  std::vector<uint32_t> in_place = range(10);
  seededShuffle(in_place, uint32_t{42});
  EXPECT_EQ(in_place, expected);

  ColumnMap other({{"t", TokenColumn::make(range(1000))}});
  ColumnMap same({{"t", TokenColumn::make(range(1000))}});
  other.shuffle(7);
  same.shuffle(7);
  // Equal seeds give equal orders on separate maps, and the result differs from the unshuffled 0
  // to 999.
  EXPECT_EQ(tokens(other.getColumn("t")), tokens(same.getColumn("t")));
  EXPECT_NE(tokens(other.getColumn("t")), range(1000));
}

TEST(ColumnMap, Split) {
  ColumnMap map(
      {{"t", TokenColumn::make(range(4))}, {"s", StringColumn::make({"a", "b", "c", "d"})}});
  // The offset must be below the row count: 4 on 4 rows fails, while 0 is allowed.
  expectThrowsMessage<std::invalid_argument>([&] { map.split(4); },
                                             "invalid split offset 4 for ColumnMap with 4 rows.");
  // split(0) gives an empty front that still has both columns, and it leaves the original map
  // without columns.
  auto [front, back] = map.split(0);
  EXPECT_EQ(front.numRows(), 0);
  EXPECT_EQ(front.numColumns(), 2);
  EXPECT_EQ(back.numRows(), 4);
  EXPECT_EQ(map.numColumns(), 0);
  // Offset 3 puts rows 0 to 2 in front and row "d" behind.
  auto [first, second] = back.split(3);
  EXPECT_EQ(strings(second.getColumn("s")), std::vector<std::string>{"d"});
  EXPECT_EQ(tokens(first.getColumn("t")), range(3));
}

TEST(ColumnMap, FromMapInput) {
  // A single sample gives one row, with a string column for each key.
  ColumnMap one = ColumnMap::fromMapInput({{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(one.numRows(), 1);
  EXPECT_EQ(strings(one.getColumn("b")), std::vector<std::string>{"2"});

  ColumnMap batch =
      ColumnMap::fromMapInputBatch({{{"a", "1"}, {"b", "2"}}, {{"a", "3"}, {"b", "4"}}});
  EXPECT_EQ(strings(batch.getColumn("a")), (std::vector<std::string>{"1", "3"}));
  // No samples give a map without columns.
  EXPECT_EQ(ColumnMap::fromMapInputBatch({}).numColumns(), 0);

  // {a} and {b} have equal counts but would make one row out of two samples.
  for (const auto& samples : std::vector<std::vector<std::unordered_map<std::string, std::string>>>{
           {{{"a", "1"}, {"b", "2"}}, {{"a", "3"}}}, {{{"a", "1"}}, {{"b", "2"}}}}) {
    expectThrowsMessage<std::invalid_argument>([&] { ColumnMap::fromMapInputBatch(samples); },
                                               "All columns must have the same number of rows.");
  }
}

TEST(ColumnMap, FromCsvSource) {
  ColumnMap map = ColumnMap::fromCsvSource(
      MemoryDataSource::make({"a,b,c", "1,\"x,y\",3", "4,5,6"}), ',');
  EXPECT_EQ(map.numRows(), 2);
  EXPECT_EQ(strings(map.getColumn("b")), (std::vector<std::string>{"x,y", "5"}));

  // Read from where the source stands: no restart.
  auto source = MemoryDataSource::make({"skipped", "a", "1"});
  // The first line is consumed, so "a" is read as the header.
  source->nextLine();
  EXPECT_EQ(strings(ColumnMap::fromCsvSource(source, ',').getColumn("a")),
            std::vector<std::string>{"1"});

  // With a repeated header name the later field is kept, under one column.
  ColumnMap repeated = ColumnMap::fromCsvSource(MemoryDataSource::make({"a,a", "1,2"}), ',');
  EXPECT_EQ(repeated.columns(), std::vector<std::string>{"a"});
  EXPECT_EQ(strings(repeated.getColumn("a")), std::vector<std::string>{"2"});

  expectThrowsMessage<std::invalid_argument>(
      [] { ColumnMap::fromCsvSource(MemoryDataSource::make({}), ','); },
      "Source was found to be empty.");
  // The error quotes the line with the quote marks removed.
  expectThrowsMessage<std::invalid_argument>(
      [] { ColumnMap::fromCsvSource(MemoryDataSource::make({"a,b,c", "\"x,y\",2"}), ','); },
      "Received a row with a different number of entries than in the header. Expected 3 entries "
      "but received 2 entries. Line: x,y,2");
}

}  // namespace
}  // namespace lumora::data

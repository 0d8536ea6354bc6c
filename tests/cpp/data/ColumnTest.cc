/*
 * Tests the column types: value columns (token, decimal, string and timestamp) and array columns
 * (token and decimal arrays). make and fromMatrix set and check an optional dimension. concat and
 * concatTakingStorage join two columns of the same kind, split divides one at an offset, and
 * shuffle reorders rows by a permutation. row and value are bounds-checked. Several tests keep
 * pointers to operands to show what each operation moves out of them or leaves in them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "data/DataTestUtils.h"
#include "lumora/data/ArrayColumn.h"
#include "lumora/data/ValueColumn.h"

namespace lumora::data {
namespace {

using lumora::test::expectThrowsMessage;
using test::strings;
using test::tokens;

using Rows = std::vector<std::vector<uint32_t>>;

TEST(Column, MakeSetsAndChecksDimension) {
  // Token columns get a dimension only when one is given. A decimal column reports {1, true}, and
  // string and timestamp columns report none.
  EXPECT_EQ(TokenColumn::make({3, 10})->dimension(), std::nullopt);
  EXPECT_EQ(TokenColumn::make({3, 9}, 10)->dimension(), (ColumnDimension{10, false}));
  EXPECT_EQ(DecimalColumn::make({1.0})->dimension(), (ColumnDimension{1, true}));
  EXPECT_EQ(StringColumn::make({"x"})->dimension(), std::nullopt);
  EXPECT_EQ(TimestampColumn::make({1})->dimension(), std::nullopt);
  EXPECT_EQ(TokenArrayColumn::make({{1, 7}}, 8)->dimension(), (ColumnDimension{8, false}));
  // A decimal array column gets a dimension only when one is given, and every row must then have
  // that length.
  EXPECT_EQ(DecimalArrayColumn::make({{1, 2}, {3}})->dimension(), std::nullopt);
  EXPECT_EQ(DecimalArrayColumn::make({{1, 2}}, 2)->dimension(), (ColumnDimension{2, true}));

  // Dimension 10 admits 0 to 9, so 10 is the value reported.
  expectThrowsMessage<std::invalid_argument>([] { TokenColumn::make({3, 10, 11}, 10); },
                                             "Invalid index 10 for TokenColumn with dimension 10.");
  expectThrowsMessage<std::invalid_argument>(
      [] { TokenArrayColumn::make({{1}, {2, 12}}, 10); },
      "Invalid index 12 for TokenArrayColumn with dimension 10.");
  expectThrowsMessage<std::invalid_argument>(
      [] { DecimalArrayColumn::make({{1, 2, 3}, {1, 2}}, 3); },
      "Not all rows in DecimalArray column match provided dimension.");
  expectThrowsMessage<std::invalid_argument>([] { TokenColumn::make({}, 0); },
                                             "The dimension of a column must be positive.");
}

TEST(Column, FromMatrixMatchesRows) {
  std::vector<uint32_t> values = {1, 2, 3, 4, 5, 6};
  // Reads 3 rows of 2 values each from the flat buffer in row order, with dimension 7.
  auto column = TokenArrayColumn::fromMatrix(values.data(), 3, 2, 7);
  EXPECT_EQ(column->data(), (Rows{{1, 2}, {3, 4}, {5, 6}}));
  EXPECT_EQ(column->dimension(), (ColumnDimension{7, false}));
  // Zero values per row gives three empty rows.
  EXPECT_EQ(TokenArrayColumn::fromMatrix(values.data(), 3, 0)->data(), (Rows{{}, {}, {}}));
  expectThrowsMessage<std::invalid_argument>(
      [&] { TokenArrayColumn::fromMatrix(values.data(), 3, 2, 6); },
      "Invalid index 6 for TokenArrayColumn with dimension 6.");
  std::vector<float> decimals = {1, 2, 3, 4};
  // Rows of 2 decimals do not match dimension 3.
  expectThrowsMessage<std::invalid_argument>(
      [&] { DecimalArrayColumn::fromMatrix(decimals.data(), 2, 2, 3); },
      "Not all rows in DecimalArray column match provided dimension.");
}

TEST(Column, ConcatFailuresConsumeNothing) {
  auto token5 = TokenColumn::make({1, 2}, 5);
  struct Case {
    ColumnPtr left;
    ColumnPtr right;
    std::string message;
  };
  std::vector<Case> cases = {
      {TokenColumn::make({1, 2}, 5), TokenColumn::make({3}, 6),
       "Can only concatenate columns with the same dimension."},
      {TokenColumn::make({1, 2}, 5), DecimalColumn::make({1.0}),
       "Can only concatenate columns with the same dimension."},
      {TokenColumn::make({1, 2}, 5), TokenArrayColumn::make({{1}}, 5),
       "Can only concatenate value columns of the same type."},
      {DecimalColumn::make({1, 2}), DecimalArrayColumn::make({{1}}, 1),
       "Can only concatenate value columns of the same type."},
      {token5, token5, "Cannot concatenate a column with itself."},
  };
  // Each failure must leave the left operand with its two rows and its dimension.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expectThrowsMessage<std::invalid_argument>([&] { c.left->concat(c.right); }, c.message);
    EXPECT_EQ(c.left->numRows(), 2);
    EXPECT_TRUE(c.left->dimension().has_value());
  }
}

TEST(Column, ConcatMovesStringsAndRowsAndCopiesNumbers) {
  auto a = StringColumn::make({"p", "q"});
  auto b = StringColumn::make({"r"});
  auto strings_result = a->concat(b);
  EXPECT_EQ(strings(strings_result), (std::vector<std::string>{"p", "q", "r"}));
  // The string operands are left with empty strings in place of the moved values.
  EXPECT_EQ(a->data(), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(b->data(), (std::vector<std::string>{""}));

  // Token operands keep their values and lose their dimension; the result keeps it.
  auto x = TokenColumn::make({1, 2}, 5);
  auto y = TokenColumn::make({3}, 5);
  auto token_result = x->concat(y);
  EXPECT_EQ(tokens(token_result), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(token_result->dimension(), (ColumnDimension{5, false}));
  EXPECT_EQ(x->data(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(y->data(), (std::vector<uint32_t>{3}));
  EXPECT_EQ(x->dimension(), std::nullopt);
  EXPECT_EQ(y->dimension(), std::nullopt);

  auto r = TokenArrayColumn::make({{1, 2}, {3}});
  auto s = TokenArrayColumn::make({{4}});
  auto rows_result = std::dynamic_pointer_cast<TokenArrayColumn>(r->concat(s));
  EXPECT_EQ(rows_result->data(), (Rows{{1, 2}, {3}, {4}}));
  // The array operands keep their row count, with each row emptied.
  EXPECT_EQ(r->data(), (Rows{{}, {}}));
  EXPECT_EQ(s->data(), (Rows{{}}));
}

TEST(Column, ConcatTakingStorageAppends) {
  auto a = StringColumn::make({"p"});
  auto b = StringColumn::make({"q", "r"});
  auto result = a->concatTakingStorage(b);
  EXPECT_EQ(strings(result), (std::vector<std::string>{"p", "q", "r"}));
  // The left operand ends with no rows, while the right keeps empty strings.
  EXPECT_EQ(a->numRows(), 0);
  EXPECT_EQ(b->data(), (std::vector<std::string>{"", ""}));

  auto r = DecimalArrayColumn::make({{1, 2}}, 2);
  auto rows_result = r->concatTakingStorage(DecimalArrayColumn::make({{3, 4}}, 2));
  EXPECT_EQ(std::dynamic_pointer_cast<DecimalArrayColumn>(rows_result)->data(),
            (std::vector<std::vector<float>>{{1, 2}, {3, 4}}));
  EXPECT_EQ(rows_result->dimension(), (ColumnDimension{2, true}));
  // A column without a dimension cannot be joined with one of dimension 3.
  expectThrowsMessage<std::invalid_argument>(
      [&] { TokenColumn::make({1})->concatTakingStorage(TokenColumn::make({1}, 3)); },
      "Can only concatenate columns with the same dimension.");
}

TEST(Column, SplitAtOffsets) {
  for (uint64_t offset : {0, 2}) {
    SCOPED_TRACE(offset);
    auto column = TokenColumn::make({0, 1, 2, 3, 4}, 9);
    // split gives the dimension to both parts and leaves the original column without one.
    auto [front, back] = column->split(offset);
    std::vector<uint32_t> all = {0, 1, 2, 3, 4};
    EXPECT_EQ(tokens(front), std::vector<uint32_t>(all.begin(), all.begin() + offset));
    EXPECT_EQ(tokens(back), std::vector<uint32_t>(all.begin() + offset, all.end()));
    EXPECT_EQ(front->dimension(), (ColumnDimension{9, false}));
    EXPECT_EQ(back->dimension(), (ColumnDimension{9, false}));
    EXPECT_EQ(column->dimension(), std::nullopt);
  }

  auto words = StringColumn::make({"a", "b", "c", "d", "e"});
  auto [front, back] = words->split(2);
  EXPECT_EQ(strings(front), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(strings(back), (std::vector<std::string>{"c", "d", "e"}));
  // The split string column keeps five rows, each now empty.
  EXPECT_EQ(words->data(), std::vector<std::string>(5));

  auto rows = TokenArrayColumn::make({{1}, {2, 3}, {4}, {5}, {6}});
  // The offset must be below the length, as for ColumnMap.
  expectThrowsMessage<std::invalid_argument>([&] { rows->split(5); },
                                             "invalid split offset 5 for column of length 5.");
  auto [row_front, row_back] = rows->split(1);
  EXPECT_EQ(std::dynamic_pointer_cast<TokenArrayColumn>(row_back)->data(),
            (Rows{{2, 3}, {4}, {5}, {6}}));
}

TEST(Column, ShuffleMovesRowsByPermutation) {
  auto words = StringColumn::make({"a", "b", "c"});
  // Row i of the result is old row permutation[i], so {2, 0, 1} on a, b, c gives c, a, b.
  words->shuffle({2, 0, 1});
  EXPECT_EQ(words->data(), (std::vector<std::string>{"c", "a", "b"}));

  auto rows = TokenArrayColumn::make({{1}, {2, 3}, {}}, 4);
  rows->shuffle({2, 0, 1});
  EXPECT_EQ(rows->data(), (Rows{{}, {1}, {2, 3}}));
  EXPECT_EQ(rows->dimension(), (ColumnDimension{4, false}));

  expectThrowsMessage<std::invalid_argument>(
      [&] { words->shuffle({1, 0}); }, "Size of permutation must match the number of rows.");
  // A repeated index and an index past the end are both refused.
  for (std::vector<uint64_t> bad : {std::vector<uint64_t>{0, 0, 1}, {0, 1, 3}}) {
    expectThrowsMessage<std::invalid_argument>(
        [&] { words->shuffle(bad); }, "Permutation must hold every row index exactly once.");
  }
  // The failed shuffles left the rows as they were.
  EXPECT_EQ(words->data(), (std::vector<std::string>{"c", "a", "b"}));
}

TEST(Column, RowsAndValuesAreBoundsChecked) {
  auto token = TokenColumn::make({4, 5});
  EXPECT_EQ(token->row(1).size(), 1);
  EXPECT_EQ(token->row(1)[0], 5);
  EXPECT_EQ(token->value(0), 4);
  auto rows = DecimalArrayColumn::make({{1, 2}, {}});
  EXPECT_EQ(std::vector<float>(rows->row(0).begin(), rows->row(0).end()),
            (std::vector<float>{1, 2}));
  EXPECT_TRUE(rows->row(1).empty());

  // Out-of-range row and value calls throw std::out_of_range with a message naming the method.
  expectThrowsMessage<std::out_of_range>([&] { token->row(2); }, "ValueColumn::row");
  expectThrowsMessage<std::out_of_range>([&] { token->value(2); }, "ValueColumn::value");
  expectThrowsMessage<std::out_of_range>([&] { rows->row(2); }, "ArrayColumn::row");
}

}  // namespace
}  // namespace lumora::data

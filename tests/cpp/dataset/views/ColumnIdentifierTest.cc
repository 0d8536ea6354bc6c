/*
 * Tests ColumnIdentifier, which names a column by number, by name, or by both, and
 * HeaderColumnMap, which maps header names to their positions. The helpers round-trip an
 * identifier through the archive module's binary save and load using in-memory streams. This lets
 * the serialization tests compare exact bytes and feed in truncated or forged input that must
 * throw. The remaining tests cover the accessors, consistentWith, and resolving a name to a number
 * from a header, where a repeated name resolves to its last position.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/sources/HeaderColumnMap.h"
#include "lumora/dataset/views/ColumnIdentifier.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {
namespace {

std::string saveBytes(const ColumnIdentifier& identifier) {
  std::ostringstream out;
  archive::saveBinary(identifier, out);
  return out.str();
}

ColumnIdentifier loadBytes(const std::string& bytes) {
  std::istringstream in(bytes);
  ColumnIdentifier identifier;
  // Loading fills a default-constructed identifier in place.
  archive::loadBinary(identifier, in);
  return identifier;
}

TEST(ColumnIdentifier, SavedFormIsByteExact) {
  // The exact bytes pin the saved layout, so any change to the serialized form shows up here as a
  // failure.
  EXPECT_EQ(saveBytes(ColumnIdentifier(3)), std::string("\x00\x03\x00\x00\x00\x01", 6));
  EXPECT_EQ(saveBytes(ColumnIdentifier(std::string("a"))),
            std::string("\x01\x00\x01\x00\x00\x00\x00\x00\x00\x00\x61", 11));
}

TEST(ColumnIdentifier, RoundTrips) {
  ColumnIdentifier both(std::string("price"));
  // Resolving against the header gives `both` a number as well as its name, so the round trip also
  // covers an identifier with both parts set.
  both.updateColumnNumber(HeaderColumnMap("id,price", ','));
  for (const ColumnIdentifier& identifier :
       {ColumnIdentifier(), ColumnIdentifier(7), ColumnIdentifier(std::string("")), both}) {
    EXPECT_EQ(loadBytes(saveBytes(identifier)), identifier);
  }
}

TEST(ColumnIdentifier, CorruptSavedFormsFailCleanly) {
  const std::string bytes = saveBytes(ColumnIdentifier(std::string("name")));
  for (size_t length = 0; length < bytes.size(); ++length) {
    // Every proper prefix, including zero bytes, must throw rather than yield a partial
    // identifier.
    EXPECT_ANY_THROW(loadBytes(bytes.substr(0, length))) << "truncated at " << length;
  }
  // A name length far beyond the bytes left is refused before allocating.
  std::string huge("\x01\x00\xff\xff\xff\xff\xff\x00\x00\x00x", 11);
  EXPECT_THROW(loadBytes(huge), std::runtime_error);
  // A single byte that matches neither saved form's first byte must be refused.
  EXPECT_THROW(loadBytes(std::string("\x02", 1)), std::runtime_error);
}

TEST(ColumnIdentifier, AccessorsAndConsistency) {
  ColumnIdentifier number(2);
  ColumnIdentifier name(std::string("b"));
  EXPECT_TRUE(number.hasColumnNumber());
  EXPECT_FALSE(number.hasColumnName());
  test::expectThrowsMessage<std::runtime_error>(
      [&] { number.columnName(); }, "Tried to get missing column name from ColumnIdentifier.");
  test::expectThrowsMessage<std::runtime_error>(
      [&] { name.columnNumber(); }, "Tried to get missing column number from ColumnIdentifier.");

  // These cases show that consistency compares which parts are set, not their values: 2 matches 9
  // and "b" matches "z".
  EXPECT_TRUE(number.consistentWith(ColumnIdentifier(9)));
  EXPECT_TRUE(name.consistentWith(ColumnIdentifier(std::string("z"))));
  EXPECT_FALSE(name.consistentWith(number));
  name.updateColumnNumber(HeaderColumnMap("a,b", ','));
  // In header "a,b", "b" is at zero-based position 1.
  EXPECT_EQ(name.columnNumber(), 1u);
  // Resolved, it has both, which is still not consistent with a number alone.
  EXPECT_FALSE(name.consistentWith(number));
}

TEST(ColumnIdentifier, UpdateColumnNumberFromHeader) {
  HeaderColumnMap header("a,b,a", ',');
  ColumnIdentifier a(std::string("a"));
  a.updateColumnNumber(header);
  // Header "a,b,a" holds "a" at positions 0 and 2; the later one wins, giving 2.
  EXPECT_EQ(a.columnNumber(), 2u);
  a.updateColumnNumber(HeaderColumnMap("x,a", ','));  // replaces the number
  EXPECT_EQ(a.columnNumber(), 1u);

  ColumnIdentifier number_only(4);
  // An identifier without a name keeps its number untouched.
  number_only.updateColumnNumber(header);  // nothing to resolve
  EXPECT_EQ(number_only.columnNumber(), 4u);

  ColumnIdentifier missing(std::string("x"));
  test::expectThrowsMessage<std::runtime_error>(
      [&] { missing.updateColumnNumber(header); },
      "Expected a column named 'x' in header but could not find it.");
}

TEST(HeaderColumnMap, LaterPositionWinsForRepeatedNames) {
  HeaderColumnMap header("a,b,a", ',');
  // Three fields but only two distinct names, so size counts names, not columns.
  EXPECT_EQ(header.size(), 2u);
  EXPECT_EQ(header.find("a"), 2u);
  EXPECT_EQ(header.find("b"), 1u);
  EXPECT_EQ(header.find("c"), std::nullopt);

  // The quotes keep the comma inside one name, the tab splits the fields, and the trailing CRLF is
  // not part of the last name.
  HeaderColumnMap quoted("\"x,y\"\tz\r\n", '\t');
  EXPECT_EQ(quoted.size(), 2u);
  EXPECT_TRUE(quoted.contains("x,y"));
  EXPECT_EQ(quoted.find("z"), 1u);
}

}  // namespace
}  // namespace lumora::dataset

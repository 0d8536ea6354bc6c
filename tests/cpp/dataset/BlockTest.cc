/*
 * Tests Block::hasColumnNumbers on a FakeBlock: true when every identifier has a number, false
 * with none or only names, and an exception when the kinds are mixed.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "FakeBlock.h"
#include "TestUtils.h"
#include "lumora/dataset/Block.h"
#include "lumora/dataset/HeaderColumnMap.h"

namespace lumora::dataset {
namespace {

TEST(Block, HasColumnNumbers) {
  EXPECT_FALSE(FakeBlock({}).hasColumnNumbers());
  EXPECT_TRUE(FakeBlock({3U, 7U}).hasColumnNumbers());
  EXPECT_FALSE(FakeBlock({std::string("a"), std::string("b")}).hasColumnNumbers());

  const std::string message =
      "ColumnIdentifiers are inconsistent; some have numbers/names while others don't.";
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { FakeBlock({std::string("a"), 3U}).hasColumnNumbers(); }, message);

  // A resolved name has both a name and a number: still unlike a bare number.
  ColumnIdentifier resolved(std::string("b"));
  // Resolving "b" against the header "a,b" gives it a number while it keeps its name.
  resolved.updateColumnNumber(HeaderColumnMap("a,b", ','));
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { FakeBlock({3U, resolved}).hasColumnNumbers(); }, message);
  // Identifiers of the same resolved kind are consistent, and they carry numbers.
  EXPECT_TRUE(FakeBlock({resolved, resolved}).hasColumnNumbers());
}

}  // namespace
}  // namespace lumora::dataset

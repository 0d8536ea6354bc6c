/*
 * Tests two rules of the Block base. hasColumnNumbers must agree across all of a block's
 * identifiers, where a resolved name counts as both a name and a number. Loading a block must
 * refuse a shared-pointer field whose reference id names an earlier object of another class. The
 * second test builds each archive from a block's serialized fields up to its first pointer and
 * leaves appending the reference, loading and checking the message to a helper.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "dataset/BlockArchiveHelpers.h"
#include "dataset/FakeBlock.h"
#include "lumora/dataset/blocks/Block.h"
#include "lumora/dataset/blocks/MetadataCategoricalBlock.h"
#include "lumora/dataset/blocks/UserCountHistoryBlock.h"
#include "lumora/dataset/blocks/UserItemHistoryBlock.h"
#include "lumora/dataset/mach/MachBlock.h"
#include "lumora/dataset/mach/MachIndex.h"
#include "lumora/dataset/sources/HeaderColumnMap.h"
#include "lumora/dataset/vectors/PreprocessedVectors.h"
#include "lumora/dataset/views/ColumnIdentifier.h"

namespace lumora::dataset {
namespace {

TEST(Block, HasColumnNumbers) {
  // An empty identifier list reports no numbers, which is why an empty block beside numbered ones
  // counts as mixed in a group.
  EXPECT_FALSE(FakeBlock({}).hasColumnNumbers());
  EXPECT_TRUE(FakeBlock({3U, 7U}).hasColumnNumbers());
  EXPECT_FALSE(FakeBlock({std::string("a"), std::string("b")}).hasColumnNumbers());

  const std::string message =
      "ColumnIdentifiers are inconsistent; some have numbers/names while others don't.";
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { FakeBlock({std::string("a"), 3U}).hasColumnNumbers(); }, message);

  // A resolved name has both a name and a number: still unlike a bare number.
  ColumnIdentifier resolved(std::string("b"));
  resolved.updateColumnNumber(HeaderColumnMap("a,b", ','));
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { FakeBlock({3U, resolved}).hasColumnNumbers(); }, message);
  // Two resolved names agree with each other, so the block reports numbers.
  EXPECT_TRUE(FakeBlock({resolved, resolved}).hasColumnNumbers());
}

/// What `block.save` writes before its first shared pointer, the archive's first object.
template <class T>
std::string fieldsBeforeFirstPointer(const T& block) {
  const std::string saved = test_helpers::archived(block);
  const std::string first_object = test_helpers::archived(uint32_t{0x80000001});
  // Searching for the id's bytes finds the pointer without knowing the sizes of the fields before
  // it.
  const size_t position = saved.find(first_object);
  // If the id is missing the test fails, and substr(0, npos) then returns the whole archive.
  EXPECT_NE(position, std::string::npos);
  return saved.substr(0, position);
}

// A reference id may name any object read earlier: the histories, trackers, vectors and indexes
// that blocks share were taken from whatever it named, and the first featurized row crashed.
TEST(Block, SharedFieldReferringToAnotherObjectIsRefused) {
  using test_helpers::archived;
  using test_helpers::loadInto;
  using test_helpers::unloaded;
  // Three numbered columns, the same fields that begin the saved form of each block type below.
  const std::string columns =
      archived(ColumnIdentifier(0U), ColumnIdentifier(1U), ColumnIdentifier(2U));
  const std::string item_fields = columns + archived(uint32_t{5}, uint32_t{100});
  // These two blocks are actually saved, so their field prefixes come from their own archives
  // rather than being built field by field.
  auto metadata = MetadataCategoricalBlock::make(
      0U, PreprocessedVectors::make({{"red", TarnVector::makeDenseVector({1.0F})}}, 1));
  auto mach = mach::MachBlock::make(0U, mach::MachIndex::make({{0, {1}}}, 4, 1));
  struct Case {
    std::string fields;  // what precedes the pointer
    std::function<void(cereal::BinaryInputArchive&)> read;
    std::string message;
  };
  const std::vector<Case> cases = {
      {item_fields, loadInto(unloaded<UserItemHistoryBlock>()),
       "Unable to load UserItemHistoryBlock: field 'metadata' refers to an object of another "
       "class."},
      {item_fields + archived(uint32_t{0}), loadInto(unloaded<UserItemHistoryBlock>()),
       "Unable to load UserItemHistoryBlock: field 'collection' refers to an object of another "
       "class."},
      {columns, loadInto(unloaded<UserCountHistoryBlock>()),
       "Unable to load UserCountHistoryBlock: field 'tracker' refers to an object of another "
       "class."},
      {fieldsBeforeFirstPointer(*metadata), loadInto(unloaded<MetadataCategoricalBlock>()),
       "Unable to load MetadataCategoricalBlock: field 'vectors' refers to an object of another "
       "class."},
      {fieldsBeforeFirstPointer(*mach), loadInto(unloaded<mach::MachBlock>()),
       "Unable to load MachBlock: field 'index' refers to an object of another class."},
  };
  for (const Case& c : cases) {
    // Only the bytes before the pointer and the loader change between cases, so each case reaches
    // a different block's first pointer field.
    test_helpers::expectReferenceToAnotherObjectRefused(c.fields, c.read, c.message);
  }
}

}  // namespace
}  // namespace lumora::dataset

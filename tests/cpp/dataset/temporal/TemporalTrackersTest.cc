/*
 * Exercises TemporalTrackers, the registry that hands out one shared quantity-history tracker per
 * id and one item-history collection per id. It also checks that the registry's saved form stays
 * consistent with blocks that hold the same pointers. The round-trip test writes blocks and then
 * the registry inside Saved, and after loading checks that both sides point at one object. The
 * last test feeds hand-built archives whose entry refers to an object of another class and expects
 * the load to fail with a message naming the field.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/vector.hpp>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dataset/BlockArchiveHelpers.h"
#include "lumora/dataset/blocks/Block.h"
#include "lumora/dataset/blocks/UserCountHistoryBlock.h"
#include "lumora/dataset/blocks/UserItemHistoryBlock.h"
#include "lumora/dataset/temporal/TemporalTrackers.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {
namespace {

TEST(TemporalTrackers, SameIdGivesTheSameObject) {
  TemporalTrackers trackers;
  EXPECT_EQ(trackers.itemHistoryCollection(3), trackers.itemHistoryCollection(3));
  EXPECT_NE(trackers.itemHistoryCollection(3), trackers.itemHistoryCollection(4));
  // The first call for id 1 fixes the tracker's settings: the later call with other arguments gets
  // the same object back, and historyLength stays 2.
  auto tracker = trackers.quantityHistoryTracker(1, 0, 0, 2);
  EXPECT_EQ(trackers.quantityHistoryTracker(1, 3, 9, 9), tracker);
  EXPECT_EQ(tracker->historyLength(), 2U);
  // A new id whose last argument is zero throws. numTrackers stays 1, so the failed call registers
  // nothing, and collections 3 and 4 are not counted there either.
  EXPECT_THROW(trackers.quantityHistoryTracker(2, 0, 0, 0), std::invalid_argument);
  EXPECT_EQ(trackers.numTrackers(), 1U);
}

/// What a dataset factory writes: its blocks, then its temporal state.
struct Saved {
  std::vector<std::shared_ptr<Block>> blocks;
  TemporalTrackers trackers;

  template <class Archive>
  void serialize(Archive& archive) {
    // Blocks go before the registry, so the tracker and collection bodies are first written
    // through the blocks' shared pointers; cereal's pointer tracking then writes only a reference
    // when the registry reaches the same objects.
    archive(blocks, trackers);
  }
};

// Blocks and the registry on one tracker and one collection write each body once.
TEST(TemporalTrackers, SharedStateIsWrittenOnceAndSharedAfterLoad) {
  Saved saved;
  auto tracker = saved.trackers.quantityHistoryTracker(0, 0, 0, 2);
  auto collection = saved.trackers.itemHistoryCollection(1);
  collection->historyOf("u").push_back({"a", 5});
  // One value is added at step 0 for user "u", and after loading, history("u", 0)[1] must read it
  // back as 3.
  tracker->add("u", 0, 3);
  saved.blocks = {
      UserCountHistoryBlock::make(0U, 1U, 2U, tracker, true, true),
      UserItemHistoryBlock::make(0U, 1U, 2U, collection, 5, 100, true, false, std::nullopt, 0)};
  std::stringstream stream;
  archive::saveBinary(saved, stream);
  const std::string bytes = stream.str();
  // Together the two bounds leave room for just one tracker body, so a second write of it through
  // the registry would push the size past the upper bound.
  EXPECT_GT(bytes.size(), 167772160U);
  EXPECT_LT(bytes.size(), 167772160U + 2048U);  // a single counter payload

  Saved loaded;
  std::istringstream in(bytes);
  archive::loadBinary(loaded, in);
  auto* count_block = dynamic_cast<UserCountHistoryBlock*>(loaded.blocks[0].get());
  auto* item_block = dynamic_cast<UserItemHistoryBlock*>(loaded.blocks[1].get());
  ASSERT_NE(count_block, nullptr);
  ASSERT_NE(item_block, nullptr);
  // Looking the ids up again in the loaded registry must return the very pointers the loaded
  // blocks hold, which shows the shared objects were rebuilt once and not copied per holder.
  EXPECT_EQ(count_block->tracker(), loaded.trackers.quantityHistoryTracker(0, 0, 0, 2));
  EXPECT_EQ(item_block->collection(), loaded.trackers.itemHistoryCollection(1));
  EXPECT_EQ(count_block->tracker()->history("u", 0)[1], 3.0F);
  EXPECT_EQ(item_block->collection()->historyOf("u").size(), 1U);
}

// A reference id may name any object read earlier: the trackers and histories were taken from
// whatever it named, and the first featurized row crashed.
TEST(TemporalTrackers, EntryReferringToAnotherObjectIsRefused) {
  using test_helpers::archived;
  const std::string entry = archived(uint64_t{1}, uint32_t{7});  // one entry with its id
  test_helpers::expectReferenceToAnotherObjectRefused(
      entry, test_helpers::loadInto(std::make_shared<TemporalTrackers>()),
      "Unable to load TemporalTrackers: field 'trackers' refers to an object of another class.");
  // With a zero-count entry in front, 'trackers' is empty, so the same reference is read as the
  // first entry of 'collections' and the error names that field instead.
  test_helpers::expectReferenceToAnotherObjectRefused(
      archived(uint64_t{0}) + entry, test_helpers::loadInto(std::make_shared<TemporalTrackers>()),
      "Unable to load TemporalTrackers: field 'collections' refers to an object of another "
      "class.");
}

}  // namespace
}  // namespace lumora::dataset

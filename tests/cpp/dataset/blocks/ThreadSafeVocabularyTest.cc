/*
 * Tests a vocabulary that hands out consecutive uids to strings, can be capped at a maximum size,
 * and can be shared by several blocks. Two helpers write and read a vocabulary pointer through the
 * binary archive. The tests cover uid order and the full-vocabulary errors, getString defaults,
 * concurrent insertion from eight threads, the exact saved bytes, round trips, sharing across a
 * saved block group, and archives whose fields contradict one another.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "dataset/BlockArchiveHelpers.h"
#include "lumora/dataset/blocks/StringLookupCategoricalBlock.h"
#include "lumora/dataset/blocks/ThreadSafeVocabulary.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {
namespace {

std::string saveVocabulary(const ThreadSafeVocabularyPtr& vocabulary) {
  std::ostringstream out;
  archive::saveBinary(vocabulary, out);
  return out.str();
}

// Loads into an empty pointer, so the archive itself must create the vocabulary object.
ThreadSafeVocabularyPtr loadVocabulary(const std::string& bytes) {
  std::istringstream in(bytes);
  ThreadSafeVocabularyPtr vocabulary;
  archive::loadBinary(vocabulary, in);
  return vocabulary;
}

TEST(ThreadSafeVocabulary, BoundedGivesConsecutiveUidsUntilFull) {
  ThreadSafeVocabulary vocabulary(3);
  // Uids follow first appearance: "a" gets 0 and "b" gets 1, and "a" again returns 0 without
  // growing the vocabulary.
  EXPECT_EQ(vocabulary.getUid("a"), 0U);
  EXPECT_EQ(vocabulary.getUid("b"), 1U);
  EXPECT_EQ(vocabulary.getUid("a"), 0U);
  EXPECT_EQ(vocabulary.getUid("c"), 2U);
  EXPECT_TRUE(vocabulary.isFull());
  // Once three strings are held, a new one throws, but known strings still resolve and the size
  // stays 3.
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { vocabulary.getUid("d"); },
      "[ThreadSafeVocabulary] Seeing a new string 'd' after seeing max_vocab_size strings.");
  EXPECT_EQ(vocabulary.getUid("b"), 1U);
  EXPECT_EQ(vocabulary.size(), 3U);

  // The locked path, for callers that skipped the full test, has its own message.
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { vocabulary.getUidLocked("d"); }, "Expected 3 unique classes but found new class 'd'.");
  EXPECT_EQ(vocabulary.getUidLocked("c"), 2U);
}

TEST(ThreadSafeVocabulary, ZeroMaximumRejectsTheFirstString) {
  // With a maximum of 0 the very first string is already one too many, and nothing is stored.
  ThreadSafeVocabulary vocabulary(0);
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { vocabulary.getUid("x"); },
      "[ThreadSafeVocabulary] Seeing a new string 'x' after seeing max_vocab_size strings.");
  EXPECT_EQ(vocabulary.size(), 0U);
}

TEST(ThreadSafeVocabulary, GetStringReturnsDefaultsAndChecksTheMaximum) {
  ThreadSafeVocabulary bounded(3);
  bounded.getUid("a");
  bounded.getUid("b");
  // Uid 1 is "b"; uid 2 is below the maximum but unassigned, so the default comes back; uid 3
  // reaches the maximum and throws.
  EXPECT_EQ(bounded.getString(1, "[UNSEEN CLASS]"), "b");
  EXPECT_EQ(bounded.getString(2, "[UNSEEN CLASS]"), "[UNSEEN CLASS]");
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { bounded.getString(3, "[UNSEEN CLASS]"); },
      "[ThreadSafeVocabulary] getString() is called with an invalid uid '3'; uid >= "
      "max_vocab_size (3).");

  ThreadSafeVocabulary unbounded;
  for (int i = 0; i < 1000; i++) {
    EXPECT_EQ(unbounded.getUid(std::to_string(i)), static_cast<uint32_t>(i));
  }
  // Without a maximum there is no bound to check, so an unassigned uid far beyond the 1000 strings
  // just returns the default.
  EXPECT_EQ(unbounded.getString(4000000000U, "none"), "none");
}

TEST(ThreadSafeVocabulary, ConcurrentInsertionsGiveEachStringOneUid) {
  ThreadSafeVocabulary vocabulary;
  std::vector<std::string> strings;
  for (int i = 0; i < 10; i++) {
    strings.push_back("s" + std::to_string(i));
  }
  // Each of eight threads looks up the ten strings 50 times over, each starting at a different
  // offset, so first insertions of the same string race between threads.
  std::vector<std::vector<uint32_t>> uids(8, std::vector<uint32_t>(strings.size() * 50));
#pragma omp parallel for num_threads(8)
  for (int thread = 0; thread < 8; thread++) {
    for (size_t i = 0; i < uids[thread].size(); i++) {
      uids[thread][i] = vocabulary.getUid(strings[(i + thread) % strings.size()]);
    }
  }
  // Exactly ten entries means no string got two uids; the loop below checks that the uids are
  // distinct, below 10, and map back to their strings.
  EXPECT_EQ(vocabulary.size(), 10U);
  std::vector<bool> seen(10, false);
  for (size_t s = 0; s < strings.size(); s++) {
    uint32_t uid = vocabulary.getUid(strings[s]);
    ASSERT_LT(uid, 10U);
    EXPECT_FALSE(seen[uid]);
    seen[uid] = true;
    EXPECT_EQ(vocabulary.getString(uid, ""), strings[s]);
  }
  // Every uid a thread saw during the race must equal the one the vocabulary settled on.
  for (int thread = 0; thread < 8; thread++) {
    for (size_t i = 0; i < uids[thread].size(); i++) {
      EXPECT_EQ(uids[thread][i], vocabulary.getUid(strings[(i + thread) % strings.size()]));
    }
  }
}

TEST(ThreadSafeVocabulary, SavedForm) {
  auto bounded = ThreadSafeVocabulary::make(3);
  bounded->getUid("a");
  const std::vector<uint8_t> expected = {
      0x01, 0, 0, 0x80,  // first occurrence of the pointer
      1,    0, 0, 0,    0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'a', 0, 0, 0, 0,  // map {"a": 0}
      1,    0, 0, 0,    0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'a',              // list ["a"]
      1,    0, 0, 0,                                                          // size
      0,    3, 0, 0,    0};                                                   // maximum 3
  EXPECT_EQ(saveVocabulary(bounded), std::string(expected.begin(), expected.end()));

  std::string unbounded = saveVocabulary(ThreadSafeVocabulary::make());
  EXPECT_EQ(unbounded.back(), '\x01');  // no maximum
}

TEST(ThreadSafeVocabulary, RoundTripKeepsEverything) {
  auto vocabulary = ThreadSafeVocabulary::make(5);
  for (const char* s : {"x", "y", "z"}) {
    vocabulary->getUid(s);
  }
  auto copy = loadVocabulary(saveVocabulary(vocabulary));
  EXPECT_EQ(copy->size(), 3U);
  EXPECT_EQ(copy->maxVocabSize(), std::optional<uint32_t>(5));
  EXPECT_EQ(copy->getString(2, ""), "z");
  EXPECT_EQ(copy->getUid("y"), 1U);
  // A new string after loading continues from the saved size, taking uid 3 after x, y and z.
  EXPECT_EQ(copy->getUid("w"), 3U);

  auto unbounded = loadVocabulary(saveVocabulary(ThreadSafeVocabulary::make()));
  EXPECT_EQ(unbounded->maxVocabSize(), std::nullopt);
}

TEST(ThreadSafeVocabulary, SharingSurvivesLoad) {
  auto vocabulary = ThreadSafeVocabulary::make(4);
  BlockGroup group({StringLookupCategoricalBlock::make(0U, vocabulary),
                    StringLookupCategoricalBlock::make(1U, vocabulary)});
  // Column 0 feeds "cat" and column 1 feeds "dog" into the shared vocabulary, so "cat" gets uid 0
  // and "dog" gets uid 1 in both blocks.
  test_helpers::featurize(group, {"cat", "dog"});
  BlockGroup copy = test_helpers::loadGroup(test_helpers::saveGroup(group));
  auto* first = dynamic_cast<StringLookupCategoricalBlock*>(copy.blocks()[0].get());
  auto* second = dynamic_cast<StringLookupCategoricalBlock*>(copy.blocks()[1].get());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Both reloaded blocks point at one vocabulary object, not at two equal copies.
  EXPECT_EQ(first->vocabulary(), second->vocabulary());
  EXPECT_EQ(first->vocabulary()->getString(1, ""), "dog");
}

// The saved maximum comes from the file: loading must not reserve room for it up front.
TEST(ThreadSafeVocabulary, LoadDoesNotReserveTheSavedMaximum) {
  std::string bytes = saveVocabulary(ThreadSafeVocabulary::make(3));
  uint32_t huge = 0xFFFFFFFF;
  // In the layout shown in SavedForm the last four bytes are the maximum; loading with 0xFFFFFFFF
  // there must still succeed and leave the vocabulary usable.
  std::memcpy(bytes.data() + bytes.size() - sizeof(huge), &huge, sizeof(huge));
  auto loaded = loadVocabulary(bytes);
  EXPECT_EQ(loaded->maxVocabSize(), std::optional<uint32_t>(huge));
  EXPECT_EQ(loaded->getUid("a"), 0U);
}

TEST(ThreadSafeVocabulary, LoadRejectsInconsistentArchives) {
  auto vocabulary = ThreadSafeVocabulary::make(3);
  vocabulary->getUid("a");
  vocabulary->getUid("b");
  const std::string good = saveVocabulary(vocabulary);

  // size field (after the pointer id, the map and the list) claiming 3 strings
  std::string wrong_size = good;
  // Nine bytes from the end: the 4-byte size is followed by the 1-byte flag and the 4-byte
  // maximum.
  size_t size_offset = good.size() - 9;
  wrong_size[size_offset] = 3;
  EXPECT_THROW(loadVocabulary(wrong_size), std::runtime_error);

  // A maximum below the size.
  std::string small_max = good;
  // The maximum's first byte sits four bytes from the end; setting it to 1 leaves two stored
  // strings over a cap of one.
  small_max[good.size() - 4] = 1;
  EXPECT_THROW(loadVocabulary(small_max), std::runtime_error);

  // A flag byte that is not a bool.
  std::string bad_flag = good;
  bad_flag[good.size() - 5] = 7;
  EXPECT_THROW(loadVocabulary(bad_flag), std::runtime_error);

  // Every proper prefix, the empty one included, must throw; any std::exception is accepted.
  for (size_t length = 0; length < good.size(); length++) {
    EXPECT_THROW(loadVocabulary(good.substr(0, length)), std::exception) << length;
  }
}

TEST(ThreadSafeVocabulary, LoadRejectsAListThatDisagreesWithTheMap) {
  // Map {"a": 0}, list ["b"], size 1: counts agree but the entries do not.
  const std::vector<uint8_t> bytes = {0x01, 0, 0, 0x80, 1,   0, 0, 0, 0, 0,   0, 0, 1, 0, 0, 0,
                                      0,    0, 0, 0,    'a', 0, 0, 0, 0, 1,   0, 0, 0, 0, 0, 0,
                                      0,    1, 0, 0,    0,   0, 0, 0, 0, 'b', 1, 0, 0, 0, 1};
  EXPECT_THROW(loadVocabulary(std::string(bytes.begin(), bytes.end())), std::runtime_error);
}

}  // namespace
}  // namespace lumora::dataset

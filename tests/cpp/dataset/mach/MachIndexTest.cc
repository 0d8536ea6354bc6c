/*
 * Tests MachIndex, which maps each entity id to a fixed number of bucket hashes within an output
 * range and keeps, for each bucket, the list of entities in it. The tests cover construction,
 * insertion, erasure and clearing, ranking of buckets, decoding of model outputs into entity
 * scores, and serialization with cereal. Most tests start from smallIndex, a hand-built
 * three-entity index, so each bucket list and each score sum can be traced by hand. The last tests
 * save to a file and to in-memory bytes, then truncate or patch single fields of those bytes to
 * check that loading rejects them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/mach/MachIndex.h"
#include "lumora/module/TarnVector.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset::mach {
namespace {

using Decoded = std::vector<std::pair<uint32_t, double>>;

// Range 10, two hashes: entity 0 in buckets 1 and 2, entity 1 in 2 and 3, entity 2 in 5 and 6.
MachIndex smallIndex() { return MachIndex({{0, {1, 2}}, {1, {2, 3}}, {2, {5, 6}}}, 10, 2); }

// Wraps values as a dense TarnVector in which position i is the activation of bucket i, the form
// that decode and topKNonemptyBuckets read.
TarnVector denseOutput(std::vector<float> values) { return TarnVector::makeDenseVector(values); }

// Tests start from all-zero activations and raise only a few buckets, so only those buckets can
// rank above the rest.
std::vector<float> zeros(size_t n) { return std::vector<float>(n, 0.0F); }

// The three-number form takes the output range, the number of hashes per entity and the number of
// entities, and draws the buckets itself. The expected lists pin the draw exactly, so any change
// to how buckets are drawn breaks this test.
TEST(MachIndex, DrawsTheSameBucketsOnEveryBuild) {
  // 100 buckets, 3 hashes each, entities 0 and 1.
  MachIndex index(100, 3, 2);
  EXPECT_EQ(index.getEntityHashes(0), (std::vector<uint32_t>{26, 31, 92}));
  EXPECT_EQ(index.getEntityHashes(1), (std::vector<uint32_t>{56, 72, 69}));

  // num_hashes == output_range gives every entity a permutation of all buckets.
  MachIndex all(10, 10, 3);
  EXPECT_EQ(all.getEntityHashes(0), (std::vector<uint32_t>{2, 3, 9, 5, 7, 6, 8, 4, 0, 1}));
  // Sorting must give exactly 0 to 9, so no entity is placed twice in the same bucket when it
  // draws as many hashes as there are buckets.
  for (uint32_t entity = 0; entity < 3; entity++) {
    std::vector<uint32_t> hashes = all.getEntityHashes(entity);
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(hashes, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  }
  // Bucket lists follow increasing entity order, as one-by-one insertion leaves them.
  EXPECT_EQ(all.getHashToEntities(4), (std::vector<uint32_t>{0, 1, 2}));
  // Three entities, each in all 10 buckets, leave none of the 10 buckets empty.
  EXPECT_EQ(all.nonemptyBuckets().size(), 10U);
}

// Only the three-number form compares the hash count with the range. Every form rejects a zero
// range, and the map form rejects an empty map with range 0.
TEST(MachIndex, ConstructorsRejectBadSizes) {
  test::expectThrowsMessage<std::invalid_argument>([] { MachIndex(9, 10, 3); },
                                                   "Can't have more hashes than buckets");
  EXPECT_NO_THROW(MachIndex(9, 10));  // the two-number form does not compare them
  // The bound is inclusive: as many hashes as buckets is accepted.
  EXPECT_NO_THROW(MachIndex(10, 10, 1));
  for (auto make : std::vector<std::function<void()>>{
           [] { MachIndex(0, 0); }, [] { MachIndex(0, 0, 0); }, [] { MachIndex({}, 0, 1); }}) {
    EXPECT_THROW(make(), std::invalid_argument);
  }
}

// Each rejected call must throw invalid_argument with the exact message shown.
TEST(MachIndex, InsertRejectsBadEntitiesWithoutTrace) {
  MachIndex index = smallIndex();
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { index.insert(0, {7, 8}); },
      "Manually adding a previously seen label: 0. Please use a new label for any new "
      "insertions.");
  // Entity 9 is new, but it brings one hash where smallIndex expects two.
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { index.insert(9, {7}); },
      "Wrong number of hashes for entity 9 expected 2 hashes but received 1 hashes.");

  // Two-number form: range 10, three hashes per entity.
  MachIndex three(10, 3);
  three.insert(4, {0, 1, 2});
  // The third hash is out of range: the first two buckets must not receive the entity.
  test::expectThrowsMessage<std::invalid_argument>([&] { three.insert(5, {7, 8, 10}); },
                                                   "Invalid hash 10 for index with range 10.");
  // All hashes are checked before any bucket is written: buckets 7 and 8 stay empty, there is
  // still one entity, and only buckets 0, 1 and 2 are nonempty.
  EXPECT_TRUE(three.getHashToEntities(7).empty());
  EXPECT_TRUE(three.getHashToEntities(8).empty());
  EXPECT_EQ(three.numEntities(), 1U);
  EXPECT_EQ(three.nonemptyBuckets().size(), 3U);

  // Entity 5 was never inserted into smallIndex.
  test::expectThrowsMessage<std::invalid_argument>([&] { index.getEntityHashes(5); },
                                                   "Invalid entity in index: 5.");
  // Valid buckets run from 0 to range - 1, so 10 is one past the end.
  test::expectThrowsMessage<std::invalid_argument>([&] { index.getHashToEntities(10); },
                                                   "Invalid hash 10 for index with range 10.");
}

// Sparsity behaves as the share of nonempty buckets: 0 of 10 gives 0, the 5 of 10 in smallIndex
// give 0.5, and 3 of 10 after the erase give 0.3.
TEST(MachIndex, EraseAndClearKeepTheNonEmptySetAndSparsity) {
  MachIndex empty(10, 2);
  EXPECT_EQ(empty.sparsity(), 0.0F);

  MachIndex index = smallIndex();  // buckets 1, 2, 3, 5, 6
  EXPECT_FLOAT_EQ(index.sparsity(), 0.5F);
  index.erase(2);  // the only entity of buckets 5 and 6
  EXPECT_EQ(index.nonemptyBuckets(), (std::unordered_set<uint32_t>{1, 2, 3}));
  // Buckets 1, 2 and 3 remain out of 10, which gives 0.3.
  EXPECT_FLOAT_EQ(index.sparsity(), 0.3F);
  index.erase(0);
  // Bucket 2 held entities 0 and 1. Erasing 0 removes only that entity from the list.
  EXPECT_EQ(index.getHashToEntities(2), (std::vector<uint32_t>{1}));
  // A second erase of the same entity throws, because it is no longer indexed.
  EXPECT_THROW(index.erase(0), std::invalid_argument);

  // clear removes every entity and every bucket list, but the range and the hash count stay as
  // they were.
  index.clear();
  EXPECT_EQ(index.numEntities(), 0U);
  EXPECT_TRUE(index.nonemptyBuckets().empty());
  EXPECT_TRUE(index.getHashToEntities(2).empty());
  EXPECT_EQ(index.outputRange(), 10U);
  EXPECT_EQ(index.numHashes(), 2U);
  index.insert(0, {4, 4});  // usable again; a bucket listed twice holds the entity twice
  EXPECT_EQ(index.getHashToEntities(4), (std::vector<uint32_t>{0, 0}));
  // Both copies of entity 0 leave bucket 4, so no bucket is nonempty afterwards.
  index.erase(0);
  EXPECT_TRUE(index.nonemptyBuckets().empty());
}

// The queue holds (activation, bucket) pairs. Bucket 0 has the highest activation but no entity,
// so it is skipped. Buckets 1 and 5 tie at 0.9, and the larger id, 5, wins.
TEST(MachIndex, TopKNonemptyBucketsSkipsEmptyBucketsAndBreaksTiesByLargerId) {
  MachIndex index = smallIndex();
  std::vector<float> values = zeros(10);
  values[0] = 5.0F;  // bucket 0 has no entity
  values[1] = 0.9F;
  values[5] = 0.9F;
  TopKActivationsQueue top = index.topKNonemptyBuckets(denseOutput(values), 1);
  ASSERT_EQ(top.size(), 1U);
  EXPECT_EQ(top.top(), (std::pair<float, uint32_t>{0.9F, 5}));

  // A dense output longer than the range, or a sparse output that names neuron 10, is out_of_range
  // when the range is 10.
  EXPECT_THROW(index.topKNonemptyBuckets(denseOutput(zeros(11)), 3), std::out_of_range);
  EXPECT_THROW(index.topKNonemptyBuckets(TarnVector::makeSparseVector({2, 10}, {1, 1}), 3),
               std::out_of_range);
}

// The second argument of decode limits how many entities are returned, and the third sets how many
// top buckets are searched for candidates. Each candidate is scored by adding the activations of
// all its buckets, not only the buckets that were searched.
TEST(MachIndex, DecodeScoresEveryEntityOfTheTopBucketsOnce) {
  MachIndex index = smallIndex();
  std::vector<float> values = zeros(10);
  values[1] = 0.9F;
  values[5] = 0.9F;
  values[2] = 0.25F;
  values[6] = 0.05F;
  // One bucket to evaluate: the tie between buckets 1 and 5 goes to 5, whose entity is 2.
  EXPECT_EQ(index.decode(denseOutput(values), 5, 1), (Decoded{{2, double(0.9F + 0.05F)}}));

  // With bucket 5 at zero, the top two buckets are 1 (0.9) and 2 (0.25). Bucket 1 holds entity 0,
  // and bucket 2 holds entities 0 and 1.
  values[5] = 0.0F;
  // Buckets 1 and 2 hold entity 0 twice between them; it is scored once, over all its hashes.
  Decoded decoded = index.decode(denseOutput(values), 10, 2);
  // Entity 0 scores bucket 1 + bucket 2 = 0.9 + 0.25. Entity 1 scores bucket 2 + bucket 3 = 0.25 +
  // 0. Results come out with the higher score first.
  EXPECT_EQ(decoded, (Decoded{{0, double(0.9F + 0.25F)}, {1, double(0.25F)}}));
  // A limit of 1 keeps only the best entity, and a limit of 0 returns nothing.
  EXPECT_EQ(index.decode(denseOutput(values), 1, 2), (Decoded{{0, double(0.9F + 0.25F)}}));
  EXPECT_TRUE(index.decode(denseOutput(values), 0, 2).empty());
}

// Neurons that a sparse output does not list, and positions past the end of a short dense output,
// count as zero activation.
TEST(MachIndex, DecodeReadsMissingNeuronsAsZero) {
  MachIndex index = smallIndex();
  // Sparse: hash 1 of entity 0 and hash 3 of entity 1 are absent; the later entry of neuron 2
  // overwrites the earlier one.
  TarnVector sparse = TarnVector::makeSparseVector({2, 9, 2}, {0.1F, 0.0F, 0.5F});
  // Only the top bucket is searched: bucket 2, at 0.5, which holds entities 0 and 1. Entity 0
  // scores bucket 1 (absent, so 0) + 0.5, and entity 1 scores 0.5 + bucket 3 (absent, so 0).
  Decoded decoded = index.decode(sparse, 10, 1);
  ASSERT_EQ(decoded.size(), 2U);
  EXPECT_EQ(decoded[0].second, 0.5);
  EXPECT_EQ(decoded[1].second, 0.5);

  // A dense output shorter than the range is read only below its length.
  Decoded short_dense = index.decode(denseOutput({0.0F, 0.5F, 0.25F}), 10, 1);
  EXPECT_EQ(short_dense, (Decoded{{0, 0.75}}));
  // The top bucket is now 2 (0.25). Entity 0 scores 0 + 0.25, and entity 1 scores 0.25 + bucket 3,
  // which lies past the length of 3, so 0.
  short_dense = index.decode(denseOutput({0.0F, 0.0F, 0.25F}), 10, 1);
  EXPECT_EQ(short_dense, (Decoded{{0, 0.25}, {1, 0.25}}));
}

// The index is changed before saving, by adding entity 7 in buckets 2 and 9 and erasing entity 1
// from buckets 2 and 3, so the round trip has to carry those edits.
TEST(MachIndex, SaveAndLoadKeepEverything) {
  test::TempDir dir;
  MachIndex index = smallIndex();
  index.insert(7, {2, 9});
  index.erase(1);
  index.save(dir.file("index.bin"));
  std::shared_ptr<MachIndex> loaded = MachIndex::load(dir.file("index.bin"));
  EXPECT_EQ(loaded->entityToHashes(), index.entityToHashes());
  for (uint32_t bucket = 0; bucket < 10; bucket++) {
    EXPECT_EQ(loaded->getHashToEntities(bucket), index.getHashToEntities(bucket));
  }
  // Bucket 2 lost entity 1 and gained entity 7 after entity 0.
  EXPECT_EQ(loaded->getHashToEntities(2), (std::vector<uint32_t>{0, 7}));
  EXPECT_EQ(loaded->numHashes(), 2U);
  EXPECT_EQ(loaded->nonemptyBuckets(), index.nonemptyBuckets());

  // A missing file fails with a runtime_error that names the path.
  test::expectThrowsMessage<std::runtime_error>(
      [&] { MachIndex::load(dir.file("nope")); },
      "Unable to open input file '" + dir.file("nope") + "'");
}

// Writes the index into an in-memory cereal binary archive, so a test can edit the bytes before
// loading them.
std::string serialize(const MachIndex& index) {
  std::ostringstream out;
  cereal::BinaryOutputArchive archive(out);
  index.save(archive);
  return out.str();
}

// The index built by make(1, 1) is only a target to load into. What matters is whether loadBinary
// throws.
void loadBytes(const std::string& bytes) {
  std::istringstream in(bytes);
  std::shared_ptr<MachIndex> index = MachIndex::make(1, 1);
  archive::loadBinary(*index, in);
}

// Overwrites sizeof(T) bytes at offset with the raw value in host byte order. The offsets in the
// cases below assume the layout noted in LoadRejectsCorruptInput.
template <class T>
void put(std::string& bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// The index has range 10 and two hashes, with entity 3 in buckets 1 and 2.
TEST(MachIndex, LoadRejectsCorruptInput) {
  MachIndex index(10, 2);
  index.insert(3, {1, 2});
  const std::string good = serialize(index);
  // Layout: u64 1, u32 3, u64 2, u32 1, u32 2, u64 10, buckets..., u32 2.
  EXPECT_NO_THROW(loadBytes(good));
  // Every strict prefix, including the empty one, must fail to load.
  for (size_t length = 0; length < good.size(); length++) {
    EXPECT_ANY_THROW(loadBytes(good.substr(0, length))) << "truncated at " << length;
  }

  struct Case {
    size_t offset;
    uint64_t value;
    bool is_u64;
    std::string message;
  };
  // 8 + 4 + 8 + 8 = 28 is the offset of the u64 10 that follows the two hashes of entity 3.
  const size_t buckets_at = 8 + 4 + 8 + 8;
  // The five patches are: an entity count of 2^40; entity 3's second hash (offset 24) set to 10,
  // outside the range; its first hash (offset 20) set to 4, so bucket 1 lists an entity that no
  // longer hashes there; the u64 at 28 set to 0; and the last u32 changed from 2 to 3.
  std::vector<Case> cases = {
      {0, uint64_t(1) << 40, true, "claims 1099511627776 elements"},
      {8 + 4 + 8 + 4, 10, false, "Invalid hash 10 for index with range 10."},
      {8 + 4 + 8, 4, false, "bucket 1 lists entity 3"},
      {buckets_at, 0, true, "an output range of 0 buckets"},
      {good.size() - 4, 3, false, "Wrong number of hashes for entity 3"},
  };
  // Each case patches a fresh copy of the good bytes. Only runtime_error is caught here, so any
  // other exception type escapes and fails the test.
  for (const Case& c : cases) {
    std::string bad = good;
    if (c.is_u64) {
      put<uint64_t>(bad, c.offset, c.value);
    } else {
      put<uint32_t>(bad, c.offset, static_cast<uint32_t>(c.value));
    }
    try {
      loadBytes(bad);
      // Reaching this line means the corrupted bytes loaded without error.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace lumora::dataset::mach

/*
 * Tests for SampledHashTable, a set of hash tables whose buckets are fixed-size reservoirs filled
 * by a per-bucket counter and a table of random numbers. put and parse build and split the raw
 * saved form: four u64 sizes, then buckets, counters and random numbers, each a u64 count followed
 * by u32 entries. bucketOf reads one bucket of a one-table table. draws replays std::mt19937 so
 * that the tests can predict each slot. The cases cover replacement, queries, clearing, the
 * maxElement bound, label insertion, exact bytes, round trips, validation on construction and
 * load, and results that do not depend on the OpenMP thread count.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "TestUtils.h"
#include "lumora/hashtable/SampledHashTable.h"
#include "lumora/module/archive_utils.h"

namespace lumora::hashtable {

namespace {

/// Appends the little-endian bytes of `value` to `bytes`.
template <class T>
void put(std::string& bytes, T value) {
  // Copies the object's bytes as they lie in memory.
  bytes.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

/// The saved form split into its fields.
struct SavedForm {
  // In this order at the front of the saved form, each 8 bytes wide.
  uint64_t num_tables, reservoir_size, range, max_rand;
  std::vector<uint32_t> buckets, counters, random_numbers;
};

// Reads without bounds checks, so it only suits bytes that saveToStream produced; the final
// EXPECT_EQ confirms every byte was used.
SavedForm parse(const std::string& bytes) {
  SavedForm form{};
  size_t position = 0;
  auto read = [&](auto& value) {
    std::memcpy(&value, bytes.data() + position, sizeof(value));
    position += sizeof(value);
  };
  auto readVector = [&](std::vector<uint32_t>& vec) {
    uint64_t count;
    read(count);
    vec.resize(count);
    // Four bytes per entry, since every stored array holds uint32_t.
    std::memcpy(vec.data(), bytes.data() + position, count * 4);
    position += count * 4;
  };
  read(form.num_tables);
  read(form.reservoir_size);
  read(form.range);
  read(form.max_rand);
  readVector(form.buckets);
  readVector(form.counters);
  readVector(form.random_numbers);
  EXPECT_EQ(position, bytes.size());
  return form;
}

std::string saved(const SampledHashTable& table) {
  std::stringstream stream;
  table.saveToStream(stream);
  return stream.str();
}

std::shared_ptr<SampledHashTable> loaded(const std::string& bytes) {
  std::stringstream stream(bytes);
  return SampledHashTable::loadFromStream(stream);
}

/// The labels of bucket `bucket` of table 0 of a one-table table, in slot order.
std::vector<uint32_t> bucketOf(const SampledHashTable& table, uint32_t bucket) {
  std::vector<uint32_t> labels;
  // One hash per table is expected, so the address of a single bucket number is enough for a
  // one-table table; only the bucket's valid slots are listed.
  table.queryByVector(&bucket, labels);
  return labels;
}

/// The first `count` draws of std::mt19937(seed).
std::vector<uint32_t> draws(uint32_t seed, size_t count) {
  std::mt19937 generator(seed);
  std::vector<uint32_t> values(count);
  for (uint32_t& value : values) {
    value = generator();
  }
  return values;
}

}  // namespace

TEST(SampledHashTable, ThirdInsertionOfReservoirTwoReplacesOrIsDropped) {
  bool replaced = false;
  bool dropped = false;
  for (uint32_t seed = 0; seed < 20; seed++) {
    // Arguments: 1 table, reservoir 2, range 4, this seed, max_rand 10.
    SampledHashTable table(1, 2, 4, seed, 10);
    std::vector<uint32_t> labels = {10, 11, 12};
    std::vector<uint32_t> hashes = {3, 3, 3};
    table.insert(3, labels.data(), hashes.data());

    // random_numbers[2] is the second draw: entry 0 is not drawn.
    uint64_t slot = draws(seed, 2)[1] % 3;
    // The third item has counter 2 and draws slot random_numbers[2] mod 3. A result of 0 or 1
    // overwrites that slot; a result of 2 drops the item and leaves {10, 11}.
    std::vector<uint32_t> expected = {10, 11};
    if (slot < 2) {
      expected[slot] = 12;
      replaced = true;
    } else {
      dropped = true;
    }
    EXPECT_EQ(bucketOf(table, 3), expected) << "seed " << seed;
    // All three items went to bucket 3, so every other bucket stays empty.
    for (uint32_t other : {0u, 1u, 2u}) {
      EXPECT_TRUE(bucketOf(table, other).empty());
    }
  }
  // Twenty seeds are enough to reach both branches, so neither outcome goes untested.
  EXPECT_TRUE(replaced && dropped);
}

TEST(SampledHashTable, CounterThatIsAMultipleOfMaxRandReplacesSlotZero) {
  // Range 1 sends all four items to bucket 0; reservoir 2 and max_rand 3 make the fourth item's
  // counter 3 wrap to random_numbers[0].
  SampledHashTable table(1, 2, 1, 5, 3);
  std::vector<uint32_t> hashes(4, 0);
  table.insertSequential(4, 100, hashes.data());
  std::vector<uint32_t> expected = {100, 101};
  // The third item follows the same rule as in the test above, here with seed 5.
  uint64_t third = draws(5, 2)[1] % 3;
  if (third < 2) {
    expected[third] = 102;
  }
  expected[0] = 103;  // counter 3: random_numbers[0] = 0, and 0 mod 4 is slot 0
  EXPECT_EQ(bucketOf(table, 0), expected);
}

// A long run into one bucket, below and past max_rand, ends with the slots of the plain
// reservoir rule: item number c + 1 (c >= reservoir) takes slot random_numbers[c mod max_rand]
// mod (c + 1) when that is below the reservoir size.
TEST(SampledHashTable, LongRunsFollowThePlainReservoirRule) {
  for (uint64_t max_rand : {1, 7, 1000}) {
    const uint32_t seed = 11;
    const uint64_t reservoir = 3;
    const uint32_t items = 400;
    SampledHashTable table(1, reservoir, 2, seed, max_rand);
    std::vector<uint32_t> hashes(items, 1);
    table.insertSequential(items, 1000, hashes.data());

    // Models the random numbers: entry 0 is 0 and entries 1 to max_rand − 1 are the first draws.
    // With max_rand 1 nothing is copied, every slot is 0 mod (c + 1) = 0, and each overflowing
    // item overwrites slot 0.
    std::vector<uint32_t> random_numbers(max_rand, 0);
    std::vector<uint32_t> drawn = draws(seed, max_rand);
    std::copy(drawn.begin(), drawn.end() - 1, random_numbers.begin() + 1);
    std::vector<uint32_t> expected;
    for (uint64_t count = 0; count < items; count++) {
      const auto label = static_cast<uint32_t>(1000 + count);
      if (count < reservoir) {
        expected.push_back(label);
        continue;
      }
      // Example with max_rand 7: the fourth item (count 3) takes random_numbers[3], the third
      // draw, mod 4.
      const uint64_t slot = uint64_t{random_numbers[count % max_rand]} % (count + 1);
      if (slot < reservoir) {
        expected[slot] = label;
      }
    }
    EXPECT_EQ(bucketOf(table, 1), expected) << "max_rand " << max_rand;
  }
}

TEST(SampledHashTable, QueriesListPerTableOncePerSetAndCountOccurrences) {
  // Three tables; label 7 shares the query's bucket in tables 0 and 2, label 8 in table 1.
  SampledHashTable table(3, 4, 8, 1, 100);
  std::vector<uint32_t> labels = {7, 8};
  // Laid out item by item: label 7 hashes to buckets 2, 5, 4 in tables 0 to 2. The query {2, 3, 4}
  // therefore meets 7 in table 0, 8 in table 1 and 7 in table 2.
  std::vector<uint32_t> hashes = {2, 5, 4, /* label 8: */ 1, 3, 6};
  table.insert(2, labels.data(), hashes.data());
  std::vector<uint32_t> query = {2, 3, 4};

  std::vector<uint32_t> by_vector;
  table.queryByVector(query.data(), by_vector);
  // One entry per table, in table order, with repeats kept.
  EXPECT_EQ(by_vector, (std::vector<uint32_t>{7, 8, 7}));

  std::unordered_set<uint32_t> by_set;
  table.queryBySet(query.data(), by_set);
  // The set form drops the second 7.
  EXPECT_EQ(by_set, (std::unordered_set<uint32_t>{7, 8}));

  std::vector<uint32_t> counts(9, 0);
  // The counts are indexed by label, so nine entries cover label 8.
  table.queryByCount(query.data(), counts);
  EXPECT_EQ(counts[7], 2u);
  EXPECT_EQ(counts[8], 1u);

  // A count list too short for a found label is refused before anything is counted.
  std::vector<uint32_t> short_counts(8, 0);
  test::expectThrowsMessage<std::out_of_range>(
      [&] { table.queryByCount(query.data(), short_counts); },
      "Label 8 found by the query is not below the size 8 of the count list.");
  EXPECT_EQ(short_counts, std::vector<uint32_t>(8, 0));
}

TEST(SampledHashTable, ClearEmptiesBucketsAndRefillsFromSlotZero) {
  // 2 tables, reservoir 2, range 4. Items 0 and 1 both hash to bucket 1 in table 0 and to bucket 2
  // in table 1.
  SampledHashTable table(2, 2, 4, 3, 10);
  std::vector<uint32_t> hashes = {1, 2, 1, 2};
  table.insertSequential(2, 0, hashes.data());
  EXPECT_EQ(table.maxElement(), 1u);

  table.clearTables();
  // After clearing, no slot is valid, so the maximum is back to 0.
  EXPECT_EQ(table.maxElement(), 0u);
  std::unordered_set<uint32_t> found;
  table.queryBySet(hashes.data(), found);
  EXPECT_TRUE(found.empty());

  // Label 50 takes slot 0 of each queried bucket, and the old labels 0 and 1 no longer show, so
  // clearing reset the counters that decide the valid slots.
  table.insertSequential(1, 50, hashes.data());
  std::vector<uint32_t> listed;
  table.queryByVector(hashes.data(), listed);
  EXPECT_EQ(listed, (std::vector<uint32_t>{50, 50}));
}

TEST(SampledHashTable, MaxElementReadsOnlyValidSlots) {
  SampledHashTable table(2, 3, 4, 3, 10);
  // An empty table reports 0.
  EXPECT_EQ(table.maxElement(), 0u);
  std::vector<uint32_t> labels = {4, 90, 17};
  std::vector<uint32_t> hashes = {0, 1, 2, 3, 3, 3};
  // Item by item across 2 tables: 4 goes to buckets {0, 1}, 90 to {2, 3} and 17 to {3, 3}. Label
  // 90 is the largest.
  table.insert(3, labels.data(), hashes.data());
  EXPECT_EQ(table.maxElement(), 90u);
  table.clearTables();
  table.insert(1, labels.data(), hashes.data());  // slot 0 again; slot of 90 is stale now
  // Only slots below each bucket's counter are read, so the stale 90 that is still stored is
  // ignored.
  EXPECT_EQ(table.maxElement(), 4u);
}

// The loader's bound covers stale slots too, and stops standing in once anything is inserted.
TEST(SampledHashTable, MaxElementBoundAfterLoadingCoversEverySlot) {
  SampledHashTable table(2, 3, 4, 3, 10);
  std::vector<uint32_t> labels = {4, 90, 17};
  std::vector<uint32_t> hashes = {0, 1, 2, 3, 3, 3};
  table.insert(3, labels.data(), hashes.data());
  table.clearTables();
  table.insert(1, labels.data(), hashes.data());
  // Before any save, the bound equals maxElement, which is 4.
  EXPECT_EQ(table.maxElementBound(), 4u);

  auto back = loaded(saved(table));
  EXPECT_EQ(back->maxElement(), 4u);
  // The bucket array that was saved still holds 90 in a slot that no counter reaches.
  EXPECT_EQ(back->maxElementBound(), 90u);
  back->insert(1, labels.data() + 2, hashes.data());
  // After a real insertion the bound is the true maximum again: max(4, 17) = 17.
  EXPECT_EQ(back->maxElementBound(), 17u);

  auto again = loaded(saved(table));
  std::unordered_set<uint32_t> store = {5};
  // A label insertion also ends the loaded bound; the bound and maxElement agree afterwards.
  again->queryWithLabelInsertion(hashes.data() + 4, store, 10);
  EXPECT_EQ(again->maxElementBound(), again->maxElement());
}

TEST(SampledHashTable, LabelInsertionAtTheLimitCollectsNothingButInserts) {
  // 2 tables, reservoir 4, range 8. Labels 100 and 101 share bucket 3 in table 0 and bucket 5 in
  // table 1.
  SampledHashTable table(2, 4, 8, 9, 100);
  std::vector<uint32_t> labels = {100, 101};
  std::vector<uint32_t> hashes = {3, 5, 3, 5};
  table.insert(2, labels.data(), hashes.data());

  std::unordered_set<uint32_t> store = {1, 2};
  // The room is the limit minus the store's size, here 2 − 2 = 0. Nothing is collected, and the
  // store's labels are inserted into each queried bucket.
  table.queryWithLabelInsertion(hashes.data(), store, 2);
  EXPECT_EQ(store, (std::unordered_set<uint32_t>{1, 2}));

  for (uint32_t t = 0; t < 2; t++) {
    std::vector<uint32_t> query = {3, 5};
    std::vector<uint32_t> listed;
    table.queryByVector(query.data(), listed);
    // Two old labels and two inserted ones per table, over 2 tables.
    ASSERT_EQ(listed.size(), 8u);
    // Each table: the two old labels, then the store's labels in the store's order.
    std::vector<uint32_t> table_labels(listed.begin() + 4 * t, listed.begin() + 4 * t + 4);
    EXPECT_EQ(table_labels[0], 100u);
    EXPECT_EQ(table_labels[1], 101u);
    // The inserted labels follow the set's iteration order, so they are compared as a set.
    EXPECT_EQ((std::unordered_set<uint32_t>{table_labels[2], table_labels[3]}), store);
  }
}

TEST(SampledHashTable, LabelInsertionTakesUpToTheRoomAndSkipsFoundLabels) {
  SampledHashTable table(2, 4, 8, 9, 100);
  std::vector<uint32_t> labels = {7, 8, 9};
  // Label 8 is also in bucket 1 of table 0, and label 9 goes to bucket 5 there.
  std::vector<uint32_t> hashes = {1, 6, 1, 2, 5, 2};  // table 0: {7, 8} in bucket 1
  table.insert(3, labels.data(), hashes.data());
  std::vector<uint32_t> query = {1, 2};  // table 1: {8, 9} in bucket 2
  std::string before = saved(table);

  // Room 9: everything is taken; label 7 is among it, so nothing is inserted.
  std::unordered_set<uint32_t> store = {7};
  table.queryWithLabelInsertion(query.data(), store, 10);
  EXPECT_EQ(store, (std::unordered_set<uint32_t>{7, 8, 9}));
  // Identical bytes show that neither counters nor slots moved.
  EXPECT_EQ(saved(table), before);

  // Room 1: the first label of table 0 is taken and the visit stops there; label 1 is inserted.
  store = {1};
  table.queryWithLabelInsertion(query.data(), store, 2);
  EXPECT_EQ(store, (std::unordered_set<uint32_t>{1, 7}));
  std::vector<uint32_t> listed;
  table.queryByVector(query.data(), listed);
  // Table 0 lists {7, 8} then 1, and table 1 lists {8, 9} then 1.
  EXPECT_EQ(listed, (std::vector<uint32_t>{7, 8, 1, 8, 9, 1}));
}

TEST(SampledHashTable, LabelInsertionIntoAFullBucketAlwaysReplaces) {
  for (uint32_t seed = 0; seed < 4; seed++) {
    // One table, reservoir 2, range 2, max_rand 7; two sequential labels 20 and 21 fill bucket 0.
    SampledHashTable table(1, 2, 2, seed, 7);
    std::vector<uint32_t> hashes = {0, 0};
    table.insertSequential(2, 20, hashes.data());
    std::unordered_set<uint32_t> store = {5};
    table.queryWithLabelInsertion(hashes.data(), store, 1);  // room 0: collects nothing

    // random_numbers[(5 × 13) mod 7 = 2] is the second draw.
    std::vector<uint32_t> expected = {20, 21};
    // The draw is reduced mod the reservoir size 2 rather than mod a count, so some slot is always
    // overwritten.
    expected[draws(seed, 2)[1] % 2] = 5;
    EXPECT_EQ(bucketOf(table, 0), expected) << "seed " << seed;
  }
}

TEST(SampledHashTable, SavedFormHoldsTheFieldsInOrder) {
  // One table, reservoir 2, range 2, max_rand 3; label 77 goes to bucket 1.
  SampledHashTable table(1, 2, 2, 42, 3);
  std::vector<uint32_t> hashes = {1};
  table.insertSequential(1, 77, hashes.data());

  std::string expected;
  // Header: num_tables, reservoir_size, range, max_rand.
  for (uint64_t field : {1, 2, 2, 3}) {
    put<uint64_t>(expected, field);
  }
  // 1 × 2 buckets × 2 slots = 4 entries; 77 sits at index 2, slot 0 of bucket 1.
  put<uint64_t>(expected, 4);
  for (uint32_t slot : {0u, 0u, 77u, 0u}) {
    put(expected, slot);
  }
  // One counter per bucket: bucket 1 has seen one item.
  put<uint64_t>(expected, 2);
  put<uint32_t>(expected, 0);
  put<uint32_t>(expected, 1);
  // max_rand entries; entry 0 is 0 and is not drawn.
  put<uint64_t>(expected, 3);
  put<uint32_t>(expected, 0);
  put<uint32_t>(expected, 1608637542);  // the first draw of std::mt19937(42)
  put<uint32_t>(expected, draws(42, 2)[1]);
  EXPECT_EQ(saved(table), expected);
}

TEST(SampledHashTable, RoundTripContinuesTheSameReservoirDecisions) {
  test::TempDir dir;
  SampledHashTable table(4, 3, 16, 11, 50);
  std::mt19937 generator(3);
  std::vector<uint32_t> first(200 * 4);
  std::vector<uint32_t> second(300 * 4);
  for (uint32_t& hash : first) {
    hash = generator() % 16;
  }
  for (uint32_t& hash : second) {
    hash = generator() % 16;
  }
  // The first 200 items; the remaining 300 follow after the round trip.
  table.insertSequential(200, 0, first.data());

  std::shared_ptr<SampledHashTable> from_stream = loaded(saved(table));
  table.saveToFile(dir.file("table.bin"));
  std::shared_ptr<SampledHashTable> from_file =
      SampledHashTable::loadFromFile(dir.file("table.bin"));
  // The stream copy saves the same bytes as the original.
  EXPECT_EQ(saved(*from_stream), saved(table));
  EXPECT_EQ(from_file->numTables(), 4u);
  EXPECT_EQ(from_file->reservoirSize(), 3u);
  EXPECT_EQ(from_file->tableRange(), 16u);
  EXPECT_EQ(from_file->maxRand(), 50u);

  // The same 300 further items give the same bytes in all three tables only if the loaded counters
  // and random numbers carry on the original's reservoir decisions.
  table.insertSequential(300, 200, second.data());
  from_stream->insertSequential(300, 200, second.data());
  from_file->insertSequential(300, 200, second.data());
  EXPECT_EQ(saved(*from_stream), saved(table));
  EXPECT_EQ(saved(*from_file), saved(table));
}

TEST(SampledHashTable, SavesThroughTheBasePointerUnderItsRegisteredName) {
  // make returns a shared pointer that converts to the base type, so the save goes through the
  // polymorphic path.
  std::shared_ptr<HashTable<uint32_t>> table = SampledHashTable::make(2, 2, 4, 1, 10);
  std::vector<uint32_t> hashes = {1, 3, 2, 0};
  table->insertSequential(2, 8, hashes.data());
  std::stringstream stream;
  archive::saveBinary(table, stream);
  EXPECT_NE(stream.str().find("lumora::hashtable::SampledHashTable"), std::string::npos);

  std::shared_ptr<HashTable<uint32_t>> back;
  archive::loadBinary(back, stream);
  // The loaded base pointer must hold a SampledHashTable again.
  auto sampled = std::dynamic_pointer_cast<SampledHashTable>(back);
  ASSERT_NE(sampled, nullptr);
  EXPECT_EQ(saved(*sampled), saved(*std::dynamic_pointer_cast<SampledHashTable>(table)));
}

// How a neuron index holds its table: a pointer of exactly the table's type, written with the
// polymorphic marker 0x40000000, the pointer id with the high bit, then the body.
TEST(SampledHashTable, SavesThroughAPointerOfItsOwnType) {
  std::shared_ptr<SampledHashTable> table = SampledHashTable::make(1, 2, 4, 1, 5);
  std::vector<uint32_t> hashes = {3};
  table->insertSequential(1, 6, hashes.data());
  std::stringstream stream;
  archive::saveBinary(table, stream);
  std::string expected;
  put<uint32_t>(expected, 0x40000000);
  put<uint32_t>(expected, 0x80000001);
  // The body after these eight bytes equals saveToStream's output.
  expected += saved(*table);
  EXPECT_EQ(stream.str(), expected);

  std::shared_ptr<SampledHashTable> back;
  archive::loadBinary(back, stream);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(saved(*back), saved(*table));
}

TEST(SampledHashTable, OutOfRangeHashLeavesTheTableUnchanged) {
  // 2 tables, reservoir 2, range 8; valid hashes are 0 to 7.
  SampledHashTable table(2, 2, 8, 1, 10);
  std::vector<uint32_t> hashes = {1, 2, 3, 4};
  table.insertSequential(2, 0, hashes.data());
  std::string before = saved(table);

  std::vector<uint32_t> bad = {1, 2, 3, 4, 5, 8};  // the last item's hash for table 1
  // Only the third item is bad, yet the first two are not inserted either: the check covers the
  // whole batch before any change.
  test::expectThrowsMessage<std::out_of_range>([&] { table.insertSequential(3, 10, bad.data()); },
                                               "Hash value 8 is not below the hash table range 8.");
  std::vector<uint32_t> labels = {1, 2, 3};
  EXPECT_THROW(table.insert(3, labels.data(), bad.data()), std::out_of_range);
  EXPECT_EQ(saved(table), before);

  std::vector<uint32_t> bad_query = {9, 0};
  std::unordered_set<uint32_t> found;
  std::vector<uint32_t> listed;
  std::vector<uint32_t> counts(10);
  // Each query form rejects hash 9 in table 0.
  EXPECT_THROW(table.queryBySet(bad_query.data(), found), std::out_of_range);
  EXPECT_THROW(table.queryByVector(bad_query.data(), listed), std::out_of_range);
  EXPECT_THROW(table.queryByCount(bad_query.data(), counts), std::out_of_range);
  EXPECT_THROW(table.queryWithLabelInsertion(bad_query.data(), found, 5), std::out_of_range);
  EXPECT_EQ(saved(table), before);
}

TEST(SampledHashTable, GatheredLabelInsertionsMatchTheQueriesOneByOne) {
  // Full buckets of two slots, so that the order of the insertions decides what stays. Enough
  // insertions that the tables go to several threads.
  constexpr uint64_t kTables = 4;
  constexpr uint64_t kInsertions = 3000;
  SampledHashTable gathered(kTables, 2, 8, 3, 50);
  SampledHashTable one_by_one(kTables, 2, 8, 3, 50);
  std::mt19937 generator(11);
  std::vector<uint32_t> hashes(kInsertions * kTables);
  std::vector<uint32_t> labels(kInsertions);
  std::vector<const uint32_t*> queries(kInsertions);
  for (uint64_t i = 0; i < kInsertions; i++) {
    for (uint64_t t = 0; t < kTables; t++) {
      hashes[i * kTables + t] = generator() % 8;
    }
    labels[i] = generator() % 1000;
    queries[i] = hashes.data() + i * kTables;
    std::unordered_set<uint32_t> store = {labels[i]};
    one_by_one.queryWithLabelInsertion(queries[i], store, 1);  // room 0: inserts the label
  }
  // Takes a pointer to each query's hash row and one label per query; the result must match
  // running the queries one at a time in order.
  gathered.insertMissingLabels(kInsertions, queries.data(), labels.data());
  EXPECT_EQ(saved(gathered), saved(one_by_one));

  // A hash out of range anywhere inserts nothing.
  std::string before = saved(gathered);
  std::vector<uint32_t> bad = {1, 2, 3, 8};
  // Row 7 now holds hash 8 in table 3, which is out of range 8.
  queries[7] = bad.data();
  EXPECT_THROW(gathered.insertMissingLabels(kInsertions, queries.data(), labels.data()),
               std::out_of_range);
  EXPECT_EQ(saved(gathered), before);
}

TEST(SampledHashTable, RefusesZeroAndOversizedSizes) {
  struct Case {
    uint64_t num_tables, reservoir_size, range, max_rand;
    std::string message;
  };
  // 2^31 tables pass the below-2^32 check, so this case reaches the size check: 2^31 × 2^31 × 2^31
  // = 2^93 slots.
  const uint64_t big = uint64_t{1} << 31;
  std::vector<Case> cases = {
      {0, 2, 4, 10, "Invalid SampledHashTable: num_tables must be positive."},
      {1, 0, 4, 10, "Invalid SampledHashTable: reservoir_size must be positive."},
      {1, 2, 0, 10, "Invalid SampledHashTable: range must be positive."},
      {1, 2, 4, 0, "Invalid SampledHashTable: max_rand must be positive."},
      {uint64_t{1} << 32, 1, 1, 1,
       "Invalid SampledHashTable: num_tables must be below 2^32, got 4294967296."},
      {big, big, big, 1,
       "Invalid SampledHashTable: 2147483648 tables × 2147483648 buckets × 2147483648 slots do "
       "not fit in memory."},
  };
  for (const Case& c : cases) {
    test::expectThrowsMessage<std::invalid_argument>(
        [&] { SampledHashTable(c.num_tables, c.reservoir_size, c.range, 1, c.max_rand); },
        c.message);
  }
}

TEST(SampledHashTable, TruncatedSavesThrow) {
  SampledHashTable table(2, 2, 3, 4, 5);
  std::vector<uint32_t> hashes = {0, 1, 2, 2};
  table.insertSequential(2, 1, hashes.data());
  std::string bytes = saved(table);
  // Every proper prefix, including the empty one, must throw; the full bytes must load.
  for (size_t length = 0; length < bytes.size(); length++) {
    EXPECT_THROW(loaded(bytes.substr(0, length)), std::runtime_error) << length;
  }
  EXPECT_NO_THROW(loaded(bytes));
}

TEST(SampledHashTable, CorruptedSavesThrow) {
  // 2 tables, reservoir 2, range 3, max_rand 5. The saved form is 32 + (8 + 48) + (8 + 24) + (8 +
  // 20) = 148 bytes.
  SampledHashTable table(2, 2, 3, 4, 5);
  const std::string bytes = saved(table);
  // Offsets in the saved form: four u64 sizes, then the bucket count at 32 (12 slots), the
  // counter count at 88 (6 counters), the random-number count at 120.
  auto patched = [&](size_t offset, uint64_t value) {
    std::string copy = bytes;
    std::memcpy(copy.data() + offset, &value, sizeof(value));
    return copy;
  };
  struct Case {
    std::string bytes;
    std::string message;
  };
  std::vector<Case> cases = {
      {patched(32, 5),
       "Unable to load SampledHashTable: field 'buckets' holds 5 entries but "
       "num_tables × range × reservoir_size is 12."},
      {patched(32, uint64_t{1} << 40),
       "Unable to load SampledHashTable: field 'buckets' claims 1099511627776 elements of 4 bytes "
       "but only 108 bytes remain in the input."},
      {patched(88, 7),
       "Unable to load SampledHashTable: field 'counters' holds 7 entries but "
       "num_tables × range is 6."},
      {patched(24, 4),
       "Unable to load SampledHashTable: field 'random_numbers' holds 5 entries "
       "but max_rand is 4."},
      {patched(8, 0), "Unable to load SampledHashTable: reservoir_size must be positive."},
      {patched(0, uint64_t{1} << 32),
       "Unable to load SampledHashTable: num_tables must be below 2^32, got 4294967296."},
      {patched(16, uint64_t{1} << 62),
       "Unable to load SampledHashTable: 2 tables × 4611686018427387904 buckets × 2 slots do not "
       "fit in memory."},
  };
  for (const Case& c : cases) {
    test::expectThrowsMessage<std::runtime_error>([&] { loaded(c.bytes); }, c.message);
  }
}

TEST(SampledHashTable, ParallelInsertionMatchesASerialCount) {
  constexpr uint64_t kIds = 100'000;
  constexpr uint64_t kTables = 64;
  constexpr uint64_t kRange = 512;
  constexpr uint64_t kReservoir = 8;
  std::vector<uint32_t> hashes(kIds * kTables);
  std::mt19937 generator(17);
  for (uint32_t& hash : hashes) {
    hash = generator() % kRange;
  }
  std::vector<uint32_t> serial_counts(kTables * kRange, 0);
  for (uint64_t i = 0; i < kIds; i++) {
    for (uint64_t t = 0; t < kTables; t++) {
      serial_counts[t * kRange + hashes[i * kTables + t]]++;
    }
  }

  // The caller's thread count is restored afterwards, so other tests are not affected.
  int threads_before = omp_get_max_threads();
  omp_set_num_threads(8);
  SampledHashTable parallel(kTables, kReservoir, kRange, 5, 10000);
  parallel.insertSequential(kIds, 0, hashes.data());
  omp_set_num_threads(1);
  SampledHashTable serial(kTables, kReservoir, kRange, 5, 10000);
  serial.insertSequential(kIds, 0, hashes.data());
  omp_set_num_threads(threads_before);

  SavedForm form = parse(saved(parallel));
  // Same counts as a serial tally: no counter increment is lost across threads.
  EXPECT_EQ(form.counters, serial_counts);
  for (uint64_t bucket = 0; bucket < kTables * kRange; bucket++) {
    uint64_t table = bucket / kRange;
    // Only the first min(counter, reservoir) slots of a bucket hold labels.
    uint64_t valid = std::min<uint64_t>(form.counters[bucket], kReservoir);
    std::unordered_set<uint32_t> seen;
    for (uint64_t s = 0; s < valid; s++) {
      uint32_t label = form.buckets[bucket * kReservoir + s];
      ASSERT_LT(label, kIds);
      // Each valid label is a real item whose hash in this table is this bucket, and it appears
      // only once in the bucket.
      EXPECT_EQ(hashes[label * kTables + table], bucket % kRange);
      EXPECT_TRUE(seen.insert(label).second) << "label " << label << " twice in one bucket";
    }
  }
  // Tables are split between threads, each taking its items in order: the serial outcome.
  EXPECT_EQ(saved(parallel), saved(serial));
}

TEST(SampledHashTable, RebuildEqualsClearThenInsertOnAnyThreadCount) {
  constexpr uint64_t kIds = 20'000;
  constexpr uint64_t kTables = 24;
  constexpr uint64_t kRange = 256;
  constexpr uint64_t kReservoir = 4;
  // Laid out table by table: item i's hash in table t at t * kIds + i.
  std::vector<uint32_t> by_table(kIds * kTables);
  std::mt19937 generator(29);
  for (uint32_t& hash : by_table) {
    hash = generator() % kRange;
  }
  std::vector<uint32_t> stale(kIds * kTables);
  for (uint32_t& hash : stale) {
    hash = generator() % kRange;
  }

  SampledHashTable expected(kTables, kReservoir, kRange, 5, 1000);
  // The ByTable variants read the table-major layout described above.
  expected.insertSequentialByTable(kIds, 0, stale.data());
  expected.clearTables();
  expected.insertSequentialByTable(kIds, 7, by_table.data());

  const int threads_before = omp_get_max_threads();
  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    SampledHashTable rebuilt(kTables, kReservoir, kRange, 5, 1000);
    rebuilt.insertSequentialByTable(kIds, 0, stale.data());
    // Rebuild must give the same bytes as clearing and inserting, whether run on 1, 3 or 8
    // threads.
    rebuilt.rebuildSequentialByTable(kIds, 7, by_table.data());
    EXPECT_EQ(saved(rebuilt), saved(expected)) << threads << " threads";
  }
  omp_set_num_threads(threads_before);

  // A hash past the range leaves every table empty, as clearing and then failing to insert did.
  std::vector<uint32_t> bad = by_table;
  // Item 11 in table 5 gets hash 256, one past the last bucket.
  bad[5 * kIds + 11] = kRange;
  SampledHashTable failed(kTables, kReservoir, kRange, 5, 1000);
  failed.insertSequentialByTable(kIds, 0, stale.data());
  test::expectThrowsMessage<std::out_of_range>(
      [&] { failed.rebuildSequentialByTable(kIds, 0, bad.data()); },
      "Hash value 256 is not below the hash table range 256.");
  EXPECT_EQ(parse(saved(failed)).counters, std::vector<uint32_t>(kTables * kRange, 0));
  std::vector<uint32_t> found;
  // The first 24 values are in range, so the query is accepted and lists nothing.
  failed.queryByVector(by_table.data(), found);
  EXPECT_TRUE(found.empty());
}

}  // namespace lumora::hashtable

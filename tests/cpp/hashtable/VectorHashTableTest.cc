/*
 * Tests for VectorHashTable in all four instantiations, uint32_t or uint64_t labels, each with or
 * without a reservoir. Each bucket is a growing label list; with a reservoir it is capped by a
 * replacement rule driven by per-bucket counters and random numbers. saved and loadInto go through
 * archive::saveBinary and loadBinary on the object itself, listed queries one bucket number in
 * every table, and draws replays std::mt19937. The cases pin duplicates, replacement, counters
 * that outlast a clear, order kept through growth and clearing, the exact saved layout,
 * polymorphic and piped round trips, and loads of bad sizes or bytes that throw and leave the
 * target as it was.
 */
#include <gtest/gtest.h>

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
#include "lumora/hashtable/VectorHashTable.h"
#include "lumora/module/archive_utils.h"

namespace lumora::hashtable {

namespace {

using ReservoirTable = VectorHashTable<uint32_t, true>;
using PlainTable = VectorHashTable<uint32_t, false>;

template <class T>
void put(std::string& bytes, T value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

template <class Table>
std::string saved(const Table& table) {
  std::stringstream stream;
  archive::saveBinary(table, stream);
  return stream.str();
}

/// Loads `bytes` into the existing `table` (the public load replaces its contents).
template <class Table>
void loadInto(Table& table, const std::string& bytes) {
  std::stringstream stream(bytes);
  archive::loadBinary(table, stream);
}

/// The labels of `bucket` in every table, table by table.
template <class LABEL_T>
std::vector<LABEL_T> listed(const HashTable<LABEL_T>& table, uint32_t bucket) {
  // The same bucket in every table; queryByVector concatenates the tables in order.
  std::vector<uint32_t> hashes(table.numTables(), bucket);
  std::vector<LABEL_T> labels;
  table.queryByVector(hashes.data(), labels);
  return labels;
}

std::vector<uint32_t> draws(uint32_t seed, size_t count) {
  std::mt19937 generator(seed);
  std::vector<uint32_t> values(count);
  for (uint32_t& value : values) {
    value = generator();
  }
  return values;
}

}  // namespace

TEST(VectorHashTable, WithoutReservoirADuplicateIsListedTwicePerTable) {
  // No reservoir: 3 tables of range 8, and buckets grow without limit.
  PlainTable table(3, 8);
  std::vector<uint32_t> labels = {5, 5};
  std::vector<uint32_t> hashes = {1, 4, 7, 1, 4, 7};
  // Label 5 goes twice into one bucket of each table, and no deduplication happens: 2 × 3 = 6
  // entries.
  table.insert(2, labels.data(), hashes.data());

  std::vector<uint32_t> by_vector;
  table.queryByVector(hashes.data(), by_vector);
  EXPECT_EQ(by_vector, std::vector<uint32_t>(6, 5));
  std::unordered_set<uint32_t> by_set;
  table.queryBySet(hashes.data(), by_set);
  EXPECT_EQ(by_set, std::unordered_set<uint32_t>{5});
  std::vector<uint32_t> counts(6, 0);
  table.queryByCount(hashes.data(), counts);
  EXPECT_EQ(counts[5], 6u);
  std::vector<uint32_t> short_counts(5, 0);
  // Five entries cannot index label 5, so the call throws, and nothing was counted before it did.
  EXPECT_THROW(table.queryByCount(hashes.data(), short_counts), std::out_of_range);
  EXPECT_EQ(short_counts, std::vector<uint32_t>(5, 0));
}

TEST(VectorHashTable, FullBucketReplacesByTheInsertionNumber) {
  bool dropped = false;
  bool replaced = false;
  for (uint32_t seed = 0; seed < 12; seed++) {
    // 1 table, reservoir 2, range 4, max_rand 3.
    ReservoirTable table(1, 2, 4, seed, 3);
    std::vector<uint32_t> rn = draws(seed, 3);  // every entry is drawn
    std::vector<uint32_t> hash = {1};
    for (uint32_t label : {10u, 11u, 12u}) {
      table.insert(1, &label, hash.data());
    }
    // g = 0, h = 1: any number modulo 1 is 0.
    std::vector<uint32_t> expected = {12, 11};
    EXPECT_EQ(listed<uint32_t>(table, 1), expected) << "seed " << seed;

    table.insertSequential(1, 13, hash.data());  // g = 1, h = 2
    // g = 1 picks rn[1] and h = 2 bounds the slot, so 13 replaces slot 0 or 1.
    expected[rn[1 % 2] % 2] = 13;
    EXPECT_EQ(listed<uint32_t>(table, 1), expected) << "seed " << seed;

    table.insertSequential(1, 14, hash.data());  // g = 2, h = 3
    // g = 2 picks rn[0]; a slot of 2 under h = 3 drops the item.
    uint64_t s = rn[2 % 2] % 3;
    if (s < 2) {
      expected[s] = 14;
      replaced = true;
    } else {
      dropped = true;
    }
    EXPECT_EQ(listed<uint32_t>(table, 1), expected) << "seed " << seed;
  }
  EXPECT_TRUE(dropped && replaced);
}

TEST(VectorHashTable, CountersContinueAfterAClear) {
  // A seed whose second draw is odd tells a continued count (position 1) from a reset one
  // (h = 1, position 0).
  uint32_t seed = 0;
  while (draws(seed, 2)[1] % 2 == 0) {
    seed++;
  }
  // Reservoir 2, max_rand 2; three items into bucket 3 leave its counter past the reservoir.
  ReservoirTable table(1, 2, 4, seed, 2);
  std::vector<uint32_t> hashes = {3, 3, 3};
  table.insertSequential(3, 10, hashes.data());  // g = 0, bucket counter 1
  table.clearTables();
  // A clear empties the label lists even though the counters keep going.
  EXPECT_TRUE(listed<uint32_t>(table, 3).empty());

  table.insertSequential(3, 20, hashes.data());  // the third: g = 1, h = 2
  // With the continued count, 22 takes slot rn[1] mod 2 = 1, giving {20, 22}. A reset counter
  // would give g = 0 and h = 1 and put 22 in slot 0, giving {22, 21}.
  EXPECT_EQ(listed<uint32_t>(table, 3), (std::vector<uint32_t>{20, 22}));
}

TEST(VectorHashTable, BucketsKeepInsertionOrderAsTheyGrowAndAfterAClear) {
  constexpr uint32_t kTables = 3;
  constexpr uint32_t kRange = 5;
  // uint64_t labels, no reservoir: 3 tables of range 5.
  VectorHashTable<uint64_t, false> table(kTables, kRange);
  std::mt19937 generator(8);
  for (int round = 0; round < 2; round++) {
    std::vector<std::vector<uint64_t>> model(kTables * kRange);
    for (uint64_t batch = 0; batch < 4; batch++) {
      std::vector<uint32_t> hashes(500 * kTables);
      for (uint32_t& hash : hashes) {
        // Skewed, so that buckets of very different sizes interleave in each arena.
        hash = std::min<uint32_t>(generator() % 8, kRange - 1);
      }
      // Labels start at 2^40, so any narrowing to 32 bits would show.
      uint64_t start = (uint64_t{1} << 40) + batch * 500;
      table.insertSequential(500, start, hashes.data());
      for (uint64_t i = 0; i < 500; i++) {
        for (uint32_t t = 0; t < kTables; t++) {
          // The model appends in insertion order per table and bucket.
          model[t * kRange + hashes[i * kTables + t]].push_back(start + i);
        }
      }
    }
    for (uint32_t b = 0; b < kRange; b++) {
      std::vector<uint64_t> expected;
      for (uint32_t t = 0; t < kTables; t++) {
        expected.insert(expected.end(), model[t * kRange + b].begin(), model[t * kRange + b].end());
      }
      EXPECT_EQ(listed<uint64_t>(table, b), expected) << "round " << round << " bucket " << b;
    }
    // The second round checks the same order after a clear.
    table.clearTables();
  }
}

TEST(VectorHashTable, SavedFormHoldsTheFieldsInOrder) {
  PlainTable table(2, 2);
  std::vector<uint32_t> labels = {9, 4};
  std::vector<uint32_t> hashes = {1, 0, 1, 1};
  table.insert(2, labels.data(), hashes.data());

  std::string expected;
  // Layout: u32 num_tables, u64 range, u64 bucket count 2 × 2 = 4, then each bucket as a u64 count
  // and its labels, table by table.
  put<uint32_t>(expected, 2);
  put<uint64_t>(expected, 2);
  put<uint64_t>(expected, 4);
  put<uint64_t>(expected, 0);  // table 0, bucket 0
  put<uint64_t>(expected, 2);
  // Labels 9 and 4 both hash to bucket 1 of table 0, in insertion order.
  put<uint32_t>(expected, 9);
  put<uint32_t>(expected, 4);
  put<uint64_t>(expected, 1);  // table 1, bucket 0
  put<uint32_t>(expected, 9);
  put<uint64_t>(expected, 1);
  put<uint32_t>(expected, 4);
  put<uint64_t>(expected, 0);  // random numbers
  put<uint64_t>(expected, 0);  // counters
  put<uint64_t>(expected, 0);  // reservoir size
  EXPECT_EQ(saved(table), expected);
}

namespace {

template <class LABEL_T, bool USE_RESERVOIR>
void checkRoundTripThroughBase(const std::string& name) {
  using Table = VectorHashTable<LABEL_T, USE_RESERVOIR>;
  std::shared_ptr<Table> table;
  if constexpr (USE_RESERVOIR) {
    // Reservoir form: 3 tables, reservoir 4, range 16, seed 7, max_rand 10; the plain form takes
    // only tables and range.
    table = Table::make(3, 4, 16, 7, 10);
  } else {
    table = Table::make(3, 16);
  }
  std::mt19937 generator(1);
  std::vector<uint32_t> hashes(300 * 3);
  for (uint32_t& hash : hashes) {
    hash = generator() % 16;
  }
  // 64-bit labels start at 2^40, so truncation on load would change them.
  LABEL_T start = sizeof(LABEL_T) == 8 ? static_cast<LABEL_T>(uint64_t{1} << 40) : 1000;
  table->insertSequential(300, start, hashes.data());

  std::shared_ptr<HashTable<LABEL_T>> base = table;
  std::stringstream stream;
  archive::saveBinary(base, stream);
  EXPECT_NE(stream.str().find(name), std::string::npos) << name;

  std::shared_ptr<HashTable<LABEL_T>> back;
  archive::loadBinary(back, stream);
  auto typed = std::dynamic_pointer_cast<Table>(back);
  ASSERT_NE(typed, nullptr) << name;
  // A table without a reservoir reports reservoir size 0.
  EXPECT_EQ(typed->reservoirSize(), USE_RESERVOIR ? 4u : 0u);
  for (uint32_t b = 0; b < 16; b++) {
    EXPECT_EQ(listed<LABEL_T>(*back, b), listed<LABEL_T>(*table, b)) << name << " bucket " << b;
  }
  EXPECT_EQ(saved(*typed), saved(*table)) << name;
}

}  // namespace

TEST(VectorHashTable, AllFourSaveThroughTheBaseUnderTheirNamesAndKeepOrder) {
  checkRoundTripThroughBase<uint32_t, true>("lumora::hashtable::VectorHashTable<uint32_t, true>");
  checkRoundTripThroughBase<uint32_t, false>("lumora::hashtable::VectorHashTable<uint32_t, false>");
  checkRoundTripThroughBase<uint64_t, true>("lumora::hashtable::VectorHashTable<uint64_t, true>");
  checkRoundTripThroughBase<uint64_t, false>("lumora::hashtable::VectorHashTable<uint64_t, false>");
}

// Counts and labels are parsed from large reads: buckets straddle read chunks, one bucket is
// larger than a chunk, and a pipe delivers the bytes in pieces of its own.
TEST(VectorHashTable, LargeTablesRoundTripByteForByte) {
  constexpr uint64_t kRange = 50'000;
  constexpr uint64_t kItems = 200'000;
  // Two tables of range 50,000; table 0 puts every item into bucket 7.
  PlainTable table(2, kRange);
  std::mt19937 generator(3);
  std::vector<uint32_t> hashes(kItems * 2);
  for (uint64_t i = 0; i < kItems; i++) {
    hashes[2 * i] = 7;  // one bucket of every item in table 0
    hashes[2 * i + 1] = generator() % kRange;
  }
  table.insertSequential(kItems, 0, hashes.data());
  const std::string bytes = saved(table);

  // Loaded into a table of a different shape, so the shape must come from the bytes.
  PlainTable back(1, 1);
  loadInto(back, bytes);
  EXPECT_EQ(saved(back), bytes);
  // The same bytes arrive through a pipe in pieces and must give the same table.
  test::readThroughPipe(bytes, [&](std::istream& in) {
    PlainTable piped(1, 1);
    archive::loadBinary(piped, in);
    EXPECT_EQ(saved(piped), bytes);
  });

  // A lying count in the middle of the buckets is measured against the bytes that remain.
  const size_t offset = 4 + 8 + 8 + 8 + kItems * 4 + 8 * 1000;  // table 0, bucket 1001
  std::string corrupted = bytes;
  const uint64_t huge = uint64_t{1} << 40;
  std::memcpy(corrupted.data() + offset, &huge, sizeof(huge));
  test::expectThrowsMessage<std::runtime_error>(
      [&] { loadInto(back, corrupted); },
      "Unable to load VectorHashTable: field 'bucket labels' claims 1099511627776 elements of 4 "
      "bytes but only " +
          std::to_string(bytes.size() - offset - 8) + " bytes remain in the input.");
  // The failed load left back exactly as the good load made it.
  EXPECT_EQ(saved(back), bytes);
}

TEST(VectorHashTable, OutOfRangeHashLeavesTheTableUnchanged) {
  // 2 tables, reservoir 2, range 4, seed 1, max_rand 5.
  ReservoirTable table(2, 2, 4, 1, 5);
  std::vector<uint32_t> hashes = {0, 1, 2, 3};
  table.insertSequential(2, 0, hashes.data());
  std::string before = saved(table);

  // The second item's hash in table 0 is 4, equal to the range.
  std::vector<uint32_t> bad = {0, 1, 4, 0};
  test::expectThrowsMessage<std::out_of_range>([&] { table.insertSequential(2, 10, bad.data()); },
                                               "Hash value 4 is not below the hash table range 4.");
  EXPECT_EQ(saved(table), before);
  std::vector<uint32_t> found;
  // The query {4, 0} is refused for its table 0 hash.
  EXPECT_THROW(table.queryByVector(bad.data() + 2, found), std::out_of_range);
}

TEST(VectorHashTable, RefusesZeroAndOversizedSizes) {
  using test::expectThrowsMessage;
  expectThrowsMessage<std::invalid_argument>([] { ReservoirTable(0, 2, 4, 1, 10); },
                                             "Invalid VectorHashTable: num_tables must be "
                                             "positive.");
  expectThrowsMessage<std::invalid_argument>([] { ReservoirTable(1, 2, 0, 1, 10); },
                                             "Invalid VectorHashTable: range must be positive.");
  expectThrowsMessage<std::invalid_argument>(
      [] { ReservoirTable(1, 0, 4, 1, 10); },
      "Invalid VectorHashTable: reservoir_size must be positive.");
  // The reservoir size may not exceed max_rand.
  expectThrowsMessage<std::invalid_argument>(
      [] { ReservoirTable(1, 11, 4, 1, 10); },
      "Invalid VectorHashTable: reservoir_size 11 exceeds the 10 random numbers (max_rand).");
  expectThrowsMessage<std::invalid_argument>([] { PlainTable(0, 4); },
                                             "Invalid VectorHashTable: num_tables must be "
                                             "positive.");
  // 4294967295 × 2^62 buckets overflows the size check.
  expectThrowsMessage<std::invalid_argument>(
      [] { PlainTable(std::numeric_limits<uint32_t>::max(), uint64_t{1} << 62); },
      "Invalid VectorHashTable: 4294967295 tables × 4611686018427387904 buckets do not fit in "
      "memory.");
}

TEST(VectorHashTable, TruncatedAndCorruptedSavesThrowAndChangeNothing) {
  // 1 table, reservoir 2, range 2, max_rand 4; labels 5 and 6 fill bucket 0.
  ReservoirTable table(1, 2, 2, 3, 4);
  std::vector<uint32_t> hashes = {0, 0};
  table.insertSequential(2, 5, hashes.data());
  const std::string bytes = saved(table);
  // Offsets: u32 num_tables, u64 range, bucket count at 12, bucket 0's count at 20 (labels at
  // 28), bucket 1's at 36, random numbers at 44, counters at 68, reservoir size at 84.
  ASSERT_EQ(bytes.size(), 92u);

  // A target of another shape, so a partial load would show in its bytes.
  ReservoirTable target(1, 1, 1, 1, 1);
  const std::string target_before = saved(target);
  for (size_t length = 0; length < bytes.size(); length++) {
    EXPECT_THROW(loadInto(target, bytes.substr(0, length)), std::runtime_error) << length;
  }
  // None of the prefixes changed the target.
  EXPECT_EQ(saved(target), target_before);

  auto patched = [&](size_t offset, uint64_t value) {
    std::string copy = bytes;
    std::memcpy(copy.data() + offset, &value, sizeof(value));
    return copy;
  };
  std::string zero_tables = bytes;
  std::memset(zero_tables.data(), 0, 4);
  struct Case {
    std::string bytes;
    std::string message;
  };
  std::vector<Case> cases = {
      {zero_tables, "Unable to load VectorHashTable: num_tables must be positive."},
      {patched(12, 3),
       "Unable to load VectorHashTable: field 'buckets' holds 3 buckets but "
       "num_tables × range is 2."},
      {patched(12, uint64_t{1} << 40),
       "Unable to load VectorHashTable: field 'buckets' claims 1099511627776 elements of 8 bytes "
       "but only 72 bytes remain in the input."},
      {patched(20, uint64_t{1} << 40),
       "Unable to load VectorHashTable: field 'bucket labels' claims 1099511627776 elements of 4 "
       "bytes but only 64 bytes remain in the input."},
      {patched(68, 1),
       "Unable to load VectorHashTable: field 'counters' holds 1 entries but 2 "
       "are expected."},
      {patched(84, 0), "Unable to load VectorHashTable: reservoir_size must be positive."},
      {patched(84, 5),
       "Unable to load VectorHashTable: reservoir_size 5 exceeds the 4 random numbers "
       "(max_rand)."},
      {patched(84, 1),
       "Unable to load VectorHashTable: a bucket holds 2 labels, more than the "
       "reservoir size 1."},
  };
  for (const Case& c : cases) {
    test::expectThrowsMessage<std::runtime_error>([&] { loadInto(target, c.bytes); }, c.message);
  }
  EXPECT_EQ(saved(target), target_before);

  // A reservoir table's bytes are not a table without reservoir.
  PlainTable plain(1, 1);
  // A plain table expects 0 counters, so the reservoir bytes fail at the counters field.
  test::expectThrowsMessage<std::runtime_error>(
      [&] { loadInto(plain, bytes); },
      "Unable to load VectorHashTable: field 'counters' holds 2 entries but 0 are expected.");
  std::string plain_bytes = saved(PlainTable(1, 2));
  // Copies the reservoir size 2 into the last 8 bytes of a plain table's saved form, where its
  // reservoir size is stored.
  std::memcpy(plain_bytes.data() + plain_bytes.size() - 8, &bytes[84], 8);
  test::expectThrowsMessage<std::runtime_error>(
      [&] { loadInto(plain, plain_bytes); },
      "Unable to load VectorHashTable: a table without reservoir has no random numbers and "
      "reservoir size 0.");
}

}  // namespace lumora::hashtable

/*
 * Tests for MinHash that drive it only through the HashFunction interface. hashSet passes an index
 * list with no values to hashSingleSparse and gets one bin per table. saved and loaded round-trip
 * a base pointer through cereal's polymorphic binary archive. The cases pin known outputs, show
 * that order and repeats in the input do not matter, rebuild a one-hash bin from the public
 * tabulation hashes, and require runtime_error for patched or truncated bytes.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/hashing/MinHash.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/archive_utils.h"

namespace lumora::hashing {
namespace {

std::vector<uint32_t> hashSet(const HashFunction& function, const std::vector<uint32_t>& indices) {
  // One output per table: the second constructor argument sets how many values come back, e.g.
  // MinHash(1, 3, ...) gives three.
  std::vector<uint32_t> output(function.numTables());
  function.hashSingleSparse(indices.data(), nullptr, static_cast<uint32_t>(indices.size()),
                            output.data());
  return output;
}

std::string saved(const std::shared_ptr<HashFunction>& function) {
  std::ostringstream out;
  cereal::BinaryOutputArchive archive(out);
  archive(function);
  return out.str();
}

std::shared_ptr<HashFunction> loaded(const std::string& bytes) {
  std::istringstream in(bytes);
  std::shared_ptr<HashFunction> function;
  archive::loadBinary(function, in);
  return function;
}

TEST(MinHash, KnownAnswers) {
  MinHash minhash(2, 2, 1000, 7);
  EXPECT_EQ(hashSet(minhash, {1, 5, 9}), (std::vector<uint32_t>{977, 114}));
  // The same set in another order and with 9 repeated gives the same bins, since each bin comes
  // from a minimum over the elements.
  EXPECT_EQ(hashSet(minhash, {9, 9, 5, 1}), (std::vector<uint32_t>{977, 114}));
}

TEST(MinHash, EmptyInputLeavesEveryBinAtTheMarker) {
  MinHash minhash(1, 3, 4294967295U, 7);
  EXPECT_EQ(hashSet(minhash, {}), std::vector<uint32_t>(3, 0));  // 4294967295 mod range
  // With two hashes per table and no elements, both minima stay at 0xFFFFFFFF before they are
  // combined.
  MinHash two(2, 1, 1000, 7);
  // 0xFFFFFFFF mixed with 0xFFFFFFFF by the shared combination.
  uint32_t h = 0xFFFFFFFFU;
  h ^= (h >> 2) + (h << 6) + 0xFFFFFFFFU + 0x9E3779B9U;
  EXPECT_EQ(hashSet(two, {}), std::vector<uint32_t>{h % 1000});
}

TEST(MinHash, SingleBinIsTheSmallestTabulationHash) {
  MinHash minhash(1, 2, 1000, 3);
  const std::vector<uint32_t> indices = {4, 80, 1000000};
  std::vector<uint32_t> expected;
  // With one hash per table, each bin is the smallest tabulation hash over the indices, reduced
  // mod the range of 1000.
  for (const TabulationHash& hash : minhash.tabulationHashes()) {
    // Starts from the same 0xFFFFFFFF that an empty input leaves in a bin.
    uint32_t minimum = 0xFFFFFFFFU;
    for (uint32_t index : indices) {
      minimum = std::min(minimum, static_cast<uint32_t>(hash.hash(index)));
    }
    expected.push_back(minimum % 1000);
  }
  EXPECT_EQ(hashSet(minhash, indices), expected);
}

TEST(MinHash, SameSeedSameTablesAndDenseRefused) {
  MinHash a(2, 3, 500, 11);
  MinHash b(2, 3, 500, 11);
  EXPECT_EQ(a.tabulationHashes(), b.tabulationHashes());
  // Equal seeds give equal tables, so their hashes agree.
  EXPECT_EQ(hashSet(a, {3, 4}), hashSet(b, {3, 4}));
  std::vector<float> values = {1};
  std::vector<uint32_t> output(3);
  EXPECT_THROW(a.hashSingleDense(values.data(), 1, output.data()), NotImplemented);
  // The copy keeps the registered name "Minhash", with a lowercase h.
  EXPECT_EQ(a.copyWithNewSeeds()->getName(), "Minhash");
  test::expectThrowsMessage<std::invalid_argument>([] { MinHash(2, 4, 0, 1); },
                                                   "MinHash requires range of at least 1.");
}

TEST(MinHash, PolymorphicRoundTripAndHostileBytes) {
  auto function = std::make_shared<MinHash>(2, 2, 1000, 7);
  const std::string bytes = saved(function);
  // The polymorphic save writes the type name into the bytes.
  EXPECT_NE(bytes.find("lumora::hashing::MinHash"), std::string::npos);
  std::shared_ptr<HashFunction> back = loaded(bytes);
  EXPECT_EQ(hashSet(*back, {1, 5, 9}), (std::vector<uint32_t>{977, 114}));
  EXPECT_EQ(saved(back), bytes);

  // Body: 4 u32 fields, a u64 count, then 4 × (u32 seed + 16 KiB).
  const size_t body = bytes.size() - (16 + 8 + 4 * (4 + 16384));
  auto with = [&](size_t offset, const void* value, size_t size) {
    std::string hostile = bytes;
    std::memcpy(hostile.data() + body + offset, value, size);
    return hostile;
  };
  const uint32_t zero = 0;
  const uint32_t three = 3;
  const uint64_t five = 5;
  const uint64_t huge = uint64_t{1} << 40;
  const uint64_t two = 2;
  // Patches: a zero at body offset 4, a 3 at offset 12, a stored count of 5, 2 or 2^40 where four
  // hashes were saved, and the bytes one short at the end.
  for (const std::string& hostile :
       {with(4, &zero, 4), with(12, &three, 4), with(16, &five, 8), with(16, &huge, 8),
        with(16, &two, 8), bytes.substr(0, bytes.size() - 1)}) {
    EXPECT_THROW(loaded(hostile), std::runtime_error);
  }
}

}  // namespace
}  // namespace lumora::hashing

/*
 * Tests FastSRP, built as FastSRP(input_dim, hashes_per_table, num_tables, range, seed): fixed
 * answers for dense and sparse input, the cap of range at 2^hashes_per_table, argument checks,
 * reproducibility from the seed, and cereal round trips. The helpers hash one vector into one
 * bucket per table, and they save or load a function through a shared_ptr to the HashFunction
 * base, so the archive carries the polymorphic type name. The last two tests overwrite single
 * header fields of a saved function in place and check that loading refuses each inconsistent
 * value.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/archives/portable_binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestUtils.h"
#include "lumora/hashing/FastSRP.h"
#include "lumora/module/archive_utils.h"

namespace lumora::hashing {
namespace {

std::vector<uint32_t> hashDense(const HashFunction& function, const std::vector<float>& values) {
  std::vector<uint32_t> output(function.numTables());
  function.hashSingleDense(values.data(), static_cast<uint32_t>(values.size()), output.data());
  return output;
}

// The indices and values are parallel arrays, and their length is taken from the indices.
std::vector<uint32_t> hashSparse(const HashFunction& function, const std::vector<uint32_t>& indices,
                                 const std::vector<float>& values) {
  std::vector<uint32_t> output(function.numTables());
  function.hashSingleSparse(indices.data(), values.data(), static_cast<uint32_t>(indices.size()),
                            output.data());
  return output;
}

std::string savedPolymorphic(const std::shared_ptr<HashFunction>& function) {
  std::ostringstream out;
  cereal::BinaryOutputArchive archive(out);
  archive(function);
  return out.str();
}

// Reads back with archive::loadBinary. The hostile-byte tests expect its failures as
// std::runtime_error.
std::shared_ptr<HashFunction> loadedPolymorphic(const std::string& bytes) {
  std::istringstream in(bytes);
  std::shared_ptr<HashFunction> function;
  archive::loadBinary(function, in);
  return function;
}

TEST(FastSRP, KnownAnswers) {
  // Three hashes per table give a range of 2^3 = 8 under the cap. The 3 permutations match 2 × 3 =
  // 6 hashes of binsize 8 spread over 16 inputs (6 × 8 / 16). randValue equals the first draw of
  // std::mt19937 seeded with 42.
  FastSRP srp(16, 3, 2, 4294967295U, 42);
  EXPECT_EQ(srp.range(), 8U);
  EXPECT_EQ(srp.randValue(), 1608637542U);
  EXPECT_EQ(srp.permutations(), 3U);
  std::vector<float> x(16);
  for (int i = 0; i < 16; i++) {
    // This gives a fixed mix of signs and sizes: i = 0 gives -2, i = 1 gives 0.25 and i = 2 gives
    // 2.5.
    x[i] = static_cast<float>((7 * i) % 5 - 2) + 0.25F * i;
  }
  EXPECT_EQ(hashDense(srp, x), (std::vector<uint32_t>{4, 2}));
  EXPECT_EQ(hashSparse(srp, {3}, {1}), (std::vector<uint32_t>{7, 3}));
  // An empty sparse vector hashes to 0 in every table.
  EXPECT_EQ(hashSparse(srp, {}, {}), (std::vector<uint32_t>{0, 0}));
}

TEST(FastSRP, RangeIsCappedAndReduces) {
  // Four hashes per table allow only 16 buckets, so the larger requested cap is cut to 16.
  EXPECT_EQ(FastSRP(100, 4, 8, 4294967295U, 1).range(), 16U);
  // A cap of 10, below 2^4 = 16, is kept, and every bucket is reduced below it.
  FastSRP srp(100, 4, 8, 10, 1);
  EXPECT_EQ(srp.range(), 10U);
  for (uint32_t seed = 0; seed < 20; seed++) {
    for (uint32_t hash : hashDense(srp, test::randomFloats(100, seed, -1, 1))) {
      EXPECT_LT(hash, 10U);
    }
  }
  // With 31 hashes per table the range reaches 2^31.
  EXPECT_EQ(FastSRP(100, 31, 1, 4294967295U, 1).range(), 2147483648U);
}

TEST(FastSRP, DenseInputFillsEveryBit) {
  // Every hash of a full dense input uses only the bits of its table: no -1 leaks in.
  FastSRP srp(37, 5, 9, 4294967295U, 3);
  for (uint32_t seed = 0; seed < 20; seed++) {
    for (uint32_t hash : hashDense(srp, test::randomFloats(37, seed, -1, 1))) {
      EXPECT_LT(hash, 32U);
    }
  }
}

TEST(FastSRP, ZeroSumGivesZeroBitAndNaNGivesOne) {
  // One table of one hash, so the only possible buckets are 0 and 1.
  FastSRP srp(8, 1, 1, 4294967295U, 5);
  EXPECT_EQ(hashDense(srp, std::vector<float>(8, 0)), std::vector<uint32_t>{0});
  std::vector<float> x(8, 0);
  x[3] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(hashDense(srp, x), std::vector<uint32_t>{1});
}

TEST(FastSRP, SameSeedSameFunction) {
  FastSRP a(30, 6, 7, 1000, 77);
  FastSRP b(30, 6, 7, 1000, 77);
  EXPECT_EQ(a.randValue(), b.randValue());
  EXPECT_EQ(a.signs(), b.signs());
  EXPECT_EQ(a.binMap(), b.binMap());
  EXPECT_EQ(a.positions(), b.positions());
  const std::vector<float> x = test::randomFloats(30, 2, -1, 1);
  EXPECT_EQ(hashDense(a, x), hashDense(b, x));
  // Changing the seed by one changes the drawn signs.
  EXPECT_NE(FastSRP(30, 6, 7, 1000, 78).signs(), a.signs());
}

TEST(FastSRP, CopyWithNewSeedsKeepsParameters) {
  FastSRP srp(30, 6, 7, 1000, 77);
  std::unique_ptr<HashFunction> copy = srp.copyWithNewSeeds();
  auto* copied = dynamic_cast<FastSRP*>(copy.get());
  ASSERT_NE(copied, nullptr);
  // A range of 64 is 2^6, which sits below the cap of 1000.
  EXPECT_EQ(copied->range(), 64U);
  EXPECT_EQ(copied->numTables(), 7U);
  EXPECT_EQ(copied->hashesPerTable(), 6U);
  EXPECT_EQ(copied->inputDim(), 30U);
  EXPECT_EQ(copied->getName(), "FastSRP");
}

TEST(FastSRP, RefusesBadArguments) {
  // Thirty-two hashes per table are refused with their own message, separate from the table of
  // cases below.
  test::expectThrowsMessage<std::invalid_argument>([] { FastSRP(100, 32, 8, 10, 1); },
                                                   "For now, we require <31 SRP per hash");
  // 31 × 200000000 = 6200000000 bins. In the last case, 1600000000 hashes of binsize 8 over input
  // dimension 1 give 12800000000 permutations and as many map entries.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { FastSRP(0, 4, 8, 10, 1); },
       "Signed random projection requires input_dim of at least 1."},
      {[] { FastSRP(100, 0, 8, 10, 1); },
       "Signed random projection requires hashes_per_table of at least 1."},
      {[] { FastSRP(100, 4, 0, 10, 1); },
       "Signed random projection requires num_tables of at least 1."},
      {[] { FastSRP(100, 4, 8, 0, 1); }, "Signed random projection requires range of at least 1."},
      {[] { FastSRP(100, 31, 200000000, 10, 1); },
       "Signed random projection with 31 hashes per table and 200000000 tables needs 6200000000 "
       "bins, more than fit in 32 bits."},
      {[] { FastSRP(1, 16, 100000000, 10, 1); },
       "Signed random projection with 12800000000 permutations of input dimension 1 needs "
       "12800000000 map entries, more than fit in 32 bits."},
  };
  for (const auto& [fn, message] : cases) {
    test::expectThrowsMessage<std::invalid_argument>(fn, message);
  }
  // With input dimension 10, index 10 and a dense array of 11 values are each one past the limit.
  FastSRP srp(10, 2, 2, 10, 1);
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { hashSparse(srp, {10}, {1}); },
      "Sparse index 10 is out of range for a hash function of input dimension 10.");
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { hashDense(srp, std::vector<float>(11, 1)); },
      "Dense input of dimension 11 is longer than the input dimension 10 of the hash function.");
}

TEST(FastSRP, PolymorphicRoundTrip) {
  auto function = std::make_shared<FastSRP>(40, 5, 6, 20, 8);
  const std::string bytes = savedPolymorphic(function);
  // The saved bytes carry the registered type name, which lets the loader build a FastSRP behind
  // the base pointer.
  EXPECT_NE(bytes.find("lumora::hashing::FastSRP"), std::string::npos);
  std::shared_ptr<HashFunction> back = loadedPolymorphic(bytes);
  EXPECT_EQ(back->range(), 20U);
  const std::vector<float> x = test::randomFloats(40, 4, -1, 1);
  EXPECT_EQ(hashDense(*back, x), hashDense(*function, x));
  EXPECT_EQ(hashSparse(*back, {1, 39}, {0.5, -2}), hashSparse(*function, {1, 39}, {0.5, -2}));
  // Saving the loaded copy reproduces the original bytes exactly.
  EXPECT_EQ(savedPolymorphic(back), bytes);

  std::stringstream portable;
  {
    cereal::PortableBinaryOutputArchive archive(portable);
    // The pointer is converted to the base type so that the portable archive also writes the
    // polymorphic form.
    archive(std::shared_ptr<HashFunction>(function));
  }
  std::shared_ptr<HashFunction> portable_back;
  {
    cereal::PortableBinaryInputArchive archive(portable);
    archive(portable_back);
  }
  EXPECT_EQ(hashDense(*portable_back, x), hashDense(*function, x));
}

TEST(FastSRP, HostileBytesAreRefused) {
  const std::string good = savedPolymorphic(std::make_shared<FastSRP>(4, 2, 1, 100, 8));
  // The body follows the polymorphic header; find it by its first fields.
  const size_t body = good.size() - (9 * 4 + 3 * 8 + 16 * 4 * 2 + 16);
  auto withU32 = [&](size_t field, uint32_t value) {
    std::string bytes = good;
    // Overwrites 4-byte field number field of the body with raw host-order bytes, the same way the
    // binary archive stores them.
    std::memcpy(bytes.data() + body + 4 * field, &value, 4);
    return bytes;
  };
  auto withU64 = [&](size_t offset, uint64_t value) {
    std::string bytes = good;
    std::memcpy(bytes.data() + body + offset, &value, 8);
    return bytes;
  };
  ASSERT_NO_THROW(loadedPolymorphic(good));
  // Field numbers follow the enum in the next test, and offset 36 is the first 8-byte count, after
  // the nine 4-byte fields. Each value breaks the header's consistency for 4 inputs, 2 hashes and
  // 1 table, or gives a wrong count. The last entry drops the final byte.
  const std::vector<std::string> hostile = {
      withU32(2, 32),                  // hashes_per_table 32
      withU32(3, 3),                   // num_hashes
      withU32(4, 0),                   // log_num_hashes
      withU32(1, 0),                   // range
      withU32(7, 5),                   // permutations
      withU64(36, 100),                // bin_map count
      withU64(36, uint64_t{1} << 40),  // bin_map count
      good.substr(0, good.size() - 1),
  };
  for (const std::string& bytes : hostile) {
    // Every variant must fail with std::runtime_error rather than load.
    EXPECT_THROW(loadedPolymorphic(bytes), std::runtime_error);
  }
}

// Header fields outside the relations the constructor gives them are refused by name before the
// maps they size are read.
TEST(FastSRP, HeaderFieldsOutsideTheConstructorsRelationsAreRefused) {
  // 1 table of 2 hashes over 4 inputs: range 4, 4 permutations of 8-element bins.
  const std::string good = savedPolymorphic(std::make_shared<FastSRP>(4, 2, 1, 100, 8));
  const size_t body = good.size() - (9 * 4 + 3 * 8 + 16 * 4 * 2 + 16);
  // Position of each 4-byte header field within the body, in saved order.
  enum Field : size_t {
    kNumTables = 0,
    kRange,
    kHashesPerTable,
    kNumHashes,
    kLogNumHashes,
    kInputDim,
    kBinsize,
    kPermutations
  };
  struct Case {
    std::vector<std::pair<Field, uint32_t>> fields;
    std::string message;
  };
  // The last case keeps the other relations true: num_hashes 2^29 + 2 is 2 × num_tables, and (2^29
  // + 2) × 8 / (2^31 + 8) = 2 permutations. Only the map size 2 × 2147483656 = 4294967312 falls
  // outside the 32-bit range.
  const std::vector<Case> cases = {
      {{{kBinsize, 1U << 30}}, "binsize 1073741824 is not 8."},
      {{{kPermutations, 1U << 30}},
       "permutations 1073741824 is not the 4 that num_hashes 2 of binsize 8 need over input_dim 4."},
      {{{kRange, 5}}, "range 5 exceeds 2^hashes_per_table 2."},
      {{{kNumTables, (1U << 28) + 1}, {kNumHashes, (1U << 29) + 2}, {kLogNumHashes, 29},
        {kInputDim, (1U << 31) + 8}, {kPermutations, 2}},
       "permutations 2 × input_dim 2147483656 need 4294967312 map entries, more than fit in 32 "
       "bits."},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    for (const auto& [field, value] : c.fields) {
      // All fields of a case are patched before loading, so combined values are checked together.
      std::memcpy(bytes.data() + body + 4 * field, &value, 4);
    }
    // The loader prefixes each message with the class name.
    test::expectThrowsMessage<std::runtime_error>([&] { loadedPolymorphic(bytes); },
                                                  "Unable to load FastSRP: " + c.message);
  }
}

}  // namespace
}  // namespace lumora::hashing

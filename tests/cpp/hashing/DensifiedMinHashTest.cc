/*
 * Tests DensifiedMinHash through its HashFunction interface: fixed buckets for sparse index sets,
 * the split of the 32-bit hash space into bins, checks on constructor arguments, refusal of dense
 * input, copying with new seeds, and the lack of a registered cereal form. The constructor
 * arguments are hashes per table, tables, range and seed, as the error messages and the copy test
 * show.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <sstream>
#include <vector>

#include "TestUtils.h"
#include "lumora/hashing/DensifiedMinHash.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/murmur_hash.h"

namespace lumora::hashing {
namespace {

// Passes only the indices, with no values array, and returns one bucket per table.
std::vector<uint32_t> hashSet(const HashFunction& function, const std::vector<uint32_t>& indices) {
  std::vector<uint32_t> output(function.numTables());
  function.hashSingleSparse(indices.data(), nullptr, static_cast<uint32_t>(indices.size()),
                            output.data());
  return output;
}

TEST(DensifiedMinHash, KnownAnswers) {
  // Two hashes per table and two tables give four bins. Range 1000 bounds each bucket, and seed 7
  // fixes the expected answers.
  DensifiedMinHash minhash(2, 2, 1000, 7);
  EXPECT_EQ(hashSet(minhash, {1, 5, 9}), (std::vector<uint32_t>{769, 330}));
  // Empty input: every bin densifies to 0, and the mix of zeros is 0x9E3779B9.
  EXPECT_EQ(hashSet(minhash, {}), (std::vector<uint32_t>{769, 769}));
  // Repeated indices change no minimum; order does not matter.
  EXPECT_EQ(hashSet(minhash, {9, 1, 5, 5, 1}), (std::vector<uint32_t>{769, 330}));
}

TEST(DensifiedMinHash, LastBinAbsorbsTheRestOfTheHashSpace) {
  // Three bins share the 32-bit space, each 1431655765 wide.
  DensifiedMinHash minhash(3, 1, 10, 0);
  EXPECT_EQ(minhash.binWidth(), 1431655765U);
  EXPECT_EQ(minhash.binOf(4294967294U), 2U);
  // 4294967295 divided by the width 1431655765 is exactly 3, one past the last bin, yet binOf
  // still answers 2.
  EXPECT_EQ(minhash.binOf(4294967295U), 2U);
  // One below the width is still in bin 0.
  EXPECT_EQ(minhash.binOf(1431655764U), 0U);
}

TEST(DensifiedMinHash, SingleBinTableIsItsBinModuloRange) {
  // With one bin per table and one index, densification copies the only minimum everywhere.
  DensifiedMinHash minhash(1, 1, 1000, 7);
  const uint32_t index = 12345;
  // The expected bucket is the index's own 4-byte murmur hash under seed 7, reduced modulo the
  // range 1000.
  EXPECT_EQ(hashSet(minhash, {index}), std::vector<uint32_t>{murmurHash3(&index, 4, 7) % 1000});
}

TEST(DensifiedMinHash, DenseInputIsRefused) {
  DensifiedMinHash minhash(2, 2, 1000, 7);
  std::vector<float> values = {1, 2};
  std::vector<uint32_t> output = {5, 5};
  test::expectThrowsMessage<NotImplemented>(
      [&] { minhash.hashSingleDense(values.data(), 2, output.data()); },
      "Function not yet implemented: DensifiedMinHash cannot hash dense arrays.");
  // The throw leaves the caller's output buffer untouched.
  EXPECT_EQ(output, (std::vector<uint32_t>{5, 5}));
}

TEST(DensifiedMinHash, RefusesBadSizes) {
  test::expectThrowsMessage<std::invalid_argument>(
      [] { DensifiedMinHash(0, 4, 10, 1); }, "MinHash requires hashes_per_table of at least 1.");
  test::expectThrowsMessage<std::invalid_argument>([] { DensifiedMinHash(2, 0, 10, 1); },
                                                   "MinHash requires num_tables of at least 1.");
  test::expectThrowsMessage<std::invalid_argument>([] { DensifiedMinHash(2, 4, 0, 1); },
                                                   "MinHash requires range of at least 1.");
  // 65536 × 65536 is exactly 2^32, the smallest such product that no longer fits in 32 bits.
  test::expectThrowsMessage<std::invalid_argument>(
      [] { DensifiedMinHash(65536, 65536, 10, 1); },
      "MinHash with 65536 hashes per table and 65536 tables needs 4294967296 bins, more than "
      "fit in 32 bits.");
}

TEST(DensifiedMinHash, CopyWithNewSeedsKeepsParameters) {
  DensifiedMinHash minhash(3, 5, 77, 1);
  // Only the parameters are compared below; the new seeds are not checked.
  std::unique_ptr<HashFunction> copy = minhash.copyWithNewSeeds();
  auto* copied = dynamic_cast<DensifiedMinHash*>(copy.get());
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->hashesPerTable(), 3U);
  EXPECT_EQ(copied->numTables(), 5U);
  EXPECT_EQ(copied->range(), 77U);
  EXPECT_EQ(copied->getName(), "DensifiedMinhash");
}

TEST(DensifiedMinHash, HasNoSavedForm) {
  std::shared_ptr<HashFunction> function = std::make_shared<DensifiedMinHash>(2, 2, 10, 1);
  std::ostringstream out;
  cereal::BinaryOutputArchive archive(out);
  try {
    // Saving through a base pointer makes cereal look up the registration of the dynamic type, and
    // it throws when there is none.
    archive(function);
    // This line is reached only if the save succeeded.
    ADD_FAILURE() << "saved an unregistered type";
  } catch (const cereal::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("unregistered polymorphic type"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace lumora::hashing

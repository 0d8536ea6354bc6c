/*
 * Tests sampling configurations for neuron indexes: DWTA values chosen by autotune from a layer's
 * dim and sparsity, constructor checks on DWTA and FastSRP shapes, and cereal loading, which must
 * raise the constructor's refusals as runtime_error with a fixed prefix. It also pins the binary
 * layout of a saved DWTA configuration and round-trips one through the portable archive by its
 * polymorphic base. Finally it checks that configurations build the expected index types.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/archives/portable_binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cmath>
#include <cstring>
#include <sstream>

#include "lumora/engine/layers/LshIndex.h"
#include "lumora/engine/layers/RandomSampler.h"
#include "lumora/engine/layers/SamplingConfig.h"
#include "lumora/hashing/HashFunction.h"
#include "lumora/hashtable/SampledHashTable.h"

namespace lumora::tarn {
namespace {

// One autotune row: the layer dim, sparsity and experimental flag, then the six values expected
// back.
struct AutotuneCase {
  uint32_t dim;
  float sparsity;
  bool experimental;
  uint32_t num_tables, hashes_per_table, range_pow, binsize, reservoir_size;
  std::optional<uint32_t> permutations;
};

TEST(SamplingConfig, AutotuneWorkedRows) {
  std::vector<AutotuneCase> cases = {
      {100000, 0.01F, false, 328, 5, 15, 8, 12, std::nullopt},
      {100000, 0.01F, true, 47, 1, 12, 4096, 84, 2},
      {1000, 0.1F, false, 51, 3, 9, 8, 4, std::nullopt},
      {1000, 0.1F, true, 50, 1, 8, 256, 8, 2},
      {10000, 0.05F, false, 205, 4, 12, 8, 8, std::nullopt},
      {64, 0.9F, false, 58, 2, 6, 8, 4, std::nullopt},
      // Tiny sparsity: the rule rounds to no table, clamped to one.
      {10000, 0.001F, true, 1, 1, 9, 512, 48, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dim << " " << c.sparsity << " " << c.experimental);
    auto config = DWTASamplingConfig::autotune(c.dim, c.sparsity, c.experimental);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->numTables(), c.num_tables);
    EXPECT_EQ(config->hashesPerTable(), c.hashes_per_table);
    EXPECT_EQ(config->rangePow(), c.range_pow);
    EXPECT_EQ(config->binsize(), c.binsize);
    EXPECT_EQ(config->reservoirSize(), c.reservoir_size);
    EXPECT_EQ(config->permutations(), c.permutations);
  }
  // A sparsity of 1 means no sampling, so no configuration is returned.
  EXPECT_EQ(DWTASamplingConfig::autotune(1000, 1.0F, false), nullptr);
  // Extreme but valid sparsities still yield a configuration, with these range_pow values.
  EXPECT_EQ(DWTASamplingConfig::autotune(1000, 1e-9F, false)->rangePow(), 24U);
  EXPECT_EQ(DWTASamplingConfig::autotune(1000, 0.99F, false)->rangePow(), 6U);
  // The rule divides by the sparsity: outside (0, 1] it is refused before any arithmetic.
  for (float sparsity : {0.0F, -0.5F, 1.5F, std::nanf("")}) {
    // NaN is listed apart from the out-of-range values because it compares false with any bound.
    for (bool experimental : {false, true}) {
      EXPECT_THROW(DWTASamplingConfig::autotune(1000, sparsity, experimental),
                   std::invalid_argument)
          << sparsity;
    }
  }
}

TEST(SamplingConfig, DwtaRejectsBadShapes) {
  // Zero tables, binsize 6, range_pow 32 and 3 hashes per table, each with otherwise valid values,
  // are refused.
  EXPECT_THROW(DWTASamplingConfig(0, 2, 6, 8, 4, std::nullopt), std::invalid_argument);
  EXPECT_THROW(DWTASamplingConfig(4, 2, 6, 6, 4, std::nullopt), std::invalid_argument);
  EXPECT_THROW(DWTASamplingConfig(4, 2, 32, 8, 4, std::nullopt), std::invalid_argument);
  EXPECT_THROW(DWTASamplingConfig(4, 3, 6, 8, 4, std::nullopt), std::invalid_argument);
  // FastSRP refuses 32 hashes per table and zero tables.
  EXPECT_THROW(FastSRPSamplingConfig(4, 32, 4), std::invalid_argument);
  EXPECT_THROW(FastSRPSamplingConfig(0, 4, 4), std::invalid_argument);
  // More bins or bin positions than the hash functions count in 32 bits.
  EXPECT_THROW(DWTASamplingConfig(1U << 30, 1, 3, 8, 4, std::nullopt), std::invalid_argument);
  EXPECT_THROW(DWTASamplingConfig(4294967295U, 4294967295U, 0, 1, 4, 1), std::invalid_argument);
  EXPECT_THROW(FastSRPSamplingConfig(1U << 30, 8, 4), std::invalid_argument);
}

// A loaded configuration its constructor would refuse raises the loader's error, not an index
// built from it later.
TEST(SamplingConfig, LoadRefusesWhatTheConstructorRefuses) {
  auto save = [](const std::shared_ptr<SamplingConfig>& config) {
    std::ostringstream out;
    cereal::BinaryOutputArchive archive(out);
    archive(config);
    return out.str();
  };
  auto load = [](const std::string& bytes) {
    std::istringstream in(bytes);
    cereal::BinaryInputArchive archive(in);
    std::shared_ptr<SamplingConfig> config;
    archive(config);
    return config;
  };
  // Body: five u32 (num_tables, hashes_per_table, range_pow, binsize, reservoir_size) and the
  // absent-optional byte; FastSRP: three u32.
  const std::string dwta = save(std::make_shared<DWTASamplingConfig>(4, 2, 6, 8, 5, std::nullopt));
  const std::string srp = save(std::make_shared<FastSRPSamplingConfig>(4, 8, 5));
  auto with = [](std::string bytes, size_t from_end, uint32_t value) {
    // Overwrites one u32 counted back from the end: 21 and 13 hit num_tables and range_pow of
    // DWTA, 12 and 8 the tables and hashes of FastSRP.
    std::memcpy(bytes.data() + bytes.size() - from_end, &value, 4);
    return bytes;
  };
  // The DWTA message names 2 hashes, 2 to the 30 tables and binsize 8; for FastSRP, 8 hashes times
  // 2 to the 30 tables is 8589934592 bins.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {with(dwta, 21, 1U << 30),
       "DWTASamplingConfig with 2 hashes per table and 1073741824 tables of binsize 8 needs more "
       "bin positions than fit in 32 bits."},
      {with(dwta, 13, 32), "DWTASamplingConfig range_pow must be below 32, got 32."},
      {with(srp, 12, 1U << 30),
       "FastSRPSamplingConfig with 8 hashes per table and 1073741824 tables needs 8589934592 "
       "bins, more than fit in 32 bits."},
      {with(srp, 8, 32), "For now, we require <31 SRP per hash"},
  };
  ASSERT_NE(load(dwta), nullptr);
  ASSERT_NE(load(srp), nullptr);
  for (const auto& [bytes, reason] : cases) {
    try {
      load(bytes);
      // Reaching here means the bad configuration loaded.
      ADD_FAILURE() << "loaded: " << reason;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "Unable to load sampling configuration: " + reason);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "another exception type: " << error.what();
    }
  }
}

TEST(SamplingConfig, DwtaSavedBytesAndPortableRoundTrip) {
  std::shared_ptr<SamplingConfig> config =
      std::make_shared<DWTASamplingConfig>(4, 2, 6, 8, 5, std::nullopt);
  std::stringstream stream;
  {
    cereal::BinaryOutputArchive archive(stream);
    archive(config);
  }
  std::string bytes = stream.str();
  // Type record, then five u32 and the absent-optional byte.
  std::string body = bytes.substr(bytes.size() - 21);
  uint32_t fields[5];
  std::memcpy(fields, body.data(), 20);
  EXPECT_EQ(fields[0], 4U);
  EXPECT_EQ(fields[2], 6U);
  EXPECT_EQ(fields[4], 5U);
  EXPECT_EQ(body[20], 1);
  // The polymorphic record carries the registered class name.
  EXPECT_NE(bytes.find("lumora::tarn::DWTASamplingConfig"), std::string::npos);

  // With permutations set the optional is present; the portable archive must restore the concrete
  // type through the base pointer.
  std::shared_ptr<SamplingConfig> with_perms =
      std::make_shared<DWTASamplingConfig>(3, 1, 12, 4096, 84, 2);
  std::stringstream portable;
  {
    cereal::PortableBinaryOutputArchive archive(portable);
    archive(with_perms);
  }
  std::shared_ptr<SamplingConfig> loaded;
  cereal::PortableBinaryInputArchive archive(portable);
  archive(loaded);
  auto dwta = std::dynamic_pointer_cast<DWTASamplingConfig>(loaded);
  ASSERT_NE(dwta, nullptr);
  EXPECT_EQ(dwta->binsize(), 4096U);
  EXPECT_EQ(dwta->permutations(), 2U);
}

TEST(SamplingConfig, MakesIndexes) {
  // Same autotune row as above, which gives 51 tables.
  auto config = DWTASamplingConfig::autotune(1000, 0.1F, false);
  auto first = std::dynamic_pointer_cast<nn::LshIndex>(config->getNeuronIndex(1000, 32));
  auto second = std::dynamic_pointer_cast<nn::LshIndex>(config->getNeuronIndex(1000, 32));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->hashTable()->numTables(), 51U);
  std::vector<float> row(32, 0.5F);
  // One larger value makes the row non-constant.
  row[3] = 3.0F;
  std::vector<uint32_t> a(51), b(51);
  first->hashFn()->hashSingleDense(row.data(), 32, a.data());
  second->hashFn()->hashSingleDense(row.data(), 32, b.data());
  // The two indexes from one configuration do not share hash functions, so the same row hashes
  // differently.
  EXPECT_NE(a, b);
  // The random configuration yields a RandomSampler for these dims.
  auto sampler = RandomSamplingConfig().getNeuronIndex(10, 123456);
  EXPECT_NE(std::dynamic_pointer_cast<nn::RandomSampler>(sampler), nullptr);
}

}  // namespace
}  // namespace lumora::tarn

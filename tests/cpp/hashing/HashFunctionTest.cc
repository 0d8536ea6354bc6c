#include <gtest/gtest.h>
#include <omp.h>

#include <numeric>
#include <random>
#include <vector>

#include "TestUtils.h"
#include "lumora/hashing/DWTAHashFunction.h"
#include "lumora/hashing/DensifiedMinHash.h"
#include "lumora/hashing/FastSRP.h"
#include "lumora/hashing/HashFunction.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/TarnBatch.h"

namespace lumora::hashing {
namespace {

constexpr int32_t E = kEmptyBin;

std::vector<int32_t> densified(std::vector<int32_t> bins) {
  densifyAllBins(bins.data(), static_cast<uint32_t>(bins.size()));
  return bins;
}

TEST(HashFunction, ShuffleIsFixedBySeed) {
  std::vector<uint32_t> values(10);
  std::iota(values.begin(), values.end(), 0U);
  std::mt19937 generator(42);
  shuffleWithSeededGenerator(values.data(), values.size(), generator);
  EXPECT_EQ(values, (std::vector<uint32_t>{9, 0, 2, 6, 7, 8, 1, 4, 3, 5}));
}

TEST(HashFunction, ShuffleOfZeroOrOneElementDrawsNothing) {
  std::mt19937 generator(42);
  uint32_t one = 7;
  shuffleWithSeededGenerator(&one, 1, generator);
  shuffleWithSeededGenerator(nullptr, 0, generator);
  EXPECT_EQ(one, 7U);
  EXPECT_EQ(generator(), 1608637542U);  // still the first draw of seed 42
}

TEST(HashFunction, DensificationCases) {
  struct Case {
    std::vector<int32_t> bins;
    std::vector<int32_t> expected;
  };
  const std::vector<Case> cases = {
      // Every probe finds the empty marker: the default applies.
      {{E, E, E, E, E, E}, {0, 0, 0, 0, 0, 0}},
      // A single bin only ever probes itself.
      {{E}, {0}},
      {{5}, {5}},
      // N = 6: the second pass fills bins 4 and 5 from probes into the last four bins.
      {{E, E, 5, E, E, E}, {0, 0, 5, 0, 5, 5}},
      // Bin 2, filled in the first pass, supplies bins 4 and 5 of the second.
      {{3, E, E, E, E, E}, {3, 3, 3, 3, 3, 3}},
      // Bins 11..15 probe bin 1, itself filled earlier in the same pass.
      {{4, E, 6, 6, 6, 6, 6, 6, 6, 6, 6, E, E, E, E, E},
       {4, 4, 6, 6, 6, 6, 6, 6, 6, 6, 6, 4, 4, 4, 4, 4}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(densified(c.bins), c.expected) << ::testing::PrintToString(c.bins);
  }
}

TEST(HashFunction, DensifyBinsHonoursAttemptsAndDefault) {
  // With log_bins 0 the probe is always bin 0.
  std::vector<int32_t> bins = {E};
  densifyBins(bins.data(), 0, 0, 3, 17);
  EXPECT_EQ(bins, std::vector<int32_t>{17});
  // Bin 0 never probes past itself within 100 attempts for small windows; bin 1 probes bin 0.
  bins = {E, E};
  densifyBins(bins.data(), 1, 1, 100, -5);
  EXPECT_EQ(bins, (std::vector<int32_t>{E, -5}));
}

TEST(HashFunction, BatchHashingMatchesSingleCallsWithEightThreads) {
  DWTAHashFunction dwta(64, 3, 20, 9, 8, std::nullopt, 11);
  FastSRP srp(64, 6, 20, 4294967295U, 12);
  std::mt19937 generator(3);
  std::vector<TarnVector> vectors;
  for (uint32_t i = 0; i < 500; i++) {
    std::vector<float> values = test::randomFloats(64, i, -1, 1);
    if (i % 3 == 0) {
      vectors.push_back(TarnVector::makeDenseVector(values));
    } else {
      std::vector<uint32_t> indices;
      std::vector<float> sparse_values;
      for (uint32_t j = 0; j < i % 7; j++) {
        indices.push_back(generator() % 64);
        sparse_values.push_back(values[j]);
      }
      vectors.push_back(TarnVector::makeSparseVector(indices, sparse_values));
    }
  }
  const TarnBatch batch(std::move(vectors));

  for (const HashFunction* function : std::vector<const HashFunction*>{&dwta, &srp}) {
    const uint32_t tables = function->numTables();
    std::vector<uint32_t> serial(batch.getBatchSize() * tables);
    for (uint32_t i = 0; i < batch.getBatchSize(); i++) {
      const TarnVector& v = batch[i];
      if (v.isDense()) {
        function->hashSingleDense(v.activations, v.len, serial.data() + i * tables);
      } else {
        function->hashSingleSparse(v.active_neurons, v.activations, v.len,
                                   serial.data() + i * tables);
      }
    }
    const int previous_threads = omp_get_max_threads();
    omp_set_num_threads(8);
    std::vector<uint32_t> parallel(serial.size());
    function->hashBatchParallel(batch, parallel.data());
    omp_set_num_threads(previous_threads);
    EXPECT_EQ(parallel, serial) << function->getName();
  }
}

// A failure in one row surfaces after the loop; the other rows are still hashed.
TEST(HashFunction, BatchHashingRethrowsAfterTheLoop) {
  DensifiedMinHash minhash(2, 2, 1000, 7);
  std::vector<TarnVector> vectors;
  vectors.push_back(TarnVector::makeSparseVector({1, 5, 9}, {1, 1, 1}));
  vectors.push_back(TarnVector::makeDenseVector({1, 2}));
  vectors.push_back(TarnVector());
  const TarnBatch batch(std::move(vectors));
  std::vector<uint32_t> output(6, 1);
  test::expectThrowsMessage<NotImplemented>(
      [&] { minhash.hashBatchParallel(batch, output.data()); },
      "Function not yet implemented: DensifiedMinHash cannot hash dense arrays.");
  EXPECT_EQ(output, (std::vector<uint32_t>{769, 330, 1, 1, 769, 769}));
}

}  // namespace
}  // namespace lumora::hashing

/*
 * Tests CountSketch, which compresses a float array into one or more hashed sketches of fixed
 * length and estimates values back from them. The two seed lists passed to the constructor hold
 * one value per sketch. The tests cover sketch length, byte-exact serialization round trips,
 * extending by another sketch of the same length, accumulating set, and filling with many OpenMP
 * threads.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "TestUtils.h"
#include "lumora/engine/compression/CountSketch.h"
#include "lumora/module/TabulationHash.h"

namespace lumora::compression {
namespace {

std::vector<char> serialized(const CountSketch<float>& sketch) {
  std::vector<char> bytes(sketch.serializedSize());
  sketch.serialize(bytes.data());
  return bytes;
}

TEST(CountSketch, SketchLengthAndSerializedSize) {
  std::vector<float> values = test::randomFloats(100, 1, -1, 1);
  // 100 values give a length of 11 at ratio 0.1 and a length of 1 at 0.001.
  EXPECT_EQ(CountSketch<float>(values.data(), 100, 0.1F, 1, {1}, {2}).size(), 11U);
  EXPECT_EQ(CountSketch<float>(values.data(), 100, 0.001F, 1, {1}, {2}).size(), 1U);
  CountSketch<float> three(values.data(), 100, 0.1F, 3, {1, 2, 3}, {4, 5, 6});
  EXPECT_EQ(three.serializedSize(), 188U);
  EXPECT_TRUE(three.isAllReducible());
}

TEST(CountSketch, SingleEntryDecompressesExactly) {
  std::vector<float> values(1000, 0.0F);
  values[321] = -2.75F;
  CountSketch<float> sketch(values.data(), 1000, 0.05F, 3, {7, 8, 9}, {10, 11, 12});
  std::vector<float> dense = sketch.decompress();
  // A lone nonzero among zeros only ever shares a cell with zeros, so every sketch recovers it
  // exactly.
  EXPECT_EQ(dense[321], -2.75F);
  EXPECT_EQ(sketch.get(321), -2.75F);
}

TEST(CountSketch, RoundTripAndExtend) {
  std::vector<float> values = test::randomFloats(5000, 2, -1, 1);
  CountSketch<float> sketch(values.data(), 5000, 0.01F, 3, {1, 2, 3}, {4, 5, 6});
  std::vector<char> bytes = serialized(sketch);
  CountSketch<float> copy = CountSketch<float>::deserialize(bytes.data(), bytes.size());
  EXPECT_EQ(copy.decompress(), sketch.decompress());
  // Re-serializing the copy must reproduce the bytes exactly.
  EXPECT_EQ(serialized(copy), bytes);

  CountSketch<float> other(values.data(), 5000, 0.01F, 2, {9, 10}, {11, 12});
  copy.extend(other);
  // Extending appends the other's two sketches to the copy's three.
  EXPECT_EQ(copy.numSketches(), 5U);
  // Averaging over five sketches: the estimate stays the signed mean of the cells.
  float expected = (sketch.get(17) * 3 + other.get(17) * 2) / 5;
  EXPECT_NEAR(copy.get(17), expected, 1e-5);

  std::vector<float> hundred = test::randomFloats(130, 3);
  CountSketch<float> eleven(hundred.data(), 110, 0.1F, 1, {1}, {2});
  CountSketch<float> thirteen(hundred.data(), 130, 0.1F, 1, {1}, {2});
  ASSERT_EQ(eleven.size(), 11U);
  ASSERT_EQ(thirteen.size(), 13U);
  // Lengths 11 and 13 differ, so extend throws std::length_error.
  test::expectThrowsMessage<std::length_error>(
      [&] { eleven.extend(thirteen); },
      "Cannot extend a count sketch with another count sketch of different size.");
}

TEST(CountSketch, SetAccumulates) {
  std::vector<float> values(50, 0.0F);
  CountSketch<float> sketch(values.data(), 50, 0.5F, 2, {1, 2}, {3, 4});
  sketch.set(5, 1.0F);
  sketch.set(5, 1.0F);
  // set adds to the cells rather than overwriting, so two sets of 1 read back as 2.
  EXPECT_EQ(sketch.get(5), 2.0F);
  // Index 50 is past the 50 values the sketch covers.
  EXPECT_THROW(sketch.set(50, 1.0F), std::out_of_range);
}

// Threads may add in another order; each cell must match the serial sum to f32 rounding.
TEST(CountSketch, ParallelFillMatchesSerial) {
  std::vector<float> values = test::randomFloats(300000, 4, -1, 1);
  int saved = omp_get_max_threads();
  // The thread count changes only around construction, so the same input is sketched with 1 and
  // with 8 threads before the saved count is restored.
  omp_set_num_threads(1);
  CountSketch<float> serial(values.data(), 300000, 0.01F, 3, {1, 2, 3}, {4, 5, 6});
  omp_set_num_threads(8);
  CountSketch<float> parallel(values.data(), 300000, 0.01F, 3, {1, 2, 3}, {4, 5, 6});
  omp_set_num_threads(saved);

  // Relative to the sum of magnitudes that fell into each cell.
  std::vector<std::vector<double>> magnitude(3, std::vector<double>(serial.size(), 0.0));
  for (uint32_t j = 0; j < 3; ++j) {
    // Seed j + 1 matches the first seed list's entries 1, 2, 3, recreating sketch j's cell
    // assignment so the magnitudes landing in each cell can be summed.
    TabulationHash hash(j + 1);
    for (uint32_t i = 0; i < values.size(); ++i) {
      magnitude[j][hash.hash(i) % serial.size()] += std::abs(values[i]);
    }
  }
  for (uint32_t j = 0; j < 3; ++j) {
    for (uint32_t c = 0; c < serial.size(); ++c) {
      // The tolerance scales with each cell's total magnitude, because summing floats in a
      // different order changes the rounding roughly in proportion to it.
      ASSERT_NEAR(serial.sketches()[j][c], parallel.sketches()[j][c], 1e-6 * magnitude[j][c])
          << "sketch " << j << " cell " << c;
    }
  }
  EXPECT_EQ(serial.decompress().size(), parallel.decompress().size());
}

}  // namespace
}  // namespace lumora::compression

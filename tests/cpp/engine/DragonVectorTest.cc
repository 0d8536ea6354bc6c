/*
 * Tests DragonVector and the CountSketch deserializer: slot counts and sizes, exact recovery of
 * dominant entries, byte round trips, extend/set/get, independence from the OpenMP thread count,
 * and refusal of malformed, truncated or randomly corrupted buffers. Each buffer is made by
 * serialized(), which sizes a byte vector from serializedSize() and fills it, and is read back
 * through the static deserialize. Tests that change the OpenMP thread count restore the saved
 * count before they return.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/engine/compression/CountSketch.h"
#include "lumora/engine/compression/DragonVector.h"
#include "lumora/module/TabulationHash.h"

namespace lumora::compression {
namespace {

// Sizing the buffer from serializedSize() first means serialize() must write exactly that many
// bytes; RoundTripThroughBytes relies on this when it compares the bytes of a copy.
std::vector<char> serialized(const CompressedVector<float>& vector) {
  std::vector<char> bytes(vector.serializedSize());
  vector.serialize(bytes.data());
  return bytes;
}

// Uniform floats in [-1, 1], reproducible from the seed, so every run builds the same vectors.
std::vector<float> signedValues(size_t n, uint32_t seed) {
  return test::randomFloats(n, seed, -1, 1);
}

TEST(DragonVector, NumberOfSlotsAndSerializedSize) {
  std::vector<float> small = signedValues(5, 1);
  // Five values at density 0.1 still give 5 slots, not 0.5.
  EXPECT_EQ(DragonVector<float>(small.data(), 5, 0.1F, 7, 5).size(), 5U);
  std::vector<float> values = signedValues(1000, 2);
  DragonVector<float> dragon(values.data(), 1000, 0.05F, 7, 1000);
  // 1000 values at density 0.05 give 1000 × 0.05 = 50 slots.
  EXPECT_EQ(dragon.size(), 50U);
  EXPECT_EQ(dragon.serializedSize(), 420U);
  EXPECT_EQ(dragon.uncompressedSize(), 1000U);
  EXPECT_FALSE(dragon.isAllReducible());
}

// Ten large entries whose slots all differ must come back exactly, the small ones as 0.
TEST(DragonVector, KeepsExactlyTheLargeEntries) {
  // Ten indices, each to receive a value of magnitude 5.
  std::vector<uint32_t> large = {3, 97, 150, 222, 404, 500, 613, 777, 888, 999};
  uint32_t seed = 0;
  // Tries seeds from 0 upward until the ten indices hash to ten different slots out of 50, so no
  // two large entries compete for a slot.
  for (;; ++seed) {
    TabulationHash hash(seed);
    std::set<uint64_t> slots;
    for (uint32_t i : large) {
      slots.insert(hash.hash(i) % 50);
    }
    if (slots.size() == large.size()) {
      break;
    }
  }
  std::vector<float> values(1000);
  for (size_t i = 0; i < values.size(); ++i) {
    // The background of ±0.001 is far below the large entries, so only the large ones should win
    // slots.
    values[i] = i % 2 == 0 ? 0.001F : -0.001F;
  }
  std::vector<float> expected(1000, 0.0F);
  for (size_t j = 0; j < large.size(); ++j) {
    values[large[j]] = expected[large[j]] = j % 2 == 0 ? 5.0F : -5.0F;
  }
  // Built with the seed found above, so each large entry has a slot of its own.
  DragonVector<float> dragon(values.data(), 1000, 0.05F, seed, 1000);
  EXPECT_EQ(dragon.decompress(), expected);
  EXPECT_EQ(dragon.get(large[3]), expected[large[3]]);
  // The neighbour of a kept index is small, so it reads back as 0.
  EXPECT_EQ(dragon.get(large[3] + 1), 0.0F);
}

TEST(DragonVector, RoundTripThroughBytes) {
  std::vector<float> values = signedValues(10000, 3);
  DragonVector<float> dragon(values.data(), 10000, 0.01F, 42, 500);
  std::vector<char> bytes = serialized(dragon);
  uint32_t kind = 0;
  // The first 4-byte word of a buffer is its kind; a DragonVector writes 0.
  std::memcpy(&kind, bytes.data(), 4);
  EXPECT_EQ(kind, 0U);
  DragonVector<float> copy = DragonVector<float>::deserialize(bytes.data(), bytes.size());
  EXPECT_EQ(copy.decompress(), dragon.decompress());
  EXPECT_EQ(copy.seed(), 42U);
  EXPECT_EQ(copy.minSketchSize(), 10U);
  // Serializing the copy reproduces the original bytes exactly.
  EXPECT_EQ(serialized(copy), bytes);
}

TEST(DragonVector, SetGetAndExtendWithASharedIndex) {
  DragonVector<float> a({4, 0}, {1.5F, 0.0F}, 8, 5);
  DragonVector<float> b({4, 6}, {2.0F, -1.0F}, 8, 5);
  // Index 4 is in both vectors, so extend adds 1.5 + 2.0 = 3.5; index 0 holds 0 and index 6 keeps
  // −1.0.
  a.extend(b);
  std::vector<float> expected = {0, 0, 0, 0, 3.5F, 0, -1.0F, 0};
  EXPECT_EQ(a.decompress(), expected);

  // Three zero entries at index 0, in a vector of size 100; set then writes index 42.
  DragonVector<float> c({0, 0, 0}, {0, 0, 0}, 100, 9);
  c.set(42, 2.5F);
  EXPECT_EQ(c.get(42), 2.5F);
  EXPECT_EQ(c.decompress()[42], 2.5F);
}

// The parallel fill must leave every slot exactly as a serial pass does.
TEST(DragonVector, ParallelFillIsByteIdenticalToSerial) {
  std::vector<float> values = signedValues(200000, 4);
  int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  // Same input and seed on 1 thread and then on 8; the buffers must match byte for byte.
  std::vector<char> serial =
      serialized(DragonVector<float>(values.data(), 200000, 0.01F, 3, 20000));
  omp_set_num_threads(8);
  std::vector<char> parallel =
      serialized(DragonVector<float>(values.data(), 200000, 0.01F, 3, 20000));
  omp_set_num_threads(saved);
  EXPECT_EQ(serial, parallel);
}

// One malformed input: the name goes to SCOPED_TRACE and fn must throw.
struct HostileCase {
  std::string name;
  std::function<void()> fn;
};

// Packs 32-bit words into bytes in host order, which is how the hostile buffers below are written.
std::vector<char> words(const std::vector<uint32_t>& values) {
  std::vector<char> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Decompresses as well as parsing, so an error that appears only on decompress also counts as
// raising.
template <class V>
void deserializeAndDecompress(const std::vector<char>& bytes) {
  V::deserialize(bytes.data(), bytes.size()).decompress();
}

// Every case must raise; none may crash or read out of bounds (run under ASan).
TEST(DragonVector, HostileInputsRaise) {
  std::vector<float> values = signedValues(1000, 5);
  std::vector<char> dragon_bytes =
      serialized(DragonVector<float>(values.data(), 1000, 0.05F, 1, 100));
  std::vector<char> sketch_bytes =
      serialized(CountSketch<float>(values.data(), 1000, 0.01F, 3, {1, 2, 3}, {4, 5, 6}));
  using D = DragonVector<float>;
  using S = CountSketch<float>;
  std::vector<HostileCase> cases = {
      {"n != m", [] { deserializeAndDecompress<D>(words({0, 10, 1, 1, 3, 2, 0, 0})); }},
      {"index == size", [] { deserializeAndDecompress<D>(words({0, 10, 1, 1, 10, 1, 0})); }},
      {"huge n", [] { deserializeAndDecompress<D>(words({0, 10, 1, 0xFFFFFFFF, 0, 0})); }},
      {"no slots", [] { deserializeAndDecompress<D>(words({0, 10, 1, 0, 0})); }},
      {"wrong kind", [] { deserializeAndDecompress<D>(words({1, 10, 1, 1, 3, 1, 0})); }},
      {"a != s", [] { deserializeAndDecompress<S>(words({1, 10, 1, 2, 7, 7, 1, 7, 1, 0})); }},
      {"b != s", [] { deserializeAndDecompress<S>(words({1, 10, 1, 1, 7, 2, 7, 7, 1, 0})); }},
      {"lengths 11, 13",
       [] {
         std::vector<uint32_t> w = {1, 10, 2, 2, 1, 2, 2, 3, 4, 11};
         w.resize(w.size() + 11, 0);
         w.push_back(13);
         w.resize(w.size() + 13, 0);
         deserializeAndDecompress<S>(words(w));
       }},
      {"L = 0", [] { deserializeAndDecompress<S>(words({1, 10, 1, 1, 7, 1, 7, 0})); }},
      {"no sketches", [] { deserializeAndDecompress<S>(words({1, 10, 0, 0, 0})); }},
      {"unequal dragon extend",
       [] {
         D a({1}, {1.0F}, 8, 0);
         a.extend(D({1}, {1.0F}, 9, 0));
       }},
      {"dragon get after clear",
       [] {
         D a({1}, {1.0F}, 8, 0);
         a.clear();
         a.get(0);
       }},
      {"sketch get after clear",
       [&] {
         S s = S::deserialize(sketch_bytes.data(), sketch_bytes.size());
         s.clear();
         s.get(0);
       }},
      {"dragon set past size", [] { D({1}, {1.0F}, 8, 0).set(8, 1.0F); }},
      {"dragon size 0", [&] { D(values.data(), 0, 0.1F, 0, 10); }},
      {"dragon sample 0", [&] { D(values.data(), 10, 0.1F, 0, 0); }},
      {"dragon density NaN", [&] { D(values.data(), 10, std::nanf(""), 0, 10); }},
      {"dragon density 0", [&] { D(values.data(), 10, 0.0F, 0, 10); }},
      {"dragon density 1.5", [&] { D(values.data(), 10, 1.5F, 0, 10); }},
      {"sketch size 0", [&] { S(values.data(), 0, 0.1F, 1, {1}, {1}); }},
      {"sketch 0 sketches", [&] { S(values.data(), 10, 0.1F, 0, {}, {}); }},
      {"sketch short seeds", [&] { S(values.data(), 10, 0.1F, 2, {1, 2}, {1}); }},
      {"sketch density -1", [&] { S(values.data(), 10, -1.0F, 1, {1}, {1}); }},
  };
  // Every proper prefix of a valid DragonVector buffer, the empty one included, must be refused.
  for (size_t cut = 0; cut < dragon_bytes.size(); ++cut) {
    cases.push_back({"dragon cut " + std::to_string(cut),
                     [&dragon_bytes, cut] { D::deserialize(dragon_bytes.data(), cut); }});
  }
  for (size_t cut = 0; cut < sketch_bytes.size(); ++cut) {
    cases.push_back({"sketch cut " + std::to_string(cut),
                     [&sketch_bytes, cut] { S::deserialize(sketch_bytes.data(), cut); }});
  }
  // Any std::exception passes; a case that returns normally fails.
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.fn(), std::exception);
  }
}

// Random byte flips of valid buffers either load consistently or raise; never crash.
TEST(DragonVector, MutatedBuffersNeverCrash) {
  std::vector<float> values = signedValues(300, 6);
  std::vector<std::vector<char>> valid = {
      serialized(DragonVector<float>(values.data(), 300, 0.05F, 1, 100)),
      serialized(CountSketch<float>(values.data(), 300, 0.02F, 2, {1, 2}, {3, 4}))};
  std::mt19937 generator(1234);
  // Tiny vectors: thread start-up and barriers would dominate the loop.
  int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  // Even rounds mutate the DragonVector buffer and odd rounds the CountSketch one.
  for (int round = 0; round < 100000; ++round) {
    std::vector<char> bytes = valid[round % 2];
    // One to four random byte overwrites; they may hit the same byte or write the value already
    // there, so some buffers stay valid.
    int flips = 1 + static_cast<int>(generator() % 4);
    for (int f = 0; f < flips; ++f) {
      bytes[generator() % bytes.size()] = static_cast<char>(generator());
    }
    // One round in eight also truncates the buffer to a strictly shorter length.
    if (generator() % 8 == 0) {
      bytes.resize(generator() % bytes.size());
    }
    try {
      if (round % 2 == 0) {
        auto dragon = DragonVector<float>::deserialize(bytes.data(), bytes.size());
        // Decompressing allocates the claimed size; keep the test's memory bounded.
        if (dragon.uncompressedSize() <= 4096U) {
          dragon.decompress();
        }
      } else {
        auto sketch = CountSketch<float>::deserialize(bytes.data(), bytes.size());
        if (sketch.uncompressedSize() <= 4096U) {
          sketch.decompress();
        }
      }
    } catch (const std::invalid_argument&) {
    }
  }
  omp_set_num_threads(saved);
}

}  // namespace
}  // namespace lumora::compression

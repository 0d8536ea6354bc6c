/*
 * Checks compressing a fully connected layer's weights into the serialized byte forms exchanged
 * between peers, and setting them back. FcWeights builds an Input(10) -> FC(100) graph and hands
 * out ParameterReference views of its 1000 weights. A view compresses into a Dragon or
 * count-sketch vector that is serialized to bytes, and setCompressed decodes such bytes back into
 * the weights. The tests pin down byte layouts and show that bad schemes, wrong sizes, truncations
 * and random mutations are refused without changing the weights. They also show that concatenation
 * only combines vectors of one kind.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/engine/compression/CountSketch.h"
#include "lumora/engine/compression/DragonVector.h"
#include "lumora/graph/LossFunction.h"
#include "lumora/graph/TarnGraph.h"
#include "lumora/graph/compressed_vectors.h"
#include "lumora/graph/nodes/FullyConnectedNode.h"
#include "lumora/graph/nodes/Input.h"
#include "lumora/graph/python/ParameterReference.h"
#include "lumora/module/TabulationHash.h"

namespace lumora::tarn {
namespace {

using python::ParameterReference;

/// Input(10) -> FC(100): a view of its 1000 weights.
struct FcWeights {
  // fc is wired to input before the graph is made from them; 10 inputs by 100 outputs give the
  // 1000 weights the tests index.
  FcWeights() : input(Input::make(10)), fc(FullyConnectedNode::make(100, "linear")) {
    fc->addPredecessor(input);
    graph = TarnGraph::make({input}, fc, getLossFunction("CategoricalCrossEntropyLoss"));
  }

  // The tests write through one reference and read through another (values), relying on both
  // reaching fc's weight array.
  ParameterReference weights() const {
    return ParameterReference::ofFullyConnected(fc,
                                                ParameterReference::Array::FullyConnectedWeights);
  }

  // Copies the weights out, giving a snapshot to compare against after later writes.
  std::vector<float> values() const {
    auto reference = weights();
    return {reference.data(), reference.data() + reference.size()};
  }

  std::shared_ptr<Input> input;
  std::shared_ptr<FullyConnectedNode> fc;
  std::shared_ptr<TarnGraph> graph;
};

// Compresses with the named scheme and returns its serialized bytes; density, seed and population
// go straight to compress.
std::vector<char> compressWeights(const ParameterReference& reference, const std::string& scheme,
                                  float density, uint32_t seed, uint32_t population) {
  return serializeCompressedVector(*reference.compress(scheme, density, seed, population));
}

// Reads 4 bytes at offset as a native-endian uint32; memcpy avoids an unaligned read.
uint32_t wordAt(const std::vector<char>& bytes, size_t offset) {
  uint32_t word = 0;
  std::memcpy(&word, bytes.data() + offset, 4);
  return word;
}

TEST(ParameterExchange, DragonRoundTripKeepsTheLargeWeightsOnly) {
  FcWeights g;
  auto reference = g.weights();
  ASSERT_EQ(reference.size(), 1000U);
  // Ten indices get magnitude 5, and all others get magnitude 0.001. At density 0.05, 1000 weights
  // give the 50 slots the seed search below reduces the hash to.
  const std::vector<uint32_t> large = {3, 97, 150, 288, 301, 420, 555, 678, 812, 999};
  // A seed whose slot hash sends the ten large entries to ten distinct slots of 50.
  uint32_t seed = 0;
  // Tries seeds from 0 upward until the slot hash, taken modulo 50, sends the ten large indices to
  // ten different slots. With no two large weights sharing a slot, all ten survive compression.
  for (;; ++seed) {
    TabulationHash hash(seed);
    std::set<uint64_t> slots;
    for (uint32_t index : large) {
      slots.insert(hash.hash(index) % 50);
    }
    if (slots.size() == large.size()) {
      break;
    }
  }
  float* weights = reference.data();
  for (uint32_t i = 0; i < 1000; i++) {
    // Alternating signs keep the small weights' magnitude far below every large one while testing
    // both signs.
    weights[i] = (i % 2 == 0) ? 0.001F : -0.001F;
  }
  for (size_t j = 0; j < large.size(); j++) {
    weights[large[j]] = (j % 2 == 0) ? 5.0F : -5.0F;
  }
  // Only the large weights are expected back; every other entry decompresses to 0.
  std::vector<float> expected(1000, 0.0F);
  for (uint32_t index : large) {
    expected[index] = weights[index];
  }

  // Both capitalizations of the scheme name are accepted; the size is checked with an unrelated
  // seed, 7.
  EXPECT_EQ(compressWeights(reference, "Dragon", 0.05F, 7, 1000).size(), 420U);
  std::vector<char> bytes = compressWeights(reference, "dragon", 0.05F, seed, 1000);
  // Filling with 9 first means the comparison only passes if setCompressed writes all 1000
  // entries, the zeros included.
  std::fill(weights, weights + 1000, 9.0F);
  reference.setCompressed(bytes);
  EXPECT_EQ(g.values(), expected);
}

TEST(ParameterExchange, CountSketchUsesConsecutiveSeeds) {
  FcWeights g;
  std::vector<char> bytes = compressWeights(g.weights(), "count_sketch", 0.01F, 7, 3);
  ASSERT_EQ(bytes.size(), 188U);
  // The leading word identifies the scheme; the unknown-scheme test below writes 2 there and is
  // refused.
  EXPECT_EQ(wordAt(bytes, 0), 1U);
  EXPECT_EQ(wordAt(bytes, 8), 3U);  // sketches
  // Sketch j uses seed 7 + j for both its slot hash (words from offset 16) and its sign hash
  // (words from offset 32), counting up from the seed passed to compress.
  for (uint32_t j = 0; j < 3; j++) {
    EXPECT_EQ(wordAt(bytes, 16 + 4 * j), 7 + j);  // slot hash seeds
    EXPECT_EQ(wordAt(bytes, 32 + 4 * j), 7 + j);  // sign hash seeds
  }
  // A sketch decompresses into a reference of its size.
  g.weights().setCompressed(bytes);
}

// Every refused call must leave the weights unchanged, which the final comparison with before
// checks.
TEST(ParameterExchange, RefusesBadSchemesAndBuffersWithoutWriting) {
  FcWeights g;
  auto reference = g.weights();
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { reference.compress("topk", 0.1F, 1, 10); }, "Invalid compression scheme specified.");

  // A Dragon vector over 999 values is well formed but one short of the reference's 1000, which
  // triggers the size-mismatch error.
  std::vector<float> other(999, 1.0F);
  compression::DragonVector<float> small(other.data(), 999, 0.1F, 1, 100);
  std::vector<char> wrong_size = serializeCompressedVector(small);
  const std::vector<float> before = g.values();
  test::expectThrowsMessage<std::length_error>(
      [&] { reference.setCompressed(wrong_size); },
      "The sizes of the decompressed vector and parameter reference are different. Either the "
      "compressed vector has been corrupted or you are trying to set the wrong parameter "
      "reference.");

  // A leading word of 2 matches neither supported scheme.
  std::vector<char> unknown(8, 0);
  unknown[0] = 2;
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { reference.setCompressed(unknown); },
      "Compression Scheme not supported. Only supports dragon and count_sketch");
  // Three bytes cannot hold the 4-byte leading word and are refused with the same exception type.
  EXPECT_THROW(reference.setCompressed(std::span<const char>(unknown.data(), 3)),
               std::invalid_argument);
  EXPECT_EQ(g.values(), before);
}

// Peers' bytes: no prefix of a valid buffer is accepted, and a mutated buffer either sets the
// parameters or fails without touching them (run under the sanitizers).
TEST(ParameterExchange, TruncatedAndMutatedBuffersFailCleanly) {
  FcWeights g;
  auto reference = g.weights();
  // Serial, so that ten thousand small calls are not dominated by thread start-up.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  std::mt19937 generator(11);
  for (const char* scheme : {"dragon", "count_sketch"}) {
    std::vector<char> valid = compressWeights(reference, scheme, 0.02F, 5, 3);
    const std::vector<float> before = g.values();
    // Every strict prefix must throw, from 0 bytes up to one byte short of the full buffer.
    for (size_t length = 0; length < valid.size(); length++) {
      EXPECT_ANY_THROW(reference.setCompressed(std::span<const char>(valid.data(), length)))
          << scheme << " prefix of " << length;
    }
    EXPECT_EQ(g.values(), before);
    // Each of the 5000 trials overwrites 1 to 4 random bytes (1 + trial % 4). A mutation may still
    // decode and change the weights, which is why each trial takes its own snapshot.
    for (int trial = 0; trial < 5000; trial++) {
      std::vector<char> mutated = valid;
      std::uniform_int_distribution<size_t> position(0, mutated.size() - 1);
      std::uniform_int_distribution<int> byte(0, 255);
      for (int flips = 1 + trial % 4; flips > 0; flips--) {
        mutated[position(generator)] = static_cast<char>(byte(generator));
      }
      // Snapshot taken per trial because a mutation accepted in an earlier trial may have changed
      // the weights.
      const std::vector<float> current = g.values();
      try {
        reference.setCompressed(mutated);
      } catch (const std::exception&) {
        // Bitwise: a mutated value set earlier may be NaN.
        EXPECT_EQ(std::memcmp(g.values().data(), current.data(), 1000 * sizeof(float)), 0);
      }
    }
  }
  // Restores the thread count read before the loop, so later tests keep it.
  omp_set_num_threads(threads);
}

// Concatenation sums entries at the same index: index 4 gets 3 + 1 = 4, and index 7 only appears
// in second, so it stays -2.
TEST(ParameterExchange, ConcatAddsVectorsOfOneKindOnly) {
  using compression::DragonVector;
  std::vector<char> first = serializeCompressedVector(DragonVector<float>({4}, {3.0F}, 20, 3));
  std::vector<char> second =
      serializeCompressedVector(DragonVector<float>({4, 7}, {1.0F, -2.0F}, 20, 3));
  std::vector<float> dense(20, 1.0F);
  std::vector<char> sketch =
      serializeCompressedVector(*compressVector(dense.data(), 20, "count_sketch", 0.5F, 3, 2));

  auto joined = concatCompressedVectors(compressedVectorsFromList({first, second}));
  std::vector<float> sum = joined->decompress();
  EXPECT_EQ(sum[4], 4.0F);
  EXPECT_EQ(sum[7], -2.0F);

  // Mixing kinds is refused in either order, and the message names the kind being extended first.
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { concatCompressedVectors(compressedVectorsFromList({first, sketch})); },
      "Cannot extend a DragonVector with a CountSketch");
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { concatCompressedVectors(compressedVectorsFromList({sketch, first})); },
      "Cannot extend a CountSketch with a DragonVector");
  // An empty list has no vector to start from and throws logic_error.
  test::expectThrowsMessage<std::logic_error>([&] { concatCompressedVectors({}); },
                                              "No compressed vectors provided for concatenating.");
}

}  // namespace
}  // namespace lumora::tarn

/*
 * Tests EmbeddingLayer. The layer maps each token of a sparse row through a seeded hash to
 * lookupOffset slices of one embedding block, then reduces the slices by sum, average or
 * token-major concatenation. The tests cover determinism from the seed, block geometry, forward
 * reductions and their error paths, and backpropagation into the block gradient together with
 * chunk marks in touchedChunks. They also cover the chunked and dense Adam steps, summaries, and
 * the cereal body layout with its handling of damaged input. Helpers from EmbeddingTestUtils build
 * rows and move layers through byte strings, and the byte offsets below let tests read or patch
 * single fields of a saved body.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "engine/EmbeddingTestUtils.h"
#include "lumora/engine/layers/EmbeddingLayer.h"
#include "lumora/engine/layers/LayerConfig.h"

namespace lumora::tarn::nn::test {
namespace {

// Default seed for every layer built by makeLayer.
constexpr uint32_t kSeed = 42;

// Byte positions in the saved body of a layer without num_tokens_per_input.
constexpr size_t kSeedPosition = 5 * 8 + 4 + 1 + 8;
// kSeedPosition = 40 + 4 + 1 + 8 = 53: five u64 fields, the u32 reduction at 40, the presence byte
// at 44 and the u64 block size at 45. The seed takes 4 bytes.
constexpr size_t kTablesPosition = kSeedPosition + 4;
// Eight tables of 256 u64 words each, 16384 bytes.
constexpr size_t kTablesBytes = 8 * 256 * 8;
// The shared-pointer id of the block follows the tables, and its u64 element count follows the id.
constexpr size_t kBlockIdPosition = kTablesPosition + kTablesBytes;
constexpr size_t kBlockCountPosition = kBlockIdPosition + 4;

// Defaults are sum reduction, no token count, chunk size 4 and kSeed. The argument order here
// differs from the config constructor's, where chunk_size comes before reduction.
EmbeddingLayer makeLayer(uint64_t lookups, uint64_t lookup_size, uint64_t log_block_size,
                         const std::string& reduction = "sum",
                         std::optional<uint64_t> num_tokens = std::nullopt, uint64_t chunk_size = 4,
                         uint32_t seed = kSeed) {
  return EmbeddingLayer(
      EmbeddingLayerConfig(lookups, lookup_size, log_block_size, chunk_size, reduction, num_tokens),
      seed);
}

/// The sum the layer must compute, in its order: lookups outer, tokens inner.
std::vector<float> expectedSum(const EmbeddingLayer& layer, const std::vector<uint32_t>& ids) {
  // Adds in the layer's own order, so the float sums match bit for bit and tests can compare with
  // EXPECT_EQ.
  const uint64_t size = layer.lookupSize();
  std::vector<float> sum(layer.totalEmbeddingDim(), 0.0F);
  for (uint64_t i = 0; i < layer.numEmbeddingLookups(); i++) {
    for (uint32_t id : ids) {
      const uint64_t offset = layer.lookupOffset(id, i);
      for (uint64_t k = 0; k < size; k++) {
        sum[i * size + k] += layer.getRawEmbeddingBlock()[offset + k];
      }
    }
  }
  return sum;
}

TEST(EmbeddingLayer, SameSeedSameHashAndBlock) {
  EmbeddingLayer a = makeLayer(4, 16, 10);
  EmbeddingLayer b = makeLayer(4, 16, 10);
  EmbeddingLayer c = makeLayer(4, 16, 10, "sum", std::nullopt, 4, kSeed + 1);
  EXPECT_EQ(a.embeddingHash(), b.embeddingHash());
  EXPECT_EQ(a.getRawEmbeddingBlock(), b.getRawEmbeddingBlock());
  EXPECT_FALSE(a.embeddingHash() == c.embeddingHash());
  EXPECT_NE(a.getRawEmbeddingBlock(), c.getRawEmbeddingBlock());
  // The block is drawn from N(0, 0.01).
  double sum_of_squares = 0;
  for (float value : a.getRawEmbeddingBlock()) {
    sum_of_squares += static_cast<double>(value) * value;
  }
  EXPECT_NEAR(std::sqrt(sum_of_squares / a.embeddingBlockSize()), 0.01, 0.001);
  // A new layer has zeroed optimizer state and no marks.
  ASSERT_TRUE(a.hasOptimizer());
  EXPECT_EQ(a.optimizer()->velocity, std::vector<float>(a.embeddingBlockSize(), 0.0F));
  EXPECT_EQ(a.touchedChunks().count(), 0U);
}

TEST(EmbeddingLayer, Geometry) {
  struct Case {
    uint64_t lookups, lookup_size, log, chunk;
    std::optional<uint64_t> tokens;
    uint64_t total_dim, chunks, block_size;
  };
  // The block size is 2^log + lookup_size, rounded up to a multiple of the chunk, and chunks =
  // block / chunk. For example, 2^20 + 128 = 1048704 and / 4 = 262176; 8 + 5 = 13 with chunk 1
  // gives 13 chunks; 2 + 8 = 10 rounds up to 64, one chunk. The total dim is lookups ×
  // lookup_size, and concatenation multiplies it by the token count: 4 × 128 × 3 = 1536.
  const std::vector<Case> cases = {
      {4, 128, 20, 4, std::nullopt, 512, 262176, 1048704},
      {1, 3, 4, 4, std::nullopt, 3, 5, 20},  // 16 + 3 = 19 rounds up to 20
      {2, 5, 3, 1, std::nullopt, 10, 13, 13},
      {2, 8, 1, 64, std::nullopt, 16, 1, 64},
      {4, 128, 20, 4, 3, 1536, 262176, 1048704},  // concatenation
  };
  for (const Case& c : cases) {
    EmbeddingLayer layer =
        makeLayer(c.lookups, c.lookup_size, c.log, c.tokens ? "concat" : "sum", c.tokens, c.chunk);
    EXPECT_EQ(layer.totalEmbeddingDim(), c.total_dim) << c.lookup_size;
    EXPECT_EQ(layer.touchedChunks().size(), c.chunks) << c.lookup_size;
    EXPECT_EQ(layer.embeddingBlockSize(), c.block_size) << c.lookup_size;
    EXPECT_EQ(layer.getRawEmbeddingBlock().size(), c.block_size);
    EXPECT_EQ(layer.getRawEmbeddingBlockGradient().size(), c.block_size);
  }
  // An output wider than a row can be, or a block that cannot be addressed, is refused.
  EXPECT_THROW(makeLayer(1 << 16, 1 << 16, 10), std::invalid_argument);
  // With a chunk size of the u64 maximum, the rounded block size cannot be represented.
  EXPECT_THROW(makeLayer(1, 4, 10, "sum", std::nullopt, std::numeric_limits<uint64_t>::max()),
               std::invalid_argument);
  // Concatenation needs at least one token slot.
  EXPECT_THROW(makeLayer(2, 8, 10, "concat", 0), std::invalid_argument);
}

TEST(EmbeddingLayer, SumCountsRepeatedTokens) {
  EmbeddingLayer layer = makeLayer(3, 8, 6);
  // Prefilled with 7 to show that forward overwrites the activations and zeroes the gradients.
  TarnVector out = outputRow(24, 7.0F);
  layer.forward(tokenRow({5, 9, 5}), out);
  EXPECT_EQ(activationsOf(out), expectedSum(layer, {5, 9, 5}));
  EXPECT_EQ(gradientsOf(out), std::vector<float>(24, 0.0F));

  // A repeated token adds its slices twice, so the sum doubles exactly.
  TarnVector once = outputRow(24);
  TarnVector twice = outputRow(24);
  layer.forward(tokenRow({5}), once);
  layer.forward(tokenRow({5, 5}), twice);
  for (uint32_t k = 0; k < 24; k++) {
    EXPECT_EQ(twice.activations[k], 2.0F * once.activations[k]);
  }
  // Token values are ignored.
  TarnVector weighted = outputRow(24);
  // The token's value 3.0 has no effect on the result.
  layer.forward(TarnVector::makeSparseVector({5}, {3.0F}), weighted);
  EXPECT_EQ(activationsOf(weighted), activationsOf(once));
}

TEST(EmbeddingLayer, AverageAndEmptyRows) {
  EmbeddingLayer sum = makeLayer(2, 4, 6);
  EmbeddingLayer average = makeLayer(2, 4, 6, "avg");
  TarnVector sum_out = outputRow(8);
  TarnVector average_out = outputRow(8);
  sum.forward(tokenRow({1, 2, 3}), sum_out);
  average.forward(tokenRow({1, 2, 3}), average_out);
  for (uint32_t k = 0; k < 8; k++) {
    // Three tokens, so the average is the sum divided by 3.
    EXPECT_EQ(average_out.activations[k], sum_out.activations[k] / 3.0F);
  }

  // An empty row is sparse: the sum is zero, the average divides zero by zero.
  TarnVector empty = tokenRow({});
  // Refilled with 7 to show that an empty row still overwrites the output with zeros.
  sum_out = outputRow(8, 7.0F);
  sum.forward(empty, sum_out);
  EXPECT_EQ(activationsOf(sum_out), std::vector<float>(8, 0.0F));
  average.forward(empty, average_out);
  for (uint32_t k = 0; k < 8; k++) {
    EXPECT_TRUE(std::isnan(average_out.activations[k]));
  }
}

TEST(EmbeddingLayer, ConcatenationIsTokenMajor) {
  // Three tokens × 2 lookups × 4 floats gives 24 outputs.
  EmbeddingLayer layer = makeLayer(2, 4, 6, "concat", 3);
  ASSERT_EQ(layer.totalEmbeddingDim(), 24U);
  TarnVector out = outputRow(24, 7.0F);
  layer.forward(tokenRow({11, 12, 13}), out);
  const std::vector<uint32_t> ids = {11, 12, 13};
  for (uint32_t j = 0; j < 3; j++) {
    for (uint64_t i = 0; i < 2; i++) {
      for (uint64_t k = 0; k < 4; k++) {
        // Token j owns outputs j·8 to j·8+7 (2 lookups × 4), and lookup i inside it starts at i·4.
        EXPECT_EQ(out.activations[j * 8 + i * 4 + k],
                  layer.getRawEmbeddingBlock()[layer.lookupOffset(ids[j], i) + k]);
      }
    }
  }

  // Fewer tokens leave the missing slices zero, whatever the row held.
  out = outputRow(24, 7.0F);
  layer.forward(tokenRow({11}), out);
  EXPECT_EQ(out.activations[0], layer.getRawEmbeddingBlock()[layer.lookupOffset(11, 0)]);
  for (uint32_t k = 8; k < 24; k++) {
    EXPECT_EQ(out.activations[k], 0.0F) << k;
  }

  // More tokens than the row has slices for are refused before anything is written.
  out = outputRow(24, 7.0F);
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [&] { layer.forward(tokenRow({1, 2, 3, 4}), out); },
      "Cannot concatenate the embeddings of 4 tokens in EmbeddingLayer with "
      "num_tokens_per_input=3.");
  // The row keeps its 7s because the token count is checked before the activations are cleared.
  EXPECT_EQ(activationsOf(out), std::vector<float>(24, 7.0F));
  // Backpropagation refuses the same row and marks no chunk.
  EXPECT_THROW(layer.backpropagate(tokenRow({1, 2, 3, 4}), out), std::invalid_argument);
  EXPECT_EQ(layer.touchedChunks().count(), 0U);
}

TEST(EmbeddingLayer, RejectsDenseTokens) {
  EmbeddingLayer layer = makeLayer(2, 4, 6);
  TarnVector out = outputRow(8, 7.0F);
  const std::string message = "Cannot pass dense TarnVector as tokens in EmbeddingLayer.";
  TarnVector dense = TarnVector::makeDenseVector({1.0F, 0.0F, 2.0F});
  lumora::test::expectThrowsMessage<std::invalid_argument>([&] { layer.forward(dense, out); },
                                                           message);
  // The activations are already cleared; the gradients are untouched.
  EXPECT_EQ(activationsOf(out), std::vector<float>(8, 0.0F));
  EXPECT_EQ(gradientsOf(out), std::vector<float>(8, 7.0F));
  lumora::test::expectThrowsMessage<std::invalid_argument>([&] { layer.backpropagate(dense, out); },
                                                           message);
}

TEST(EmbeddingLayer, BackpropagateAddsGradientsAndMarksChunks) {
  for (const char* reduction : {"sum", "avg", "concat"}) {
    SCOPED_TRACE(reduction);
    const bool concat = std::string(reduction) == "concat";
    // For concat, 3 tokens give a total dim of 2 × 6 × 3 = 36; otherwise it is 12.
    EmbeddingLayer layer =
        makeLayer(2, 6, 7, reduction, concat ? std::optional<uint64_t>(3) : std::nullopt);
    const std::vector<uint32_t> ids = {4, 8, 4};
    const auto dim = static_cast<uint32_t>(layer.totalEmbeddingDim());
    TarnVector out = outputRow(dim);
    layer.forward(tokenRow(ids), out);
    // Output gradients drawn from [-1, 1] with seed 3.
    const std::vector<float> g = lumora::test::randomFloats(dim, 3, -1.0F, 1.0F);
    std::copy(g.begin(), g.end(), out.gradients);
    layer.backpropagate(tokenRow(ids), out);

    std::vector<float> expected(layer.embeddingBlockSize(), 0.0F);
    std::set<uint64_t> chunks;
    for (uint64_t i = 0; i < 2; i++) {
      for (uint32_t j = 0; j < ids.size(); j++) {
        const uint64_t offset = layer.lookupOffset(ids[j], i);
        // Concatenation gives each token its own gradient slice at j·12 + i·6. Sum and average
        // read slice i·6 for every token, and average scales it by 1/3 for three tokens. Token 4
        // appears twice, so its block slice receives two contributions.
        const uint64_t position = concat ? j * 12 + i * 6 : i * 6;
        for (uint64_t k = 0; k < 6; k++) {
          const float gradient = g[position + k];
          expected[offset + k] += reduction[0] == 'a' ? gradient / 3.0F : gradient;
          // A block element belongs to chunk element / 4, because makeLayer defaults the chunk
          // size to 4.
          chunks.insert((offset + k) / 4);
        }
      }
    }
    EXPECT_EQ(layer.getRawEmbeddingBlockGradient(), expected);
    std::vector<uint64_t> marked = layer.touchedChunks().compact();
    EXPECT_EQ(std::set<uint64_t>(marked.begin(), marked.end()), chunks);
    // Nothing goes back to the tokens, and the output gradients are left as they were.
    EXPECT_EQ(gradientsOf(out), g);
  }
}

TEST(EmbeddingLayer, SliceAcrossChunkBoundaryMarksBothChunks) {
  // Slices of 3 in chunks of 4: a slice starting at offset 2 or 3 of a chunk ends in the next.
  EmbeddingLayer layer = makeLayer(1, 3, 10);
  // Looks for a token whose slice starts at position 2 or 3 within a chunk. A slice starting at 4c
  // + 2, for example, covers 4c + 2 to 4c + 4 and so crosses into chunk c + 1.
  uint32_t token = 0;
  while (layer.lookupOffset(token, 0) % 4 < 2) {
    token++;
  }
  const uint64_t offset = layer.lookupOffset(token, 0);
  TarnVector out = outputRow(3);
  layer.forward(tokenRow({token}), out);
  std::fill_n(out.gradients, 3, 1.0F);
  layer.backpropagate(tokenRow({token}), out);
  EXPECT_EQ(layer.touchedChunks().compact(), (std::vector<uint64_t>{offset / 4, offset / 4 + 1}));
}

/// One element's Adam step as the layer computes it.
struct AdamElement {
  float value, momentum, velocity;
};

AdamElement adamStep(AdamElement e, float g, float lr, uint32_t t) {
  // The bias corrections are computed in double from the float constants, then rounded to float.
  // At t = 3, bc1 = 1 − 0.9³ = 0.271.
  const auto bc1 = static_cast<float>(1.0 - std::pow(static_cast<double>(0.9F), t));
  const auto bc2 = static_cast<float>(1.0 - std::pow(static_cast<double>(0.999F), t));
  e.momentum = (1.0F - 0.9F) * g + 0.9F * e.momentum;
  e.velocity = (1.0F - 0.999F) * g * g + 0.999F * e.velocity;
  // The value moves by the corrected momentum over the root of the corrected velocity plus 1e-7,
  // scaled by lr. At t = 1, m / bc1 equals g.
  e.value += (e.momentum / bc1 * lr) / (std::sqrt(e.velocity / bc2) + 1e-7F);
  return e;
}

// The chunked step skips zero gradients inside a marked chunk; the dense step moves everything.
TEST(EmbeddingLayer, ChunkedStepSkipsZeroGradientsDenseStepDoesNot) {
  // A log of 4 with a lookup size of 4 gives a block of 16 + 4 = 20 elements in 5 chunks of 4.
  EmbeddingLayer chunked = makeLayer(1, 4, 4);
  EmbeddingLayer dense = makeLayer(1, 4, 4);
  dense.setDisableSparseUpdates(true);
  // Momentum left from earlier steps, so that a dense step visibly decays it.
  for (EmbeddingLayer* layer : {&chunked, &dense}) {
    std::fill(layer->optimizer()->momentum.begin(), layer->optimizer()->momentum.end(), 0.5F);
    std::fill(layer->optimizer()->velocity.begin(), layer->optimizer()->velocity.end(), 0.25F);
  }
  const std::vector<float> before = chunked.getRawEmbeddingBlock();
  // Start of token 3's single 4-float slice.
  const uint64_t offset = chunked.lookupOffset(3, 0);
  // Elements 1 and 3 have zero gradient but lie in marked chunks.
  const std::vector<float> g = {0.5F, 0.0F, -0.25F, 0.0F};
  for (EmbeddingLayer* layer : {&chunked, &dense}) {
    TarnVector out = outputRow(4);
    layer->forward(tokenRow({3}), out);
    std::copy(g.begin(), g.end(), out.gradients);
    layer->backpropagate(tokenRow({3}), out);
    layer->updateParameters(0.01F, 3, 0.9F, 0.999F, 1e-7F);
  }

  for (uint64_t e = 0; e < chunked.embeddingBlockSize(); e++) {
    const bool in_slice = e >= offset && e < offset + 4;
    const float gradient = in_slice ? g[e - offset] : 0.0F;
    AdamElement stepped = adamStep({before[e], 0.5F, 0.25F}, gradient, 0.01F, 3);
    // Chunked step: elements with a nonzero gradient follow adamStep. Zero-gradient elements keep
    // their value and a momentum of 0.5, not the decayed 0.45.
    if (gradient != 0.0F) {
      EXPECT_FLOAT_EQ(chunked.getRawEmbeddingBlock()[e], stepped.value);
      EXPECT_FLOAT_EQ(chunked.optimizer()->momentum[e], stepped.momentum);
      EXPECT_FLOAT_EQ(chunked.optimizer()->velocity[e], stepped.velocity);
    } else {
      EXPECT_EQ(chunked.getRawEmbeddingBlock()[e], before[e]) << e;
      EXPECT_EQ(chunked.optimizer()->momentum[e], 0.5F) << e;
    }
    // The dense step takes its bias corrections from the double constants, not the floats.
    EXPECT_NEAR(dense.getRawEmbeddingBlock()[e], stepped.value, 1e-6F) << e;
    EXPECT_FLOAT_EQ(dense.optimizer()->momentum[e], stepped.momentum) << e;
    // The dense step moves every element: the leftover momentum of 0.5 decays and still drives a
    // step even where the gradient is zero.
    EXPECT_NE(dense.getRawEmbeddingBlock()[e], before[e]) << e;
  }
  EXPECT_EQ(chunked.getRawEmbeddingBlockGradient(), std::vector<float>(20, 0.0F));
  EXPECT_EQ(dense.getRawEmbeddingBlockGradient(), std::vector<float>(20, 0.0F));
  // The chunked step clears its marks; the dense one leaves them for a later chunked step.
  EXPECT_EQ(chunked.touchedChunks().count(), 0U);
  // A 4-float slice spans one chunk when its offset is a multiple of 4 and two otherwise. Offset
  // 6, for example, gives 9/4 − 6/4 + 1 = 2.
  EXPECT_EQ(dense.touchedChunks().count(), (offset + 3) / 4 - offset / 4 + 1);
}

TEST(EmbeddingLayer, ChunkedStepAppliesNanGradients) {
  EmbeddingLayer layer = makeLayer(1, 4, 4);
  TarnVector out = outputRow(4);
  layer.forward(tokenRow({3}), out);
  out.gradients[1] = std::numeric_limits<float>::quiet_NaN();
  layer.backpropagate(tokenRow({3}), out);
  layer.updateParameters(0.01F, 1, 0.9F, 0.999F, 1e-7F);
  // NaN does not compare equal to zero, so the zero-gradient skip lets it through and the
  // parameter becomes NaN.
  EXPECT_TRUE(std::isnan(layer.getRawEmbeddingBlock()[layer.lookupOffset(3, 0) + 1]));
}

TEST(EmbeddingLayer, DenseAdamUpdate) {
  AdamOptimizer state(3);
  state.gradients = {1.0F, 0.0F, -2.0F};
  state.momentum = {0.0F, 0.5F, 0.0F};
  std::vector<float> parameters = {0.0F, 0.0F, 1.0F};
  // At t = 1, bc1 = 0.1 and bc2 = 0.001, so the corrected moments are g and g².
  denseAdamUpdate(state, parameters, 0.1F, 1);
  // First step: m/bc1 = g and v/bc2 = g², so every non-zero gradient moves by lr.
  EXPECT_NEAR(parameters[0], 0.1F, 1e-6F);
  // Each step is about lr·g/|g|: parameter 0 goes from 0 to 0.1, and parameter 2, with g = −2,
  // goes from 1 to 0.9.
  EXPECT_NEAR(parameters[2], 0.9F, 1e-6F);
  // A zero gradient still decays the momentum and moves the value.
  EXPECT_FLOAT_EQ(state.momentum[1], 0.45F);
  // With v = 0, parameter 1 moves by 0.45 / 0.1 × 0.1 / 1e-7 = 4.5e6, so the test checks only the
  // sign.
  EXPECT_GT(parameters[1], 0.0F);
  // The step clears the gradients it consumed.
  EXPECT_EQ(state.gradients, std::vector<float>(3, 0.0F));

  std::vector<float> empty;
  AdamOptimizer empty_state;
  EXPECT_NO_THROW(denseAdamUpdate(empty_state, empty, 0.1F, 1));
  // An empty state with three parameters is a size mismatch and throws.
  EXPECT_THROW(denseAdamUpdate(empty_state, parameters, 0.1F, 1), std::invalid_argument);
}

// Small states are plain vectors; from 1 Mi floats the arrays are first written in parallel
// chunks of 256 Ki floats, the last one partial here (the sanitizer build checks its bounds).
TEST(EmbeddingLayer, AdamStateOfAnySizeStartsAsZeros) {
  // kChunk is 2^18 = 256 Ki floats. The sizes are empty, tiny, just under 1 Mi, exactly 1 Mi, and
  // six chunks plus a partial one.
  constexpr uint64_t kChunk = uint64_t{1} << 18;
  for (uint64_t size : {uint64_t{0}, uint64_t{5}, 4 * kChunk - 1, 4 * kChunk, 6 * kChunk + 5}) {
    AdamOptimizer state(size);
    for (const std::vector<float>* array : {&state.gradients, &state.momentum, &state.velocity}) {
      ASSERT_EQ(array->size(), size);
      EXPECT_EQ(std::count(array->begin(), array->end(), 0.0F), static_cast<int64_t>(size));
    }
  }
}

TEST(EmbeddingLayer, Summary) {
  struct Case {
    std::string reduction;
    std::optional<uint64_t> tokens;
    std::string expected;
  };
  const std::string head = " num_embedding_lookups=4, lookup_size=128, log_embedding_block_size=20";
  // The names "concatenation" and "average" are printed as concat and avg, and a token count is
  // printed even for sum.
  for (const Case& c : std::vector<Case>{
           {"sum", std::nullopt, head + ", reduction=sum"},
           {"sum", 3, head + ", reduction=sum, num_tokens_per_input=3"},
           {"concatenation", 2, head + ", reduction=concat, num_tokens_per_input=2"},
           {"average", std::nullopt, head + ", reduction=avg"},
       }) {
    std::ostringstream out;
    makeLayer(4, 128, 20, c.reduction, c.tokens).buildLayerSummary(out);
    EXPECT_EQ(out.str(), c.expected);
  }
}

TEST(EmbeddingLayer, SavedBodyLayout) {
  // Two lookups of 5 give a total dim of 10. Backpropagating token 7 marks chunks, so the marks
  // section is not all zeros.
  EmbeddingLayer layer = makeLayer(2, 5, 6);
  TarnVector out = outputRow(10);
  layer.forward(tokenRow({7}), out);
  std::fill_n(out.gradients, 10, 1.0F);
  layer.backpropagate(tokenRow({7}), out);
  const std::string bytes = layerBytes(layer);

  EXPECT_EQ(readRaw<uint64_t>(bytes, 16), 10U);    // total dim
  EXPECT_EQ(readRaw<uint32_t>(bytes, 40), 0U);     // reduction
  EXPECT_EQ(static_cast<uint8_t>(bytes[44]), 1U);  // num_tokens_per_input absent
  // The block size sits right after the presence byte.
  EXPECT_EQ(readRaw<uint64_t>(bytes, 45), layer.embeddingBlockSize());
  EXPECT_EQ(readRaw<uint32_t>(bytes, kSeedPosition), kSeed);
  // The tables follow the seed without a count, in the order a 64-bit Mersenne Twister seeded
  // with the seed fills them.
  std::mt19937_64 generator(kSeed);
  for (size_t w = 0; w < 8 * 256; w++) {
    ASSERT_EQ(readRaw<uint64_t>(bytes, kTablesPosition + 8 * w), generator()) << w;
  }
  // cereal sets the top bit of a shared pointer's id on its first write, so 0x80000001 is the
  // first shared object of this archive, written in full.
  EXPECT_EQ(readRaw<uint32_t>(bytes, kBlockIdPosition), 0x80000001U);
  const uint64_t block_size = layer.embeddingBlockSize();
  // The block follows as a u64 element count and then its floats.
  EXPECT_EQ(readRaw<uint64_t>(bytes, kBlockCountPosition), block_size);
  EXPECT_EQ(readRaw<float>(bytes, kBlockCountPosition + 8), layer.getRawEmbeddingBlock()[0]);
  // The marks: a u64 count, then one byte per mark.
  const size_t marks = kBlockCountPosition + 8 + 4 * block_size;
  const uint64_t num_chunks = layer.touchedChunks().size();
  ASSERT_EQ(readRaw<uint64_t>(bytes, marks), num_chunks);
  for (uint64_t c = 0; c < num_chunks; c++) {
    EXPECT_EQ(static_cast<uint8_t>(bytes[marks + 8 + c]), layer.touchedChunks().isSet(c) ? 1 : 0);
  }
  // Both flags close the body; without the save flag no optimizer follows.
  ASSERT_EQ(bytes.size(), marks + 8 + num_chunks + 2);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), std::string(2, '\0'));

  layer.setSaveOptimizer(true);
  const std::string with_optimizer = layerBytes(layer);
  // The save flag adds one byte plus three float arrays, each with a u64 count and 4 bytes per
  // element.
  EXPECT_EQ(with_optimizer.size(), bytes.size() + 1 + 3 * (8 + 4 * block_size));
}

TEST(EmbeddingLayer, RoundTrip) {
  // Concatenating 2 tokens of 2 × 5 floats gives 20 outputs, with update chunks of 3.
  EmbeddingLayer layer = makeLayer(2, 5, 6, "concat", 2, 3);
  TarnVector out = outputRow(20);
  layer.forward(tokenRow({7, 9}), out);
  std::fill_n(out.gradients, 20, 0.5F);
  layer.backpropagate(tokenRow({7, 9}), out);
  layer.updateParameters(0.01F, 1, 0.9F, 0.999F, 1e-7F);
  // After the update, a second backpropagation leaves marks and gradients pending, so the round
  // trip has to carry them.
  layer.backpropagate(tokenRow({7, 9}), out);  // marks and gradients pending
  layer.setDisableSparseUpdates(true);

  // Without the save flag: no optimizer state.
  auto plain = loadLayer(layerBytes(layer));
  EXPECT_FALSE(plain->hasOptimizer());
  EXPECT_EQ(plain->totalEmbeddingDim(), 20U);
  EXPECT_EQ(plain->numTokensPerInput(), std::optional<uint64_t>(2));
  EXPECT_EQ(plain->updateChunkSize(), 3U);
  EXPECT_EQ(plain->reduction(), EmbeddingReduction::Concatenation);
  EXPECT_EQ(plain->embeddingHash(), layer.embeddingHash());
  EXPECT_EQ(plain->getRawEmbeddingBlock(), layer.getRawEmbeddingBlock());
  EXPECT_EQ(plain->touchedChunks().compact(), layer.touchedChunks().compact());
  EXPECT_TRUE(plain->sparseUpdatesDisabled());
  EXPECT_FALSE(plain->shouldSaveOptimizer());
  // A loaded layer without saved state builds fresh zeroed optimizer arrays.
  plain->initOptimizer();
  EXPECT_EQ(plain->optimizer()->momentum, std::vector<float>(layer.embeddingBlockSize(), 0.0F));

  layer.setSaveOptimizer(true);
  // With the flag set, all three optimizer arrays load as saved, including the pending gradients.
  auto full = loadLayer(layerBytes(layer));
  ASSERT_TRUE(full->hasOptimizer());
  EXPECT_EQ(full->optimizer()->gradients, layer.optimizer()->gradients);
  EXPECT_EQ(full->optimizer()->momentum, layer.optimizer()->momentum);
  EXPECT_EQ(full->optimizer()->velocity, layer.optimizer()->velocity);
  EXPECT_TRUE(full->shouldSaveOptimizer());
  // Loaded layers compute as the original.
  TarnVector a = outputRow(20);
  TarnVector b = outputRow(20);
  layer.forward(tokenRow({3, 4}), a);
  full->forward(tokenRow({3, 4}), b);
  EXPECT_EQ(activationsOf(a), activationsOf(b));
}

TEST(EmbeddingLayer, LayersOfOneArchiveShareANamedBlock) {
  EmbeddingLayer layer = makeLayer(2, 5, 6);
  std::ostringstream out;
  {
    cereal::BinaryOutputArchive archive(out);
    layer.save(archive);
    layer.save(archive);  // the second record names the block by its id
  }
  const std::string bytes = out.str();
  const std::string single = layerBytes(layer);
  const uint64_t block_bytes = 8 + 4 * layer.embeddingBlockSize();
  // The second record leaves out the block's count and floats, 8 + 4 × block size bytes.
  ASSERT_EQ(bytes.size(), 2 * single.size() - block_bytes);

  std::istringstream in(bytes);
  archive::InputScope scope(in);
  cereal::BinaryInputArchive archive(in);
  EmbeddingLayer first;
  EmbeddingLayer second;
  first.load(archive);
  second.load(archive);
  // Both layers end up pointing at one block object.
  EXPECT_EQ(first.embeddingBlockPtr(), second.embeddingBlockPtr());
}

TEST(EmbeddingLayer, BadBodiesFailAndLeaveTheLayerUnchanged) {
  EmbeddingLayer source = makeLayer(2, 5, 6);
  source.setSaveOptimizer(true);
  const std::string bytes = layerBytes(source);
  // The target has another geometry (total dim 3), so any partial load would show in the checks
  // below.
  EmbeddingLayer target = makeLayer(1, 3, 4);
  const std::vector<float> target_block = target.getRawEmbeddingBlock();

  std::vector<std::string> bad;
  // Nineteen truncations at 5 % steps of the full body.
  for (int point = 1; point < 20; point++) {
    bad.push_back(bytes.substr(0, bytes.size() * point / 20));
  }
  // Returns a copy of the body with one u64 overwritten at a byte position.
  auto patched = [&](size_t position, uint64_t value) {
    std::string copy = bytes;
    writeRaw(copy, position, value);
    return copy;
  };
  bad.push_back(patched(16, 11));                                  // total dim
  bad.push_back(patched(45, source.embeddingBlockSize() + 4));     // block size
  bad.push_back(patched(32, 0));                                   // chunk size 0
  bad.push_back(patched(24, 64));                                  // log 64
  bad.push_back(patched(kBlockCountPosition, uint64_t{1} << 40));  // block count
  // A block count 3 that disagrees with the block size in the header.
  bad.push_back(patched(kBlockCountPosition, 3));
  const size_t marks = kBlockCountPosition + 8 + 4 * source.embeddingBlockSize();
  bad.push_back(patched(marks, uint64_t{1} << 40));  // mark count
  // One mark fewer than the layer has chunks.
  bad.push_back(patched(marks, source.touchedChunks().size() - 1));
  std::string mark_value = bytes;
  // A mark byte of 2 is neither 0 nor 1.
  mark_value[marks + 8] = 2;
  bad.push_back(mark_value);
  std::string block_id = bytes;
  writeRaw<uint32_t>(block_id, kBlockIdPosition, 0);  // no block
  bad.push_back(block_id);
  writeRaw<uint32_t>(block_id, kBlockIdPosition, 1);  // an unknown earlier object
  bad.push_back(block_id);
  std::string reduction = bytes;
  writeRaw<uint32_t>(reduction, 40, 3);
  bad.push_back(reduction);
  std::string optimizer = bytes;
  // The offset steps past the u64 mark count, the mark bytes, the two flags and the extra byte the
  // save flag adds.
  writeRaw<uint64_t>(optimizer, marks + 8 + source.touchedChunks().size() + 3, 4);
  bad.push_back(optimizer);  // momentum count

  for (size_t b = 0; b < bad.size(); b++) {
    // Every bad body must raise runtime_error, and the target must keep its block and dimension.
    EXPECT_THROW(loadLayerInto(target, bad[b]), std::runtime_error) << "case " << b;
    EXPECT_EQ(target.getRawEmbeddingBlock(), target_block) << "case " << b;
    EXPECT_EQ(target.totalEmbeddingDim(), 3U) << "case " << b;
  }
}

// A corrupted block id must not hand over an object of another type as the block.
TEST(EmbeddingLayer, RefusesAnEarlierObjectThatIsNotABlock) {
  EmbeddingLayer layer = makeLayer(2, 5, 6);
  std::ostringstream out;
  {
    cereal::BinaryOutputArchive archive(out);
    archive(std::make_shared<std::string>("not a block"));  // shared object id 1
    layer.save(archive);                                    // its block is id 2
  }
  std::string bytes = out.str();
  // The prefix holds the bytes of the string record written before the layer.
  const size_t prefix = bytes.size() - layerBytes(layer).size();
  ASSERT_EQ(readRaw<uint32_t>(bytes, prefix + kBlockIdPosition), 0x80000002U);
  // Name object 1 instead and drop the block's data.
  writeRaw<uint32_t>(bytes, prefix + kBlockIdPosition, 1);
  // Also drops the block's count and floats, so the reader goes straight to the fields that
  // follow.
  bytes.erase(prefix + kBlockCountPosition, 8 + 4 * layer.embeddingBlockSize());

  std::istringstream in(bytes);
  archive::InputScope scope(in);
  cereal::BinaryInputArchive archive(in);
  std::shared_ptr<std::string> text;
  // The string is read first so that object ids line up with those written.
  archive(text);
  EmbeddingLayer loaded;
  lumora::test::expectThrowsMessage<std::runtime_error>(
      [&] { loaded.load(archive); },
      "Unable to load EmbeddingLayer: the block record refers to an object that is not an "
      "embedding block.");
}

// Gradient sums of a batch must not depend on how samples are spread over threads.
TEST(EmbeddingLayer, GradientsOnOneAndAllThreadsAgree) {
  for (const char* reduction : {"sum", "avg"}) {
    SCOPED_TRACE(reduction);
    EmbeddingLayer layer = makeLayer(4, 16, 8, reduction);
    std::mt19937 generator(5);
    std::vector<TarnVector> samples;
    for (int s = 0; s < 256; s++) {
      std::vector<uint32_t> ids;
      // One to eight tokens per sample, half of them token 1, so concurrent samples add into the
      // same slices.
      for (uint32_t t = 0; t < 1 + generator() % 8; t++) {
        ids.push_back(generator() % 2 == 0 ? 1 : generator() % 1000);  // one hot token
      }
      samples.push_back(tokenRow(ids));
    }
    auto accumulate = [&](int threads) {
      // Clears the block gradient so that each run starts from zero.
      std::fill(layer.getRawEmbeddingBlockGradient().begin(),
                layer.getRawEmbeddingBlockGradient().end(), 0.0F);
#pragma omp parallel for schedule(static) num_threads(threads)
      for (int s = 0; s < 256; s++) {
        TarnVector out = outputRow(64);
        layer.forward(samples[s], out);
        for (uint32_t k = 0; k < 64; k++) {
          // Positive, so that no sum cancels to a value the rounding dominates.
          out.gradients[k] = std::abs(out.activations[k]) + 0.01F * static_cast<float>(1 + s % 7);
        }
        layer.backpropagate(samples[s], out);
      }
      return layer.getRawEmbeddingBlockGradient();
    };
    const std::vector<float> one = accumulate(1);
    // Uses at least 4 threads, even on machines with fewer cores.
    const std::vector<float> all = accumulate(std::max(omp_get_max_threads(), 4));
    // The order of additions differs between runs, so the sums are compared with a relative
    // tolerance of 1e-5.
    expectRelativelyEqual(one, all, 1e-5F);
  }
}

}  // namespace
}  // namespace lumora::tarn::nn::test

/*
 * Tests helpers of the Mach classifier backend and its output layer. They cover the vellum preset
 * that rewrites options and the tabular input dimension, the tally of top-scoring buckets per row,
 * and how a document's hashes are picked from that tally. They also check the prior the output
 * biases start at, and when the output layer switches between a Mach neuron index and an LSH
 * index. The model tests build a small classifier through smallMachClassifier and override its
 * options per case. They reach the output layer through bucketOutputOp, given the bucket count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/TextDataType.h"
#include "lumora/automl/model/AXMMachClassifier.h"
#include "lumora/dataset/mach/MachIndex.h"
#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/engine/layers/LshIndex.h"
#include "lumora/engine/layers/MachNeuronIndex.h"
#include "lumora/engine/nn/model/ParameterMap.h"
#include "lumora/engine/nn/ops/FullyConnected.h"

namespace lumora::automl::axm {
namespace {

using dataset::mach::MachIndex;
using lumora::test::expectThrowsMessage;

// The preset runs only when "vellum" is true. It overwrites an extreme_output_dim that was already
// given (100 becomes 50000) and sets the tabular input dimension to the same 50000.
TEST(AXMMachClassifier, VellumPresetRewritesTheOptions) {
  ParameterMap options = {{"vellum", true}, {"extreme_output_dim", 100U}};
  data::TabularOptions tabular;
  ASSERT_TRUE(applyVellumPreset(options, tabular));
  EXPECT_EQ(options.getInteger("embedding_dimension", "integer"), 2048U);
  EXPECT_EQ(options.getInteger("extreme_output_dim", "integer"), 50000U);
  EXPECT_EQ(options.getInteger("extreme_num_hashes", "integer"), 8U);
  EXPECT_TRUE(options.getBool("use_tanh", "bool"));
  EXPECT_TRUE(options.getBool("rlhf", "boolean"));
  EXPECT_FALSE(options.getBool("hidden_bias", "bool"));
  EXPECT_FALSE(options.getBool("output_bias", "bool"));
  // After the preset, bias choices live only in hidden_bias and output_bias; no "use_bias" key is
  // left.
  EXPECT_FALSE(options.contains("use_bias"));
  EXPECT_EQ(tabular.input_dim, 50000U);

  // Without the flag the call returns false and adds no key. The tabular options keep their
  // default input_dim of 100000.
  ParameterMap plain = {{"extreme_output_dim", 100U}};
  data::TabularOptions untouched;
  EXPECT_FALSE(applyVellumPreset(plain, untouched));
  EXPECT_EQ(plain.size(), 1U);
  EXPECT_EQ(untouched.input_dim, 100000U);
}

// Worked tally with the top 2 buckets per row: row one picks buckets 0 (0.9) and 2 (0.5), and row
// two picks 2 (0.4) and 0 (0.3). Each bucket ends with count 2, and the scores sum to 0.9 + 0.3 =
// 1.2 for bucket 0 and 0.5 + 0.4 = 0.9 for bucket 2.
TEST(AXMMachClassifier, RowVotesCountAndSumTheTopBuckets) {
  DocumentVotes votes;
  addRowVotes(TarnVector::makeDenseVector({0.9F, 0.1F, 0.5F, 0.2F}), 2, votes);
  addRowVotes(TarnVector::makeDenseVector({0.3F, 0.0F, 0.4F, 0.1F}), 2, votes);
  ASSERT_EQ(votes.size(), 2U);
  for (const BucketVote& vote : votes) {
    EXPECT_EQ(vote.count, 2U);
    EXPECT_FLOAT_EQ(vote.score, vote.bucket == 0 ? 1.2F : 0.9F);
  }
}

TEST(AXMMachClassifier, TopHashesForDocOrderAndMessages) {
  // Buckets 1 and 5 hold two and one entities; bucket 3 none.
  MachIndex index({{10, {1, 5}}, {11, {1, 6}}}, 10, 2);
  const DocumentVotes votes = {{3, 2, 1.0F}, {5, 2, 1.5F}, {1, 3, 0.1F}, {7, 1, 9.0F}};

  // With k equal to the index's two hashes per entity and no random hashes, buckets 1 and 5 are
  // returned.
  EXPECT_EQ(topHashesForDoc(index, votes, 2, 0), (std::vector<uint32_t>{1, 5}));
  // With k above the hashes, the first k by votes are taken by load first.
  EXPECT_EQ(topHashesForDoc(index, votes, 3, 0), (std::vector<uint32_t>{3, 5}));
  // With one random hash, the first bucket returned is still the top pick, 1.
  EXPECT_EQ(topHashesForDoc(index, votes, 2, 1).front(), 1U);

  // When both hashes are random, only the count and the range below the index's 10 buckets can be
  // checked.
  std::vector<uint32_t> random = topHashesForDoc(index, votes, 2, 2);
  ASSERT_EQ(random.size(), 2U);
  for (uint32_t bucket : random) {
    EXPECT_LT(bucket, 10U);
  }

  // Three refusals, in order: k below the index's two hashes, k above its 10 buckets, and more
  // random hashes than k.
  expectThrowsMessage<std::invalid_argument>(
      [&] { topHashesForDoc(index, votes, 1, 0); },
      "Sampling from fewer buckets than num_hashes is not supported. If you'd like to introduce "
      "using fewer hashes, please reset the number of hashes for the index.");
  expectThrowsMessage<std::invalid_argument>(
      [&] { topHashesForDoc(index, votes, 11, 0); },
      "Cannot sample more buckets than there are in the index.");
  expectThrowsMessage<std::invalid_argument>(
      [&] { topHashesForDoc(index, votes, 2, 3); },
      "num_random_hashes cannot be greater than num hashes.");
}

// Builds a classifier with a text column "q" and a categorical target "id" on a 1000-wide input.
// By default it has 1000 buckets, one hash and an embedding of 8.
std::unique_ptr<AXMMachClassifier> smallMachClassifier(ParameterMap options = {
                                                           {"extreme_output_dim", 1000U},
                                                           {"extreme_num_hashes", 1U},
                                                           {"embedding_dimension", 8U}}) {
  auto target_type = data::CategoricalDataType::make();
  DataTypeMap types = {{"q", data::TextDataType::make()}, {"id", target_type}};
  data::TabularOptions tabular;
  tabular.input_dim = 1000;
  return std::make_unique<AXMMachClassifier>(
      TabularBackendArgs{types, data::UserTemporalRelationships{}, "id", tabular, std::nullopt,
                         options},
      target_type, 0, true);
}

// Worked prior: with 100 buckets and 5 hashes, a bucket is labelled with odds 5 to 95, so the
// biases centre on log(5/95) ≈ -2.94. With 1000 buckets and one hash the centre is log(1/999) ≈
// -6.91.
TEST(AXMMachClassifier, OutputBiasesStartAtTheBucketPrior) {
  struct Case {
    uint32_t buckets;
    uint32_t hashes;
    bool output_bias;
    float expected;  // the biases' centre; each is drawn within a few hundredths of it
  };
  const Case cases[] = {
      {100, 5, true, std::log(5.0F / 95.0F)},
      {1000, 1, true, std::log(1.0F / 999.0F)},
      {4, 4, true, 0.0F},  // every bucket is always labelled: no prior to start from
      {100, 5, false, 0.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.buckets << " buckets, " << c.hashes << " hashes");
    auto backend = smallMachClassifier({{"extreme_output_dim", c.buckets},
                                        {"extreme_num_hashes", c.hashes},
                                        {"embedding_dimension", 8U},
                                        {"output_bias", c.output_bias}});
    // The output op is found by its bucket count, which differs per case.
    const std::vector<float>& biases =
        bucketOutputOp(backend->getModel(), c.buckets)->kernel()->biases();
    ASSERT_EQ(biases.size(), c.buckets);
    float farthest = 0;
    for (float bias : biases) {
      farthest = std::max(farthest, std::abs(bias - c.expected));
    }
    // Without biases they stay exactly 0.
    EXPECT_LE(farthest, c.output_bias ? 0.05F : 0.0F);
  }
}

// Entity i lands in bucket i*7 of a 1000-bucket, one-hash index. Up to 143 entities therefore fill
// that many distinct buckets (142*7 = 994).
std::shared_ptr<MachIndex> indexWithEntities(uint32_t count) {
  MachIndex::EntityToHashes entities;
  for (uint32_t i = 0; i < count; i++) {
    entities[i] = {i * 7};
  }
  return MachIndex::make(entities, 1000, 1);
}

// Worked switch: 10 entities fill 10 of 1000 buckets, a sparsity of 0.01, which is at the
// threshold and keeps the Mach index. 11 entities give 0.011, so the layer falls back to LSH at
// sparsity 0.1. A threshold of 0.5 brings the Mach index back.
TEST(AXMMachClassifier, OutputSamplesTheIndexExactlyWhileItIsSparseEnough) {
  auto backend = smallMachClassifier();
  // Looked up on every call, so each check sees the layer's current neuron index.
  auto layer = [&] { return bucketOutputOp(backend->getModel(), 1000)->kernel(); };
  auto uses_mach = [&] {
    return std::dynamic_pointer_cast<tarn::nn::MachNeuronIndex>(layer()->neuronIndex()) != nullptr;
  };
  // An empty index never switches.
  EXPECT_FALSE(uses_mach());

  backend->setIndex(indexWithEntities(10));  // sparsity 0.01, the threshold
  EXPECT_TRUE(uses_mach());
  EXPECT_FLOAT_EQ(layer()->sparsity(), 0.01F);

  // Clearing the index drops the Mach neuron index.
  backend->clearIndex();
  EXPECT_FALSE(uses_mach());

  backend->setIndex(indexWithEntities(10));
  ASSERT_TRUE(uses_mach());
  backend->setIndex(indexWithEntities(11));
  EXPECT_NE(std::dynamic_pointer_cast<tarn::nn::LshIndex>(layer()->neuronIndex()), nullptr);
  EXPECT_FLOAT_EQ(layer()->sparsity(), 0.1F);

  // The new threshold takes effect at once, with no further setIndex call. At 0.5, the 11-entity
  // index (0.011) is under it.
  backend->setMachSamplingThreshold(0.5F);
  EXPECT_TRUE(uses_mach());
}

}  // namespace
}  // namespace lumora::automl::axm

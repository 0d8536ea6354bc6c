/*
 * Tests the helpers that turn one tabular sample into model input and turn input gradients back
 * into per-column explanations. fourColumnFeaturizer gives four categorical columns of ten values
 * each, so a feature's index is the column's position × 10 + its value, and kSample's features are
 * 1, 12, 23 and 34. The gradient tests rely on these indices to map each gradient back to a column
 * and keyword.
 */
#include "lumora/automl/model/classifier_utils.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/blocks/BlockGroup.h"
#include "lumora/dataset/blocks/NumericalCategoricalBlock.h"
#include "lumora/dataset/featurizers/TabularFeaturizer.h"

namespace lumora::automl::axm::utils {
namespace {

using lumora::test::expectThrowsMessage;
using tarn::nn::model::RcaInputGradients;

// Expected message when no nonzero gradient falls on the sample's features.
constexpr const char* kNotLearned =
    "The model has not learned enough to give explanations. Try decreasing the learning rate.";

/// Columns "a" … "d", each a category below 10: row {a: 1, b: 2, c: 3, d: 4} has features 1,
/// 12, 23 and 34.
std::shared_ptr<dataset::TabularFeaturizer> fourColumnFeaturizer() {
  std::vector<std::shared_ptr<dataset::Block>> blocks;
  for (const char* column : {"a", "b", "c", "d"}) {
    blocks.push_back(dataset::NumericalCategoricalBlock::make(std::string(column), 10));
  }
  return dataset::TabularFeaturizer::make({dataset::BlockGroup(blocks)});
}

const dataset::MapInput kSample = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}};

TEST(ClassifierUtils, SamplesAreFeaturizedOnlyWithKnownColumns) {
  auto featurizer = fourColumnFeaturizer();
  const std::map<std::string, int> data_types = {{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}};
  // Four columns of ten categories give a 40-wide input with one nonzero per column, four in all.
  tarn::nn::TensorList inputs = featurizeInputSample(data_types, *featurizer, kSample);
  ASSERT_EQ(inputs.size(), 1);
  EXPECT_EQ(inputs[0]->dim(), 40);
  EXPECT_EQ(inputs[0]->batchSize(), 1);
  EXPECT_EQ(inputs[0]->getVector(0).len, 4);

  dataset::MapInput unknown = kSample;
  unknown.emplace("e", "5");
  expectThrowsMessage<std::invalid_argument>(
      [&] { featurizeInputSample(data_types, *featurizer, unknown); },
      "Input column name 'e' not found in data_types.");
}

TEST(ClassifierUtils, ExplanationsShareTheAbsoluteGradientBySign) {
  auto featurizer = fourColumnFeaturizer();

  // Feature 23 is column c with value 3; a lone gradient takes the whole share and keeps its sign,
  // giving −100.
  RcaInputGradients single{std::vector<uint32_t>{23}, {-0.3F}};
  std::vector<dataset::Explanation> one = explanationsFromGradients(single, kSample, *featurizer);
  ASSERT_EQ(one.size(), 1);
  EXPECT_EQ(one[0].column_name, "c");
  EXPECT_EQ(one[0].keyword, "3");
  EXPECT_FLOAT_EQ(one[0].percentage_significance, -100);

  // Absolute values sum to 1.0, so 0.5 becomes 50 and −0.25 becomes −25; the expected order is a
  // first, then b and c, which tie at 0.25.
  RcaInputGradients mixed{std::vector<uint32_t>{1, 12, 23, 34}, {0.5F, -0.25F, 0.25F, 0.0F}};
  std::vector<dataset::Explanation> ranked = explanationsFromGradients(mixed, kSample, *featurizer);
  ASSERT_EQ(ranked.size(), 3);  // the zero gradient explains nothing
  EXPECT_EQ(ranked[0].column_name, "a");
  EXPECT_FLOAT_EQ(ranked[0].percentage_significance, 50);
  EXPECT_EQ(ranked[1].column_name, "b");
  EXPECT_FLOAT_EQ(ranked[1].percentage_significance, -25);
  EXPECT_EQ(ranked[2].column_name, "c");
  EXPECT_FLOAT_EQ(ranked[2].percentage_significance, 25);
}

TEST(ClassifierUtils, ExplanationsNeedNonzeroGradientsOfTheSamplesFeatures) {
  auto featurizer = fourColumnFeaturizer();
  // No gradients, or only zeros including −0.0, give nothing to explain and raise kNotLearned.
  for (const RcaInputGradients& gradients :
       {RcaInputGradients{std::vector<uint32_t>{}, {}},
        RcaInputGradients{std::vector<uint32_t>{1, 12}, {0.0F, -0.0F}}}) {
    expectThrowsMessage<std::invalid_argument>(
        [&] { explanationsFromGradients(gradients, kSample, *featurizer); }, kNotLearned);
  }
  // A dense row's gradients are indexed by position.
  RcaInputGradients dense{std::nullopt, std::vector<float>(40, 0.0F)};
  dense.gradients[34] = 2.0F;
  EXPECT_EQ(explanationsFromGradients(dense, kSample, *featurizer).at(0).column_name, "d");

  // Feature 5 is not one of the sample's features, so the lookup throws out_of_range.
  RcaInputGradients missing{std::vector<uint32_t>{5}, {1.0F}};
  EXPECT_THROW(explanationsFromGradients(missing, kSample, *featurizer), std::out_of_range);
}

}  // namespace
}  // namespace lumora::automl::axm::utils

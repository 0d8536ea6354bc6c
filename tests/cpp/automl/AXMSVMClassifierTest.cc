/*
 * Tests the SVM-style classifier, whose samples map feature-id strings to value strings. They
 * check that both are parsed strictly into a sparse vector, and that ids at or past the input
 * dimension are refused before the model runs. They also check save/load round trips and that
 * truncated archives are refused. entries() sums a vector's activations per id so sparse vectors
 * can be compared as maps.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "TestUtils.h"
#include "automl/AutomlTestUtils.h"
#include "lumora/automl/model/AXM.h"
#include "lumora/automl/model/AXMSVMClassifier.h"
#include "lumora/engine/nn/model/ParameterMap.h"
#include "lumora/engine/nn/tensor_arrays.h"

namespace lumora::automl::axm {
namespace {

using lumora::test::expectPrefixesThrow;
using lumora::test::expectThrowsMessage;

// Summing per id merges repeated ids into one entry.
std::map<uint32_t, float> entries(const TarnVector& vector) {
  std::map<uint32_t, float> result;
  for (uint32_t i = 0; i < vector.len; i++) {
    result[vector.active_neurons[i]] += vector.activations[i];
  }
  return result;
}

TEST(AXMSVMClassifier, SampleKeysAndValuesAreParsedStrictly) {
  // Whitespace around keys and values is accepted (" 10", "3 ", " 0.5 "). 4294967295, the largest
  // 32-bit value, is a valid id.
  EXPECT_EQ(entries(AXMSVMClassifier::sampleToVector({{"3", "0.5"}, {" 10", "-2"}})),
            (std::map<uint32_t, float>{{3, 0.5F}, {10, -2.0F}}));
  EXPECT_EQ(entries(AXMSVMClassifier::sampleToVector({{"4294967295", "1"}})),
            (std::map<uint32_t, float>{{4294967295U, 1.0F}}));
  EXPECT_EQ(AXMSVMClassifier::sampleToVector({}).len, 0U);

  EXPECT_EQ(entries(AXMSVMClassifier::sampleToVector({{"3 ", " 0.5 "}})),
            (std::map<uint32_t, float>{{3, 0.5F}}));

  // Signs wrap in the standard parsers, and they drop trailing text; here both are as invalid
  // as letters.
  for (const std::string key : {"a", "", " ", "-1", "+1", "-0", "3abc", "3 4", "3.0"}) {
    expectThrowsMessage<std::invalid_argument>(
        [&] { AXMSVMClassifier::sampleToVector({{key, "1"}}); }, "invalid stoul argument");
  }
  // 4294967296 is 2^32, the first id too large for 32 bits.
  for (const std::string key : {"4294967296", "18446744073709551616", "99999999999999999999999"}) {
    expectThrowsMessage<std::out_of_range>(
        [&] { AXMSVMClassifier::sampleToVector({{key, "1"}}); }, "stoul argument out of range");
  }
  for (const std::string value : {"x", "", "1.5abc", "1 2"}) {
    expectThrowsMessage<std::invalid_argument>(
        [&] { AXMSVMClassifier::sampleToVector({{"1", value}}); }, "invalid stof argument");
  }
  // A file refuses these values in training, so a prediction does too.
  for (const std::string value : {"nan", "inf", "-Infinity"}) {
    expectThrowsMessage<std::invalid_argument>(
        [&] { AXMSVMClassifier::sampleToVector({{"7", value}}); },
        "The value '" + value + "' of feature 7 is not a finite number.");
  }
  // 1e39 exceeds the float maximum of about 3.4e38.
  expectThrowsMessage<std::out_of_range>(
      [&] { AXMSVMClassifier::sampleToVector({{"1", "1e39"}}); }, "stof argument out of range");
}

std::unique_ptr<AXMSVMClassifier> makeSvm() {
  // The refusals below name 100 as the input dimension, and each prediction row has two outputs.
  return std::make_unique<AXMSVMClassifier>(2, 100, std::nullopt,
                                            ParameterMap{{"embedding_dimension", 8U}});
}

// Ids past the input are refused (naming both) when the batch is built, before any row runs;
// one bad row fails the whole batch.
TEST(AXMSVMClassifier, IdsOutsideTheInputAreRefusedBeforeTheModelRuns) {
  auto svm = makeSvm();
  // 100 is the first id past the valid 0 to 99. The bad id fails the batch even after a good row.
  for (const std::string key : {"100", "150", "4294967295"}) {
    const std::string message =
        "Found sparse index " + key + " that exceeded dimension 100.";
    expectThrowsMessage<std::invalid_argument>(
        [&] { svm->predict({{key, "1"}}, false, false, std::nullopt); }, message);
    expectThrowsMessage<std::invalid_argument>(
        [&] { svm->predictBatch({{{"3", "1"}}, {{key, "1"}}}, false, false, std::nullopt); },
        message);
  }
  // Ids 99 and 0 are the edges that pass.
  const auto row = std::get<tarn::nn::TensorArrays>(
      svm->predict({{"99", "1"}, {"0", "2"}}, false, false, std::nullopt));
  EXPECT_EQ(row.shape, (std::vector<uint64_t>{2}));
  // With the third flag true the batch returns one class id per row, the empty sample included.
  const auto classes = std::get<std::vector<uint32_t>>(
      svm->predictBatch({{{"99", "1"}}, {}}, false, true, std::nullopt));
  EXPECT_EQ(classes.size(), 2U);
}

TEST(AXMSVMClassifier, SaveLoadRoundTripAndTruncatedFiles) {
  AXM model(makeSvm());
  std::ostringstream out;
  model.saveStream(out);
  const std::string archive = out.str();

  std::istringstream in(archive);
  std::shared_ptr<AXM> loaded = AXM::loadStream(in);
  const dataset::MapInput sample = {{"3", "1.5"}, {"10", "0.25"}};
  EXPECT_EQ(std::get<tarn::nn::TensorArrays>(
                loaded->backend().predict(sample, false, false, std::nullopt))
                .activations,
            std::get<tarn::nn::TensorArrays>(
                model.backend().predict(sample, false, false, std::nullopt))
                .activations);

  // Truncated copies of the full archive must each make loading throw.
  expectPrefixesThrow(archive, 50, [](const std::string& prefix) {
    std::istringstream in(prefix);
    AXM::loadStream(in);
  });
}

}  // namespace
}  // namespace lumora::automl::axm

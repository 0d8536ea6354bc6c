#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <sstream>

#include "TestUtils.h"
#include "lumora/engine/layers/ActivationFunction.h"
#include "lumora/engine/layers/LayerConfig.h"
#include "lumora/engine/layers/SamplingConfig.h"

namespace lumora::tarn {
namespace {

TEST(LayerConfig, ActivationNamesParseCaseInsensitively) {
  EXPECT_EQ(getActivationFunction("RELU"), ActivationFunction::ReLU);
  EXPECT_EQ(getActivationFunction("Relu"), ActivationFunction::ReLU);
  EXPECT_EQ(getActivationFunction("SoftMax"), ActivationFunction::Softmax);
  EXPECT_EQ(getActivationFunction("tanh"), ActivationFunction::Tanh);
  EXPECT_EQ(activationFunctionToStr(ActivationFunction::Sigmoid), "Sigmoid");
  test::expectThrowsMessage<std::invalid_argument>(
      [] { getActivationFunction("gelu"); },
      "'gelu' is not a valid activation function. Supported activation functions: 'relu', "
      "'softmax', 'sigmoid', 'linear', and 'tanh'.");
  EXPECT_THROW(activationFunctionToStr(static_cast<ActivationFunction>(7)), std::logic_error);
}

TEST(LayerConfig, FullyConnectedChecksSparsityAndSampling) {
  for (float sparsity : {0.0F, 1.01F}) {
    test::expectThrowsMessage<std::invalid_argument>(
        [&] { FullyConnectedLayerConfig(10, sparsity, "relu"); },
        "Layer sparsity must be in the range (0.0, 1.0].");
  }
  test::expectThrowsMessage<std::invalid_argument>(
      [] { FullyConnectedLayerConfig(10, 0.5, "relu"); },
      "SamplingConfig cannot be provided as null if sparsity < 1.0.");
  EXPECT_NO_THROW(FullyConnectedLayerConfig(10, 1.0, "relu"));
  EXPECT_THROW(FullyConnectedLayerConfig(0, 1.0, "relu"), std::invalid_argument);
}

TEST(LayerConfig, FullyConnectedRoundTripsWithSamplingConfig) {
  FullyConnectedLayerConfig config(100, 0.25, "tanh",
                                   std::make_shared<FastSRPSamplingConfig>(3, 4, 16));
  std::stringstream stream;
  {
    cereal::BinaryOutputArchive archive(stream);
    config.save(archive);
  }
  FullyConnectedLayerConfig loaded(1, 1.0, "relu");
  cereal::BinaryInputArchive archive(stream);
  loaded.load(archive);
  EXPECT_EQ(loaded.dim(), 100U);
  EXPECT_EQ(loaded.sparsity(), 0.25F);
  EXPECT_EQ(loaded.activation(), ActivationFunction::Tanh);
  auto sampling = std::dynamic_pointer_cast<FastSRPSamplingConfig>(loaded.samplingConfig());
  ASSERT_NE(sampling, nullptr);
  EXPECT_EQ(sampling->numTables(), 3U);
}

TEST(LayerConfig, EmbeddingReductionsAndChecks) {
  EXPECT_EQ(getEmbeddingReduction("SUM"), EmbeddingReduction::Sum);
  EXPECT_EQ(getEmbeddingReduction("Avg"), EmbeddingReduction::Average);
  EXPECT_EQ(getEmbeddingReduction("Concatenation"), EmbeddingReduction::Concatenation);
  test::expectThrowsMessage<std::invalid_argument>(
      [] { getEmbeddingReduction("mean"); },
      "Invalid embedding reduction time 'mean', supported options are 'sum', 'average'/'avg', or "
      "'concat'/'concatenation'");
  test::expectThrowsMessage<std::invalid_argument>(
      [] { EmbeddingLayerConfig(2, 8, 10, "concat"); },
      "Cannot construct embedding layer with concatenation reduction without specifying "
      "num_tokens_per_input.");
  EXPECT_THROW(EmbeddingLayerConfig(0, 8, 10, "sum"), std::invalid_argument);
  EXPECT_THROW(EmbeddingLayerConfig(2, 0, 10, "sum"), std::invalid_argument);
  EXPECT_THROW(EmbeddingLayerConfig(2, 8, 10, 0, "sum"), std::invalid_argument);
  EXPECT_THROW(EmbeddingLayerConfig(2, 8, 0, "sum"), std::invalid_argument);
  EXPECT_THROW(EmbeddingLayerConfig(2, 8, 64, "sum"), std::invalid_argument);
  EXPECT_NO_THROW(EmbeddingLayerConfig(2, 8, 63, "sum"));
}

TEST(LayerConfig, EmbeddingSavesOptionalTokenCount) {
  EmbeddingLayerConfig config(2, 8, 10, 16, "concat", 3);
  std::stringstream stream;
  {
    cereal::BinaryOutputArchive archive(stream);
    config.save(archive);
  }
  std::string bytes = stream.str();
  ASSERT_EQ(bytes.size(), 8U * 3 + 4 + 1 + 8);
  EXPECT_EQ(bytes[28], 0);
  EXPECT_EQ(bytes[29], 3);
  EmbeddingLayerConfig loaded(1, 1, 1, "sum");
  cereal::BinaryInputArchive archive(stream);
  loaded.load(archive);
  EXPECT_EQ(loaded.numTokensPerInput(), 3U);
  EXPECT_EQ(loaded.updateChunkSize(), 4U);
  EXPECT_EQ(loaded.reduction(), EmbeddingReduction::Concatenation);
}

}  // namespace
}  // namespace lumora::tarn

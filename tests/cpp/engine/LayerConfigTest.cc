/*
 * Tests layer configuration objects: activation and embedding reduction names parse in any case
 * and report set messages when unknown. It also covers the argument checks of fully connected and
 * embedding configs and their save and load through cereal binary archives. The last test builds
 * corrupt inputs with savedBytes, loadBytes and withValueAt. It overwrites saved embedding and
 * normalization configs at known byte offsets, or cuts them short, and expects runtime_error from
 * each load. loadBytes always loads inside an archive::InputScope on the stream.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestUtils.h"
#include "lumora/engine/layers/ActivationFunction.h"
#include "lumora/engine/layers/LayerConfig.h"
#include "lumora/engine/layers/SamplingConfig.h"
#include "lumora/module/archive_utils.h"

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
  // An enum value outside the named ones is a logic_error, not a parse error.
  EXPECT_THROW(activationFunctionToStr(static_cast<ActivationFunction>(7)), std::logic_error);
}

TEST(LayerConfig, FullyConnectedChecksSparsityAndSampling) {
  // Covers both ends of the range: 0 is excluded and 1.01 lies above 1.
  for (float sparsity : {0.0F, 1.01F}) {
    test::expectThrowsMessage<std::invalid_argument>(
        [&] { FullyConnectedLayerConfig(10, sparsity, "relu"); },
        "Layer sparsity must be in the range (0.0, 1.0].");
  }
  // Sparsity below 1 needs a sampling config, and none is given here.
  test::expectThrowsMessage<std::invalid_argument>(
      [] { FullyConnectedLayerConfig(10, 0.5, "relu"); },
      "SamplingConfig cannot be provided as null if sparsity < 1.0.");
  EXPECT_NO_THROW(FullyConnectedLayerConfig(10, 1.0, "relu"));
  // A dim of 0 is refused even at full sparsity.
  EXPECT_THROW(FullyConnectedLayerConfig(0, 1.0, "relu"), std::invalid_argument);
}

TEST(LayerConfig, FullyConnectedRoundTripsWithSamplingConfig) {
  // Dim 100, sparsity 0.25 and tanh, with a FastSRP sampling config whose table count is 3.
  FullyConnectedLayerConfig config(100, 0.25, "tanh",
                                   std::make_shared<FastSRPSamplingConfig>(3, 4, 16));
  std::stringstream stream;
  {
    // The inner scope ends the output archive before the stream is read back.
    cereal::BinaryOutputArchive archive(stream);
    config.save(archive);
  }
  // The target starts from other values, so each checked field must come from the stream.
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
  // A zero fourth numeric argument is refused as well.
  EXPECT_THROW(EmbeddingLayerConfig(2, 8, 10, 0, "sum"), std::invalid_argument);
  EXPECT_THROW(EmbeddingLayerConfig(2, 8, 0, "sum"), std::invalid_argument);
  // A log block size of 64 is refused while 63 is accepted.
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
  // Three u64 fields, a u32 reduction, a u8 presence flag and a u64 token count: 24 + 4 + 1 + 8 =
  // 37 bytes.
  ASSERT_EQ(bytes.size(), 8U * 3 + 4 + 1 + 8);
  // Byte 28 is the presence flag, 0 here with the count present, and byte 29 is the first byte of
  // the count 3.
  EXPECT_EQ(bytes[28], 0);
  EXPECT_EQ(bytes[29], 3);
  EmbeddingLayerConfig loaded(1, 1, 1, "sum");
  cereal::BinaryInputArchive archive(stream);
  loaded.load(archive);
  EXPECT_EQ(loaded.numTokensPerInput(), 3U);
  EXPECT_EQ(loaded.updateChunkSize(), 4U);
  EXPECT_EQ(loaded.reduction(), EmbeddingReduction::Concatenation);
}

template <class Config>
std::string savedBytes(const Config& config) {
  std::stringstream stream;
  cereal::BinaryOutputArchive archive(stream);
  config.save(archive);
  return stream.str();
}

template <class Config>
void loadBytes(Config& config, const std::string& bytes) {
  std::stringstream stream(bytes);
  archive::InputScope scope(stream);
  cereal::BinaryInputArchive archive(stream);
  config.load(archive);
}

template <class T>
std::string withValueAt(std::string bytes, size_t offset, T value) {
  // Overwrites sizeof(T) bytes at offset with the raw value and leaves the rest of the copy
  // intact.
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
  return bytes;
}

TEST(LayerConfig, CorruptEmbeddingAndNormalizationLoadsRaise) {
  // Fields: lookups, lookup_size, log_block_size (u64 each), reduction (u32), optional tokens.
  const std::string embedding = savedBytes(EmbeddingLayerConfig(2, 8, 10, 16, "concat", 3));
  const std::string normalization = savedBytes(NormalizationLayerConfig(0.01F, 0.5F, 0.25F));
  // Each case sets one field to a value the loader must refuse: zero lookups, zero lookup size,
  // log block size 64, reduction 3 or flag 2.
  std::vector<std::pair<std::string, std::string>> embedding_cases = {
      {"zero lookups", withValueAt<uint64_t>(embedding, 0, 0)},
      {"zero lookup_size", withValueAt<uint64_t>(embedding, 8, 0)},
      {"log_embedding_block_size 64", withValueAt<uint64_t>(embedding, 16, 64)},
      {"reduction 3", withValueAt<uint32_t>(embedding, 24, 3)},
      {"optional flag 2", withValueAt<uint8_t>(embedding, 28, 2)},
  };
  // Adds every truncation, from empty up to one byte short of the full record.
  for (size_t cut = 0; cut < embedding.size(); cut++) {
    embedding_cases.emplace_back("cut at " + std::to_string(cut), embedding.substr(0, cut));
  }
  for (const auto& [name, bytes] : embedding_cases) {
    EmbeddingLayerConfig config(1, 1, 1, "sum");
    EXPECT_THROW(loadBytes(config, bytes), std::runtime_error) << name;
  }
  std::vector<std::pair<std::string, std::string>> normalization_cases = {
      {"optional flag 2", withValueAt<uint8_t>(normalization, 0, 2)},
  };
  for (size_t cut = 0; cut < normalization.size(); cut++) {
    normalization_cases.emplace_back("cut at " + std::to_string(cut), normalization.substr(0, cut));
  }
  for (const auto& [name, bytes] : normalization_cases) {
    NormalizationLayerConfig config;
    EXPECT_THROW(loadBytes(config, bytes), std::runtime_error) << name;
  }
  // The untouched bytes must still load, keeping epsilon and the gamma regularizer.
  NormalizationLayerConfig loaded;
  loadBytes(loaded, normalization);
  EXPECT_EQ(loaded.epsilon(), 0.01F);
  EXPECT_EQ(loaded.gammaRegularizer(), 0.25F);
}

}  // namespace
}  // namespace lumora::tarn

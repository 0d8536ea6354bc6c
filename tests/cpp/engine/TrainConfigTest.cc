/*
 * Tests TrainConfig persistence and validation setup. save refuses a config that holds callbacks
 * or a validation context, and writes nothing in that case. load followed by save reproduces a
 * binary record byte for byte. A rejected withValidation call leaves the earlier validation
 * context in place.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/engine/train/TrainConfig.h"

namespace lumora::tarn {
namespace {

// Has no behaviour; only its presence in the config matters to save.
class NoOpCallback final : public Callback {};

// One batch holding one single-element dense vector, just enough data for withValidation to
// accept.
std::shared_ptr<dataset::InMemoryDataset> smallDataset() {
  std::vector<TarnBatch> batches;
  batches.emplace_back(std::vector<TarnVector>{TarnVector::makeDenseVector({1.0F})});
  return std::make_shared<dataset::InMemoryDataset>(std::move(batches));
}

// The callbacks message wins over the validation one, and nothing is written.
TEST(TrainConfig, SaveRefusesCallbacksThenValidation) {
  TrainConfig config = TrainConfig::makeConfig(0.01F, 2);
  auto data = smallDataset();
  config.withValidation({data}, data, EvalConfig::makeConfig(), 0, "");
  config.withCallbacks({std::make_shared<NoOpCallback>()});
  std::ostringstream out;
  // Both callbacks and validation are set here, and the callbacks check is the one reported.
  test::expectThrowsMessage<std::runtime_error>(
      [&] { config.save(out); }, "Cannot serialize a training config that has callbacks.");
  EXPECT_TRUE(out.str().empty());
  // Removing the callbacks exposes the second check.
  config.withCallbacks({});
  test::expectThrowsMessage<std::runtime_error>(
      [&] { config.save(out); },
      "Cannot serialize a training config that has a validation context.");
  // Neither refusal left partial output in the stream.
  EXPECT_TRUE(out.str().empty());
}

TEST(TrainConfig, SaveContextRecordRoundTrips) {
  std::string record("\x05\x00\x00\x00\x00\x00\x80\x3f", 8);
  record += std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00", 16);
  record += "loss";
  record += std::string("\x00\x00\x07\x00\x00\x00\x01\x00", 8);
  record += std::string("\x03\x00\x00\x00\x00\x00\x00\x00", 8) + "run" +
            std::string("\x09\x00\x00\x00", 4);
  std::istringstream in(record);
  // The fields checked below are what load reads from the record.
  auto config = TrainConfig::load(in);
  EXPECT_EQ(config->epochs(), 5U);
  EXPECT_EQ(config->learningRate(), 1.0F);
  EXPECT_EQ(config->metrics(), std::vector<std::string>{"loss"});
  EXPECT_FALSE(config->verbose());
  EXPECT_EQ(config->rebuildHashTables(), 7U);
  EXPECT_FALSE(config->reconstructHashFunctions().has_value());
  ASSERT_TRUE(config->saveContext().has_value());
  EXPECT_EQ(config->saveContext()->prefix, "run");
  EXPECT_EQ(config->saveContext()->frequency, 9U);
  EXPECT_EQ(config->logLossFrequency(), 1U);
  std::ostringstream out;
  config->save(out);
  // Saving the loaded config must give back the exact input bytes, so load and save agree on field
  // order and widths.
  EXPECT_EQ(out.str(), record);
}

TEST(TrainConfig, FailedValidationKeepsPreviousContext) {
  TrainConfig config = TrainConfig::makeConfig(0.01F, 2);
  auto data = smallDataset();
  config.withValidation({data, data}, EvalConfig::makeConfig(), 3, "m");
  // An empty input list fails, and the frequency 0 and empty metric name are never applied.
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { config.withValidation({}, data, EvalConfig::makeConfig(), 0, ""); },
      "Expected at least 1 validation input and 1 label.");
  ASSERT_TRUE(config.validation().has_value());
  // The earlier frequency of 3 survives, so the arguments are checked before the stored context is
  // replaced.
  EXPECT_EQ(config.validation()->validation_frequency, 3U);
}

}  // namespace
}  // namespace lumora::tarn

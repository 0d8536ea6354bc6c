/*
 * Tests the regression backend, which turns a numerical target into bins. They check that ranges
 * and bin counts that cannot be binned are refused before the model is built. They also check the
 * soft labels spread over neighbouring bins, predictions as bin centres for single rows and
 * batches, and save/load that requires binning, factory and model to agree. bodyWithBinning writes
 * the save layout with a chosen binning so loads can be given values that disagree.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "TestUtils.h"
#include "automl/AutomlTestUtils.h"
#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/NumericalDataType.h"
#include "lumora/automl/model/AXM.h"
#include "lumora/automl/model/AXMRegression.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/model/ParameterMap.h"
#include "lumora/engine/nn/tensor_arrays.h"
#include "lumora/module/VersionStamp.h"

namespace lumora::automl::axm {
namespace {

using lumora::test::expectPrefixesThrow;
using lumora::test::expectThrowsMessage;
using lumora::test::saveBackend;

constexpr auto loadBackend = &lumora::test::loadBackend<AXMRegression>;

// bins may be left unset; input_dim defaults to 1000, and the factory test overrides it.
std::unique_ptr<AXMRegression> makeRegression(std::pair<double, double> range,
                                              std::optional<uint32_t> bins,
                                              uint32_t input_dim = 1000) {
  auto target_type = data::NumericalDataType::make(range);
  DataTypeMap types = {{"x", data::CategoricalDataType::make()}, {"y", target_type}};
  data::TabularOptions tabular;
  tabular.input_dim = input_dim;
  return std::make_unique<AXMRegression>(
      TabularBackendArgs{types, data::UserTemporalRelationships{}, "y", tabular, std::nullopt,
                         ParameterMap{{"embedding_dimension", 8U}}},
      target_type, bins);
}

// Worked edge: near 1e8 adjacent floats are 8 apart, so 1e8 + 1 rounds to 1e8 and min equals max
// in single precision. A bound of 1e300 is beyond the float maximum of about 3.4e38, so the bin
// size becomes infinite.
TEST(AXMRegression, RangesThatCannotBeBinnedAreRefusedBeforeTheModel) {
  struct Case {
    std::pair<double, double> range;
    uint32_t bins;
    std::string message;
  };
  const std::string prefix = "A numerical target needs a range with min < max and at least one "
                             "bin, but received range ";
  const std::vector<Case> cases = {
      {{5, 5}, 10, prefix + "(5, 5) and 10 bins."},
      // The type itself refuses a reversed range.
      {{10, 0}, 10,
       "A numerical range needs finite bounds with min <= max and a finite width max - min, but "
       "received range (10, 0)."},
      {{0, 100}, 0, prefix + "(0, 100) and 0 bins."},
      // Distinct doubles that meet in single precision.
      {{1e8, 1e8 + 1}, 10, prefix + "(100000000, 100000001) and 10 bins."},
      // A bound beyond f32 gives an infinite bin size.
      {{0, 1e300}, 10, "The bin size of a regression binning must be positive and finite."},
  };
  for (const Case& c : cases) {
    expectThrowsMessage<std::invalid_argument>([&] { makeRegression(c.range, c.bins); },
                                               c.message);
  }
}

// Training rows carry their bin and two on each side (cut at the ends), weighted for the
// softmax output; predictions are bin centres, one per row, the same in batches.
TEST(AXMRegression, LabelsAreNeighbouringBinsAndPredictionsAreBinCentres) {
  // Worked labels for range 0 to 10 in 10 bins of width 1. The value 5.5 falls in bin 5 and labels
  // bins 3 to 7 at 0.2 each. The value 0.2 falls in bin 0 and keeps only bins 0 to 2, still at 0.2
  // each. The value 250 clamps to bin 9 and labels bins 7 to 9.
  auto regression = makeRegression({0, 10}, 10);
  EXPECT_EQ(regression->getModel()->outputs().front()->dim(), 10U);
  // Sums weights per neuron for one training row, so repeated ids merge.
  const auto labels = [&](const std::string& y) {
    auto [inputs, label_tensors] =
        regression->getDataProcessor()->featurizeTrainingBatch({{{"x", "a"}, {"y", y}}});
    const TarnVector& row = label_tensors.at(0)->getVector(0);
    std::map<uint32_t, float> weights;
    for (uint32_t i = 0; i < row.len; i++) {
      weights[row.active_neurons[i]] += row.activations[i];
    }
    return weights;
  };
  EXPECT_EQ(labels("5.5"),
            (std::map<uint32_t, float>{{3, 0.2F}, {4, 0.2F}, {5, 0.2F}, {6, 0.2F}, {7, 0.2F}}));
  EXPECT_EQ(labels("0.2"), (std::map<uint32_t, float>{{0, 0.2F}, {1, 0.2F}, {2, 0.2F}}));
  EXPECT_EQ(labels("250"), (std::map<uint32_t, float>{{7, 0.2F}, {8, 0.2F}, {9, 0.2F}}));

  dataset::MapInputBatch samples;
  for (int row = 0; row < 40; row++) {
    samples.push_back({{"x", std::to_string(row)}});
  }
  const auto batch = std::get<tarn::nn::TensorArrays>(
      regression->predictBatch(samples, false, false, std::nullopt));
  // A batch gives a flat shape of one value per row.
  ASSERT_EQ(batch.shape, (std::vector<uint64_t>{samples.size()}));
  for (size_t row = 0; row < samples.size(); row++) {
    const float value = batch.activations[row];
    // With bins of width 1 from 0, centres are 0.5, 1.5 and so on. value - 0.5 must therefore be a
    // whole number.
    EXPECT_EQ((value - 0.5F) - std::floor(value - 0.5F), 0.0F) << value;
    // A single prediction must equal its row of the batch.
    EXPECT_EQ(std::get<float>(regression->predict(samples[row], false, false, std::nullopt)),
              value);
  }
  // An empty batch gives shape {0} and no activations.
  const auto empty =
      std::get<tarn::nn::TensorArrays>(regression->predictBatch({}, false, false, std::nullopt));
  EXPECT_EQ(empty.shape, (std::vector<uint64_t>{0}));
  EXPECT_TRUE(empty.activations.empty());
}

/// A body laid out as `save` writes it, with the binning given.
std::string bodyWithBinning(AXMRegression& backend, float min, float max, float bin_size,
                            uint32_t num_bins) {
  // The layout is the version stamp, then model and data processor, then min, max, bin size, bin
  // count and the freezeHashTables flag.
  return test::archiveBytes([&](cereal::BinaryOutputArchive& archive) {
    versionStamp(archive, 1, 1, "test");
    archive(backend.getModel(), backend.getDataProcessor());
    archive(min, max, bin_size, num_bins, backend.freezeHashTables());
  });
}

TEST(AXMRegression, SaveLoadRoundTripAndRefusedBodies) {
  auto regression = makeRegression({-5, 5}, 10);
  const std::string bytes = saveBackend(*regression);
  auto loaded = loadBackend(bytes);
  EXPECT_EQ(loaded->binning().min, -5.0F);
  EXPECT_EQ(loaded->binning().num_bins, 10U);
  const dataset::MapInput sample = {{"x", "q"}};
  EXPECT_EQ(std::get<float>(loaded->predict(sample, false, false, std::nullopt)),
            std::get<float>(regression->predict(sample, false, false, std::nullopt)));

  // The values (-5, 5, 1, 10) reproduce save's bytes exactly, so the refusals below come only from
  // the changed binning.
  ASSERT_TRUE(bodyWithBinning(*regression, -5, 5, 1, 10) == bytes);
  // Seven bins of 10/7 cover the range consistently but disagree with the model's 10 outputs.
  expectThrowsMessage<std::runtime_error>(
      [&] { loadBackend(bodyWithBinning(*regression, -5, 5, 10.0F / 7, 7)); },
      "Unable to load AXMRegression: the dataset factory, the binning and the model do not "
      "match.");
  // A reversed range is refused.
  expectThrowsMessage<std::runtime_error>(
      [&] { loadBackend(bodyWithBinning(*regression, 5, -5, 1, 10)); },
      "Unable to load AXMRegression: The range of a regression binning must be finite with min "
      "<= max.");
  // A NaN bin size is refused.
  expectThrowsMessage<std::runtime_error>(
      [&] {
        loadBackend(bodyWithBinning(*regression, -5, 5,
                                    std::numeric_limits<float>::quiet_NaN(), 10));
      },
      "Unable to load AXMRegression: The bin size of a regression binning must be positive and "
      "finite.");

  AXM model(makeRegression({0, 1}, 4));
  std::ostringstream out;
  model.saveStream(out);
  const std::string archive = out.str();
  // Truncated copies of the full archive must each make loading throw.
  expectPrefixesThrow(archive, 50, [](const std::string& prefix) {
    std::istringstream in(prefix);
    AXM::loadStream(in);
  });
}

// The factory must feed the model: one made for another input dimension is refused.
TEST(AXMRegression, LoadRefusesAFactoryThatDoesNotFeedTheModel) {
  // Model from a 1000-wide input, data processor from a 500-wide one. The binning written below
  // matches, so only the factory disagrees.
  auto regression = makeRegression({-5, 5}, 10);
  auto other = makeRegression({-5, 5}, 10, /* input_dim= */ 500);
  const std::string body = test::archiveBytes([&](cereal::BinaryOutputArchive& archive) {
    versionStamp(archive, 1, 1, "test");
    archive(regression->getModel(), other->getDataProcessor());
    archive(-5.0F, 5.0F, 1.0F, 10U, true);
  });
  expectThrowsMessage<std::runtime_error>(
      [&] { loadBackend(body); },
      "Unable to load AXMRegression: the dataset factory, the binning and the model do not "
      "match.");
}

}  // namespace
}  // namespace lumora::automl::axm

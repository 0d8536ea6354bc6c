#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "data/TransformationTestUtils.h"
#include "lumora/data/BinningTransformation.h"
#include "lumora/data/CastToArray.h"
#include "lumora/data/CastToValue.h"
#include "lumora/data/ColdStartTextAugmentation.h"
#include "lumora/data/StringHash.h"
#include "lumora/data/TabularHashedFeatures.h"

namespace lumora::data::test {
namespace {

struct Saved {
  std::string name;
  TransformationPtr transformation;
};

std::vector<Saved> everySavedTransformation() {
  ColdStartConfig config;
  config.weak_min_len = 2;
  config.weak_sample_num_words = 3;
  config.strong_max_len = 5;
  return {
      {"lumora::data::StringToToken", std::make_shared<CastToValue<uint32_t>>("a", "b", 7)},
      {"lumora::data::StringToDecimal", std::make_shared<CastToValue<float>>("a", "b")},
      {"lumora::data::StringToTimestamp",
       std::make_shared<CastToValue<int64_t>>("a", "b", "%Y-%m-%d")},
      {"lumora::data::StringToTokenArray",
       std::make_shared<CastToArray<uint32_t>>("a", "b", ' ', std::nullopt)},
      {"lumora::data::StringToDecimalArray",
       std::make_shared<CastToArray<float>>("a", "b", ',', 3)},
      {"lumora::data::StringHash", std::make_shared<StringHash>("a", "b", 100, 9)},
      {"lumora::data::BinningTransformation",
       std::make_shared<BinningTransformation>("a", "b", 0, 1, 0.5F, 2)},
      {"lumora::data::TabularHashedFeatures",
       std::make_shared<TabularHashedFeatures>(std::vector<std::string>{"a", "bc"}, "d", 10, true)},
      {"lumora::data::ColdStartTextAugmentation",
       std::make_shared<ColdStartTextAugmentation>(std::vector<std::string>{"s"},
                                                   std::vector<std::string>{"w", "x"}, "l", "o",
                                                   config, 3)},
  };
}

// Where the body starts: u32 type id, the registered name (u64 length and bytes), u32 pointer id.
size_t bodyOffset(const std::string& name) { return 4 + 8 + name.size() + 4; }

TEST(SavedTransformations, RoundTripUnderTheirRegisteredNames) {
  for (const Saved& saved : everySavedTransformation()) {
    SCOPED_TRACE(saved.name);
    std::string bytes = savePolymorphic(saved.transformation);
    ASSERT_EQ(bytes.substr(12, saved.name.size()), saved.name);
    TransformationPtr loaded = loadPolymorphic(bytes);
    EXPECT_EQ(typeid(*loaded), typeid(*saved.transformation));
    EXPECT_EQ(savePolymorphic(loaded), bytes);
  }
}

// Loaders of saved files must refuse damage with an exception, never read past the end or
// allocate what a corrupted count claims.
TEST(SavedTransformations, CutOrInflatedBodiesRaise) {
  for (const Saved& saved : everySavedTransformation()) {
    SCOPED_TRACE(saved.name);
    std::string bytes = savePolymorphic(saved.transformation);
    for (size_t cut = 0; cut < bytes.size(); cut++) {
      EXPECT_THROW(loadPolymorphic(bytes.substr(0, cut)), std::exception) << "cut at " << cut;
    }
    // Every body starts with a count (a name length or a list size).
    std::string inflated = bytes;
    const uint64_t huge = uint64_t{1} << 60;
    std::memcpy(inflated.data() + bodyOffset(saved.name), &huge, sizeof(huge));
    EXPECT_THROW(loadPolymorphic(inflated), std::exception);
  }
}

TEST(SavedTransformations, LoadedFieldsAreChecked) {
  // StringHash with a present output_range of 0.
  std::string hash = savePolymorphic(std::make_shared<StringHash>("a", "b", 100, 9));
  size_t range_at = bodyOffset("lumora::data::StringHash") + 9 + 9 + 1;
  std::memset(hash.data() + range_at, 0, 4);
  EXPECT_THROW(loadPolymorphic(hash), std::invalid_argument);

  // BinningTransformation with 0 bins.
  std::string binning =
      savePolymorphic(std::make_shared<BinningTransformation>("a", "b", 0, 1, 0.5F, 2));
  std::memset(binning.data() + binning.size() - 4, 0, 4);
  EXPECT_THROW(loadPolymorphic(binning), std::invalid_argument);

  // ColdStartTextAugmentation with weak_sample_reps 0 (the config's own check).
  ColdStartConfig config;
  std::string cold_start = savePolymorphic(std::make_shared<ColdStartTextAugmentation>(
      std::vector<std::string>{}, std::vector<std::string>{}, "l", "o", config, 3));
  // Body: two empty lists, "l", "o", four absent optionals, then weak_sample_reps.
  size_t reps_at = bodyOffset("lumora::data::ColdStartTextAugmentation") + 8 + 8 + 9 + 9 + 4;
  std::memset(cold_start.data() + reps_at, 0, 4);
  EXPECT_THROW(loadPolymorphic(cold_start), std::invalid_argument);

  // An optional flag other than 0 or 1.
  std::string token = savePolymorphic(std::make_shared<CastToValue<uint32_t>>("a", "b", 7));
  token[bodyOffset("lumora::data::StringToToken") + 18] = 2;
  EXPECT_THROW(loadPolymorphic(token), std::runtime_error);
}

}  // namespace
}  // namespace lumora::data::test

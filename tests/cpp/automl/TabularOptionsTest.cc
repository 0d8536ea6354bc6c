/*
 * Checks how TabularOptions is saved, loaded and parsed. One test pins the exact bytes a default
 * object saves. Another saves a changed object, loads it back, and then feeds load a set of broken
 * archives. The last maps granularity strings to TimeGranularity values and checks the error
 * message for an unknown one.
 */
#include "lumora/automl/data/TabularOptions.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "automl/AutomlTestUtils.h"

namespace lumora::automl::data {
namespace {

using test::archiveBytes;
using test::bytesOf;
using test::readArchive;

TEST(TabularOptions, DefaultSavedForm) {
  std::string bytes = archiveBytes([](auto& archive) { TabularOptions().save(archive); });
  // The expected bytes are the exact archive of a default-constructed object, so any change to
  // field order, width or defaults changes this test.
  EXPECT_EQ(bytes, bytesOf({0x0F, 0, 0, 0, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x64, 0, 0, 0, 0,
                            0xA0, 0x86, 0x01, 0x00, 0x2C}));
}

TEST(TabularOptions, RoundTripAndCorruptForms) {
  TabularOptions options;
  options.contextual_columns = true;
  options.time_granularity = "weekly";
  options.lookahead = 3;
  options.input_dim = 77;
  options.delimiter = '\t';
  std::string bytes = archiveBytes([&](auto& archive) { options.save(archive); });
  TabularOptions loaded;
  readArchive(bytes, [&](auto& archive) { loaded.load(archive); });
  EXPECT_TRUE(loaded.contextual_columns);
  EXPECT_EQ(loaded.time_granularity, "weekly");
  EXPECT_EQ(loaded.lookahead, 3U);
  EXPECT_EQ(loaded.input_dim, 77U);
  EXPECT_EQ(loaded.delimiter, '\t');

  std::string bad_flag = bytes;
  // Byte 4 of a valid archive is set to 2, a value load must refuse.
  bad_flag[4] = 2;
  std::string zero_dim = archiveBytes([&](auto& archive) {
    TabularOptions zero = options;
    zero.input_dim = 0;
    zero.save(archive);
  });
  std::vector<std::string> corrupt = {bad_flag, zero_dim};
  // Every strict prefix of the valid archive is added, from the empty string up to one byte short,
  // so any truncation point must throw.
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    corrupt.push_back(bytes.substr(0, cut));
  }
  // Each broken form is loaded into a fresh default object, so the check below sees only what the
  // failed load left behind.
  for (const std::string& form : corrupt) {
    TabularOptions target;
    EXPECT_ANY_THROW(readArchive(form, [&](auto& archive) { target.load(archive); }));
    EXPECT_EQ(target.time_granularity, "d");  // untouched by a failed load
  }
}

TEST(TabularOptions, TimeGranularity) {
  struct Case {
    std::string text;
    TimeGranularity granularity;
  };
  // Single letters in either case and full names in mixed case both map, so matching ignores case
  // for these inputs.
  std::vector<Case> cases = {
      {"W", TimeGranularity::Weekly},          {"Weekly", TimeGranularity::Weekly},
      {"w", TimeGranularity::Weekly},          {"D", TimeGranularity::Daily},
      {"daily", TimeGranularity::Daily},       {"b", TimeGranularity::Biweekly},
      {"BiWeekly", TimeGranularity::Biweekly}, {"m", TimeGranularity::Monthly},
      {"monthly", TimeGranularity::Monthly}};
  for (const Case& c : cases) {
    EXPECT_EQ(timeGranularityFromString(c.text), c.granularity) << c.text;
  }
  // The expected message ends in a comma, and it must match exactly.
  test::expectThrowsMessage<std::invalid_argument>(
      [] { timeGranularityFromString("hourly"); },
      "hourly is not a valid granularity option. The options are 'daily' / 'd', 'weekly' / 'w', "
      "'biweekly' / 'b', and 'monthly' / 'm',");
}

}  // namespace
}  // namespace lumora::automl::data

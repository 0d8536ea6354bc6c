/*
 * Tests the string parsers behind the casts and CastToValue, which turns each string row into one
 * token, decimal or timestamp. parseToken and parseDecimal are driven by tables of inputs with
 * their expected success and value. A helper switches LC_NUMERIC to a decimal-comma locale to show
 * that decimals are read the same way regardless of locale. The CastToValue tests apply casts to
 * one-column maps built by stringMap and check values, dimensions and the errors that name a bad
 * row. They then save and reload all five cast kinds through the polymorphic serializer.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "data/DataTestUtils.h"
#include "data/TransformationTestUtils.h"
#include "lumora/data/CastToArray.h"
#include "lumora/data/CastToValue.h"
#include "lumora/data/cast_parsing.h"

namespace lumora::data::test {
namespace {

using lumora::test::expectThrowsMessage;

TEST(CastParsing, TokensStopAtTheFirstNonDigitAndRefuseMoreThan32Bits) {
  struct Case {
    std::string text;
    bool ok;
    uint32_t token;
  };
  // "-1" is accepted and wraps to 4294967295, while "4294967296", one past the largest 32-bit
  // value, is refused. Leading zeros do not count toward the limit.
  const std::vector<Case> cases = {
      {"12", true, 12},           {" 7", true, 7},
      {"\t+5", true, 5},          {"12abc", true, 12},
      {"-1", true, 4294967295U},  {"4294967295", true, 4294967295U},
      {"0004294967295", true, 4294967295U},
      {"", false, 0},             {"abc", false, 0},
      {"-", false, 0},            {"  ", false, 0},
      {"4294967296", false, 0},   {"18446744073709551617", false, 0},
      {"99999999999999999999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t token = 0;
    ASSERT_EQ(parseToken(c.text, token), c.ok);
    if (c.ok) {
      EXPECT_EQ(token, c.token);
    }
  }
}

TEST(CastParsing, DecimalsReadTheLongestNumberPrefix) {
  struct Case {
    std::string text;
    bool ok;
    float value;
  };
  // "0x10" is read as hexadecimal, giving 16. "1e40" exceeds the largest float and is refused,
  // while "1e-50" underflows to zero and is accepted.
  const std::vector<Case> cases = {
      {"1.5", true, 1.5F},      {" -2e3x", true, -2000.0F}, {"0x10", true, 16.0F},
      {"inf", true, std::numeric_limits<float>::infinity()}, {"", false, 0},
      {"abc", false, 0},        {"1e40", false, 0},         {"-1e40", false, 0},
      // Below the smallest normal float: subnormals, and zero past the smallest subnormal.
      {"1e-40", true, 1e-40F},  {"-1e-45", true, -1e-45F},  {"1e-50", true, 0.0F},
      {"0x1p-149", true, std::numeric_limits<float>::denorm_min()},
      // Longer than the stack buffer of the parser.
      {std::string(100, ' ') + "2.5", true, 2.5F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    float value = 0;
    ASSERT_EQ(parseDecimal(c.text, value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
  // NaN never compares equal to itself, so it is checked with std::isnan rather than through the
  // table.
  float nan = 0;
  ASSERT_TRUE(parseDecimal("nan", nan));
  EXPECT_TRUE(std::isnan(nan));
}

// Sets LC_NUMERIC to a locale that writes "1,5", building one with localedef into `folder` when
// none is installed. Returns false when neither works.
bool useCommaDecimalLocale(const lumora::test::TempDir& folder) {
  // Installed locales are tried first; std::setlocale returns null for a name that is not
  // available.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr) {
      return true;
    }
  }
  // The locale is compiled into the temporary folder with its output discarded. A nonzero exit
  // status means the tool is missing or failed.
  std::string command = "localedef -i de_DE -f UTF-8 " + folder.file("de_DE.UTF-8") +
                        " > /dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    return false;
  }
  ::setenv("LOCPATH", folder.path().c_str(), 1);
  bool set = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  ::unsetenv("LOCPATH");
  return set;
}

TEST(CastParsing, DecimalsIgnoreTheProcessLocale) {
  lumora::test::TempDir folder;
  if (!useCommaDecimalLocale(folder)) {
    GTEST_SKIP() << "no locale with a decimal comma is available";
  }
  float value = 0;
  bool ok = parseDecimal("1.5", value);
  // In the comma locale strtof stops at the '.', so it yields 1.0.
  float localized = std::strtof("1.5", nullptr);
  // The locale is reset to "C" before any assertion. Otherwise a failing ASSERT that returns early
  // would leave the process in the comma locale for later tests.
  std::setlocale(LC_NUMERIC, "C");
  ASSERT_TRUE(ok);
  EXPECT_EQ(value, 1.5F);
  EXPECT_EQ(localized, 1.0F);  // what a locale-dependent parser would read
}

TEST(CastToValue, TokensAreParsedPerRowAndBadRowsNamed) {
  CastToValue<uint32_t> cast("a", "t", std::nullopt);
  ColumnMap result = cast.applyStateless(stringMap("a", {"12", " 7", "12abc", "-1"}));
  EXPECT_EQ(tokens(result.getColumn("t")), (std::vector<uint32_t>{12, 7, 12, 4294967295U}));
  EXPECT_FALSE(result.getColumn("t")->dimension().has_value());
  // The input column stays when the output has another name.
  EXPECT_EQ(strings(result.getColumn("a")).size(), 4U);

  // The bad row sits between good ones, and the whole call still throws with that row's text in
  // the message.
  for (std::string bad : {"", "abc", "4294967296"}) {
    expectThrowsMessage<std::invalid_argument>(
        [&] { cast.applyStateless(stringMap("a", {"1", bad, "2"})); },
        "Invalid row '" + bad + "' in column 'a'.");
  }
}

TEST(CastToValue, TokensAreCheckedAgainstTheDimAndReplaceTheInput) {
  // Input and output share a name, so the token column replaces the string column and one column
  // is left.
  CastToValue<uint32_t> cast("a", "a", 10);
  ColumnMap result = cast.applyStateless(stringMap("a", {"9", "0"}));
  EXPECT_EQ(result.columns(), std::vector<std::string>{"a"});
  EXPECT_EQ(tokens(result.getColumn("a")), (std::vector<uint32_t>{9, 0}));
  EXPECT_EQ(result.getColumn("a")->dimension()->dim, 10U);
  // Dimension 10 admits 0 to 9, so "10" fails.
  expectThrowsMessage<std::invalid_argument>(
      [&] { cast.applyStateless(stringMap("a", {"9", "10"})); },
      "Invalid index 10 for TokenColumn with dimension 10.");
}

TEST(CastToValue, DecimalsAndTimestamps) {
  ColumnMap decimals = CastToValue<float>("a", "d").applyStateless(
      stringMap("a", {"1.5", " -2e3x", "0x10"}));
  EXPECT_EQ(std::dynamic_pointer_cast<DecimalColumn>(decimals.getColumn("d"))->data(),
            (std::vector<float>{1.5F, -2000.0F, 16.0F}));

  // Each row is read with the given format and becomes seconds since 1970-01-01. For example,
  // 1968-12-31 is 366 days before that, and 366 × 86400 = 31622400, hence the negative value.
  // 2000-03-01 lands one day (86400) after the leap day 2000-02-29.
  CastToValue<int64_t> timestamps("a", "s", "%Y-%m-%d");
  ColumnMap result = timestamps.applyStateless(
      stringMap("a", {"1970-01-01", "1970-01-02", "2000-02-29", "2000-03-01", "1968-12-31"}));
  EXPECT_EQ(std::dynamic_pointer_cast<TimestampColumn>(result.getColumn("s"))->data(),
            (std::vector<int64_t>{0, 86400, 951782400, 951868800, -31622400}));
  expectThrowsMessage<std::invalid_argument>(
      [&] { timestamps.applyStateless(stringMap("a", {"2000/03/01"})); },
      "Invalid row '2000/03/01' in column 'a'.");
}

TEST(CastToValue, MissingOrNonStringInputGivesTheGetterError) {
  CastToValue<float> cast("x", "d");
  // A missing column fails in the getter with invalid_argument.
  EXPECT_THROW(cast.applyStateless(stringMap("a", {"1"})), std::invalid_argument);
  ColumnMap tokens_map({{"x", TokenColumn::make({1, 2})}});
  expectThrowsMessage<std::invalid_argument>([&] { cast.applyStateless(tokens_map); },
                                             "Column 'x' cannot be converted to ValueColumn.");
}

TEST(CastToValue, TokenBodyIsNamesThenOptionalDim) {
  // Each name is preceded by its length as an eight-byte little-endian count.
  std::string body = saveBody(CastToValue<uint32_t>("a", "t", 10));
  // u64 1, 'a', u64 1, 't', present flag 0, u64 10.
  const std::vector<uint8_t> expected = {1, 0, 0, 0, 0, 0, 0, 0, 'a', 1, 0,  0, 0, 0, 0,
                                         0, 0, 't', 0, 10, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.end()), expected);
}

TEST(CastToValue, AllFiveRoundTripPolymorphically) {
  const std::vector<std::pair<TransformationPtr, std::string>> casts = {
      {std::make_shared<CastToValue<uint32_t>>("a", "o", 100), "42"},
      {std::make_shared<CastToValue<float>>("a", "o"), "2.5"},
      {std::make_shared<CastToValue<int64_t>>("a", "o", "%Y-%m-%d"), "1970-01-02"},
      {std::make_shared<CastToArray<uint32_t>>("a", "o", ';', 100), "1;2"},
      {std::make_shared<CastToArray<float>>("a", "o", ';', 2), "1;2"},
  };
  for (const auto& [cast, cell] : casts) {
    // Each cast is saved and loaded back as a Transformation. It must come back as the same
    // concrete type, re-save to identical bytes and still run on a one-row input.
    std::string bytes = savePolymorphic(cast);
    TransformationPtr loaded = loadPolymorphic(bytes);
    ASSERT_EQ(typeid(*loaded), typeid(*cast));
    EXPECT_EQ(savePolymorphic(loaded), bytes);
    ColumnMap result = loaded->applyStateless(stringMap("a", {cell}));
    EXPECT_EQ(result.getColumn("o")->numRows(), 1U);
  }
}

// The format is not saved: a loaded timestamp cast reads year-month-day rather than nothing.
TEST(CastToValue, LoadedTimestampCastReadsYearMonthDay) {
  TransformationPtr loaded =
      loadPolymorphic(savePolymorphic(std::make_shared<CastToValue<int64_t>>("a", "s", "%d")));
  // The cast was built with "%d", yet the loaded one parses the full date and gives 86400 for the
  // second day.
  ColumnMap result = loaded->applyStateless(stringMap("a", {"1970-01-02"}));
  EXPECT_EQ(std::dynamic_pointer_cast<TimestampColumn>(result.getColumn("s"))->data(),
            std::vector<int64_t>{86400});
}

}  // namespace
}  // namespace lumora::data::test

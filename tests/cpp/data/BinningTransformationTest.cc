/*
 * Checks BinningTransformation, which maps decimal column "v" to a token column "b". The arguments
 * are a start, an end, a bin width and a bin count. Values inside the half-open range become the
 * floor of (value - start) / width. Values outside the range, NaN, and bin indices the token
 * column cannot hold all throw. Bad constructor arguments throw as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "data/DataTestUtils.h"
#include "lumora/data/BinningTransformation.h"

namespace lumora::data::test {
namespace {

using lumora::test::expectThrowsMessage;

ColumnMap decimals(std::vector<float> values) {
  return ColumnMap({{"v", DecimalColumn::make(std::move(values))}});
}

TEST(BinningTransformation, ValuesInRangeGetTheirBin) {
  // Range [0, 10) with width 1: 9.99 gives bin 9 and 4.5 gives bin 4.
  BinningTransformation binning("v", "b", 0, 10, 1, 10);
  ColumnMap result = binning.applyStateless(decimals({0, 9.99F, 4.5F}));
  EXPECT_EQ(tokens(result.getColumn("b")), (std::vector<uint32_t>{0, 9, 4}));
  // The output dimension is the bin count, 10.
  EXPECT_EQ(result.getColumn("b")->dimension()->dim, 10U);
}

TEST(BinningTransformation, ValuesOutsideTheRangeAreRefusedNotClamped) {
  BinningTransformation binning("v", "b", 0, 10, 1, 10);
  // The end of the range is excluded, so 10 is refused, and the whole batch fails even though 1 is
  // valid.
  expectThrowsMessage<std::invalid_argument>(
      [&] { binning.applyStateless(decimals({1, 10})); },
      "Cannot bin value 10.000000. Expected values in range [0.000000, 10.000000).");
  expectThrowsMessage<std::invalid_argument>(
      [&] { binning.applyStateless(decimals({-0.5F})); },
      "Cannot bin value -0.500000. Expected values in range [0.000000, 10.000000).");
  // NaN is outside every range, so it is refused as well.
  EXPECT_THROW(binning.applyStateless(decimals({std::nanf("")})), std::invalid_argument);

  // More bins in the range than num_bins: the token column refuses the bin.
  expectThrowsMessage<std::invalid_argument>(
      [] { BinningTransformation("v", "b", 0, 20, 1, 10).applyStateless(decimals({15})); },
      "Invalid index 15 for TokenColumn with dimension 10.");
  // A quotient beyond 32 bits is refused the same way, not converted out of range.
  BinningTransformation tiny_bins("v", "b", 0, 1e30F, 1e-10F, 10);
  // 1e20 divided by 1e-10 is 1e30.
  EXPECT_THROW(tiny_bins.applyStateless(decimals({1e20F})), std::invalid_argument);
}

TEST(BinningTransformation, InvalidFieldsAreRefused) {
  // A zero width, zero bins, and a start above the end are each refused when the object is
  // constructed.
  EXPECT_THROW(BinningTransformation("v", "b", 0, 10, 0, 10), std::invalid_argument);
  EXPECT_THROW(BinningTransformation("v", "b", 0, 10, 1, 0), std::invalid_argument);
  EXPECT_THROW(BinningTransformation("v", "b", 10, 0, 1, 10), std::invalid_argument);
}

}  // namespace
}  // namespace lumora::data::test

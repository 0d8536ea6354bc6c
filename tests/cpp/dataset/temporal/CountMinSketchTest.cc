/*
 * Tests CountMinSketch: its per-row seeds, adding and estimating weights under string keys,
 * clearing, the limits on the column count, and binary serialization through the archive helpers.
 * save and load go through in-memory streams, so tests can truncate or patch the bytes. The size
 * checks must throw and leave the target sketch unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "lumora/dataset/temporal/CountMinSketch.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {
namespace {

std::string save(const CountMinSketch& sketch) {
  std::ostringstream out;
  archive::saveBinary(sketch, out);
  return out.str();
}

void load(CountMinSketch& sketch, const std::string& bytes) {
  std::istringstream in(bytes);
  archive::loadBinary(sketch, in);
}

TEST(CountMinSketch, AddEstimateClear) {
  CountMinSketch sketch(3, 64, 341);
  // Row seeds are the base seed times 1, 2 and 3: 341, 682 and 1023.
  EXPECT_EQ(sketch.seeds(), (std::vector<uint32_t>{341, 682, 1023}));
  sketch.add("u_0", 2.5F);
  sketch.add("u_0", 1.0F);
  sketch.add("v_0", 7.0F);
  // Adds to the same key accumulate: 2.5 + 1.0 = 3.5.
  EXPECT_FLOAT_EQ(sketch.estimate("u_0"), 3.5F);
  EXPECT_FLOAT_EQ(sketch.estimate("v_0"), 7.0F);
  sketch.clear();
  EXPECT_EQ(sketch.estimate("u_0"), 0.0F);
  // clear zeroes the counters but keeps the 3 × 64 table.
  EXPECT_EQ(sketch.counters().size(), 3U * 64U);

  CountMinSketch no_rows(0, 8, 1);
  // With no rows to take a minimum over, estimate returns the largest float.
  EXPECT_EQ(no_rows.estimate("x"), std::numeric_limits<float>::max());
}

TEST(CountMinSketch, RejectsBadColumnCounts) {
  EXPECT_THROW(CountMinSketch(5, 0, 1), std::invalid_argument);
  // Both 0 columns and 2^32 columns are rejected.
  EXPECT_THROW(CountMinSketch(5, uint64_t{1} << 32, 1), std::invalid_argument);
}

TEST(CountMinSketch, SaveLoadAndTruncation) {
  CountMinSketch sketch(2, 5, 9);
  sketch.add("key", 4.0F);
  std::string bytes = save(sketch);
  // The size adds up as a u32 row count, a u64 column count, a u64 counter count with 10 four-byte
  // counters, and a u64 seed count with 2 four-byte seeds.
  EXPECT_EQ(bytes.size(), 4U + 8U + 8U + 10U * 4U + 8U + 2U * 4U);

  // The target starts with other sizes, so a load has to replace its counters and seeds.
  CountMinSketch copy(1, 1, 1);
  load(copy, bytes);
  EXPECT_EQ(copy.counters(), sketch.counters());
  EXPECT_EQ(copy.seeds(), sketch.seeds());
  EXPECT_FLOAT_EQ(copy.estimate("key"), 4.0F);
  // Every strict prefix, including the empty one, must throw.
  for (size_t length = 0; length < bytes.size(); length++) {
    EXPECT_THROW(load(copy, bytes.substr(0, length)), std::exception) << "prefix " << length;
  }
}

TEST(CountMinSketch, LoadChecksSizes) {
  CountMinSketch sketch(2, 5, 9);
  std::string bytes = save(sketch);
  CountMinSketch copy(1, 1, 1);

  // Claim 3 rows: the 10 counters no longer fill rows × columns.
  std::string wrong_rows = bytes;
  wrong_rows[0] = 3;
  EXPECT_THROW(load(copy, wrong_rows), std::runtime_error);

  // 2^32 columns would let positions run past the counters.
  std::string huge_columns = bytes;
  // Bytes 4 to 11 hold the column count. A 1 at byte 8 makes it 2^32 when read little-endian.
  huge_columns.replace(4, 8, std::string("\0\0\0\0\1\0\0\0", 8));
  EXPECT_THROW(load(copy, huge_columns), std::runtime_error);

  std::string zero_columns = bytes;
  zero_columns.replace(4, 8, std::string(8, '\0'));
  EXPECT_THROW(load(copy, zero_columns), std::runtime_error);

  // A rows value of 1 shows that none of the failed loads left partial state in the copy.
  EXPECT_EQ(copy.rows(), 1U);  // failed loads leave the sketch as it was
}

}  // namespace
}  // namespace lumora::dataset

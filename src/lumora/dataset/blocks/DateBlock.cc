/*
 * Turns a date cell into four one-hot sparse features: weekday, month, week of the month and week
 * of the year. Each sits at a fixed offset inside the 77-slot block. Any slot index can be mapped
 * back to a readable keyword without reading the row. The parsed `Time` supplies every part, and
 * only the column is saved.
 */
#include "lumora/dataset/blocks/DateBlock.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <stdexcept>
#include <string>
#include <utility>

#include "lumora/dataset/temporal/Time.h"
#include "lumora/dataset/vectors/SegmentedFeatureVector.h"
#include "lumora/dataset/views/ColumnarInputSample.h"

namespace lumora::dataset {

namespace {

// The groups sit back to back. Seven weekdays fill 0–6 and twelve months start at 7. Five weeks of
// the month start at 19 (7 + 12), and the week-of-year slots start at 24 (19 + 5), running up to
// kDim − 1 = 76.
constexpr uint32_t kMonthOffset = 7;
constexpr uint32_t kWeekOfMonthOffset = 19;
constexpr uint32_t kWeekOfYearOffset = 24;

const std::string kDateFormat = "%Y-%m-%d";

}  // namespace

DateBlock::DateBlock(ColumnIdentifier column) : column_(std::move(column)) {}

std::shared_ptr<DateBlock> DateBlock::make(ColumnIdentifier column) {
  return std::make_shared<DateBlock>(std::move(column));
}

Explanation DateBlock::explainIndex(uint32_t index_within_block, ColumnarInputSample& input) {
  std::string keyword;
  if (index_within_block >= kDim) {
    throw std::invalid_argument("index is out of bounds for date block.");
  }
  if (index_within_block < kMonthOffset) {
    // Feature 0 is Thursday because 1970-01-01, day 0 of the count, was a Thursday.
    keyword = Time::dayName((index_within_block + 4) % 7);
  } else if (index_within_block < kWeekOfMonthOffset) {
    keyword = Time::monthName(index_within_block - kMonthOffset);
  } else if (index_within_block < kWeekOfYearOffset) {
    keyword = "week_of_month";
  } else {
    keyword = "week_of_year";
  }
  return Explanation(column_, std::move(keyword));
}

void DateBlock::buildSegment(ColumnarInputSample& input, SegmentedFeatureVector& vec) {
  Time time(input.column(column_), kDateFormat);
  // Adding 7 to the remainder keeps days before 1970 in 0–6. Day −1 gives −1 % 7 = −1, which
  // becomes 6.
  int64_t weekday = ((time.daysSinceEpoch() % 7) + 7) % 7;
  vec.addSparseFeatureToSegment(static_cast<uint32_t>(weekday), 1);
  vec.addSparseFeatureToSegment(kMonthOffset + time.month(), 1);
  // Days 1–7 give 0 and days 29–31 give 4, so this group spans slots 19–23.
  vec.addSparseFeatureToSegment(kWeekOfMonthOffset + (time.dayOfMonth() - 1) / 7, 1);
  // For example, a day of the year of 100 gives 100 / 7 = 14, which is slot 38.
  vec.addSparseFeatureToSegment(kWeekOfYearOffset + time.dayOfYear() / 7, 1);
}

// Only the column is written, so a loaded block is rebuilt from the column alone.
void DateBlock::save(cereal::BinaryOutputArchive& archive) const { archive(column_); }

void DateBlock::load(cereal::BinaryInputArchive& archive) { archive(column_); }

}  // namespace lumora::dataset

CEREAL_REGISTER_TYPE(lumora::dataset::DateBlock)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::Block, lumora::dataset::DateBlock)

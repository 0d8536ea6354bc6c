/*
 * Implements the count-min sketch. The constructor sizes one flat counter array of rows × columns
 * and derives a seed per row. position maps a key to one counter within a row; add raises that
 * counter in every row, and estimate takes the minimum over the rows. save writes rows, columns,
 * counters and seeds in that order. load reads them back into locals, checks that they agree, and
 * only then replaces the members.
 */
#include "lumora/dataset/temporal/CountMinSketch.h"

#include <fmt/format.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/vector.hpp>
#include <limits>
#include <stdexcept>
#include <utility>

#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/murmur_hash.h"

namespace lumora::dataset {

namespace {

// Exclusive upper bound on columns, checked in both the constructor and load.
constexpr uint64_t kMaxColumns = uint64_t{1} << 32;

}  // namespace

CountMinSketch::CountMinSketch(uint32_t rows, uint64_t columns, uint32_t seed)
    : rows_(rows), columns_(columns) {
  LUMORA_CHECK_ARG(columns > 0 && columns < kMaxColumns,
                   fmt::format("CountMinSketch columns must be between 1 and {}, got {}.",
                               kMaxColumns - 1, columns));
  // rows < 2^32 and columns < 2^32, so the product fits in 64 bits; it must also be addressable.
  uint64_t size = static_cast<uint64_t>(rows) * columns;
  LUMORA_CHECK_ARG(size <= counters_.max_size(),
                   fmt::format("CountMinSketch of {} counters is too large.", size));
  counters_.assign(size, 0.0F);
  seeds_.resize(rows);
  for (uint32_t r = 0; r < rows; r++) {
    // The product is 32-bit unsigned and wraps; seed 7 gives row seeds 7, 14, 21 and so on.
    seeds_[r] = seed * (r + 1);
  }
}

uint64_t CountMinSketch::position(uint32_t row, std::string_view key) const {
  uint32_t hash = murmurHash3(key.data(), static_cast<uint32_t>(key.size()), seeds_[row]);
  // row is widened to 64 bits by columns_; row 3 of a 1000-column sketch with hash 123456 lands at
  // 3 × 1000 + 123456 % 1000 = 3456.
  return row * columns_ + hash % columns_;
}

void CountMinSketch::add(std::string_view key, float value) {
  for (uint32_t r = 0; r < rows_; r++) {
    counters_[position(r, key)] += value;
  }
}

float CountMinSketch::estimate(std::string_view key) const {
  // With non-negative values each row's counter is at least the key's true sum, so the minimum is
  // the tightest of those bounds.
  float smallest = std::numeric_limits<float>::max();
  for (uint32_t r = 0; r < rows_; r++) {
    smallest = std::min(smallest, counters_[position(r, key)]);
  }
  return smallest;
}

void CountMinSketch::clear() { std::fill(counters_.begin(), counters_.end(), 0.0F); }

void CountMinSketch::save(cereal::BinaryOutputArchive& archive) const {
  archive(rows_, columns_, counters_, seeds_);
}

void CountMinSketch::load(cereal::BinaryInputArchive& archive) {
  uint32_t rows = 0;
  uint64_t columns = 0;
  // rows and columns come first so that the counter and seed counts that follow can be checked
  // against them.
  archive(rows, columns);
  LUMORA_CHECK_STATE(columns > 0 && columns < kMaxColumns,
                     fmt::format("Unable to load CountMinSketch: {} columns is not between 1 and "
                                 "{}.",
                                 columns, kMaxColumns - 1));
  std::vector<float> counters;
  archive::loadVector(archive, counters, "CountMinSketch", "counters");
  LUMORA_CHECK_STATE(counters.size() == static_cast<uint64_t>(rows) * columns,
                     fmt::format("Unable to load CountMinSketch: {} counters do not fill {} rows "
                                 "of {} columns.",
                                 counters.size(), rows, columns));
  std::vector<uint32_t> seeds;
  archive::loadVector(archive, seeds, "CountMinSketch", "seeds");
  LUMORA_CHECK_STATE(
      seeds.size() == rows,
      fmt::format("Unable to load CountMinSketch: {} seeds for {} rows.", seeds.size(), rows));
  // The members are assigned only after every check has passed, so a throwing load never leaves a
  // half-read sketch.
  rows_ = rows;
  columns_ = columns;
  counters_ = std::move(counters);
  seeds_ = std::move(seeds);
}

}  // namespace lumora::dataset

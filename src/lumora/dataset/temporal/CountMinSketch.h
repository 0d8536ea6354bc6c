#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <string_view>
#include <vector>

namespace lumora::dataset {

/**
 * Approximate per-key float sums in fixed memory: `rows` hash rows of `columns` counters each,
 * stored as one contiguous array (row r at [r × columns, (r + 1) × columns)). Adding to a key
 * adds to its counter in every row; a key's estimate is the smallest of those counters, so
 * collisions can only raise an estimate of non-negative sums.
 *
 * Row r hashes with `murmurHash3` under seed × (r + 1) (32-bit wrap-around). Positions are
 * computed in 64 bits.
 *
 * Not synchronised: callers serialise writers (the quantity tracker holds its lock).
 *
 * Saved form: u32 rows, u64 columns, the counters (u64 count, f32 each), the seeds (u64 count,
 * u32 each). Loading checks counts against the bytes left and that counters = rows × columns,
 * seeds = rows and 1 ≤ columns < 2^32.
 */
class CountMinSketch {
 public:
  /// @throws std::invalid_argument when `columns` is 0 or not below 2^32, or the size overflows.
  CountMinSketch(uint32_t rows, uint64_t columns, uint32_t seed);

  /// Adds `value` to the counter of `key` in every row.
  void add(std::string_view key, float value);

  /// The smallest counter of `key` over the rows; the largest finite float with no rows.
  float estimate(std::string_view key) const;

  /// Sets every counter to zero; keeps sizes and seeds.
  void clear();

  uint32_t rows() const { return rows_; }
  uint64_t columns() const { return columns_; }
  const std::vector<float>& counters() const { return counters_; }
  const std::vector<uint32_t>& seeds() const { return seeds_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  /// @throws std::runtime_error for a truncated or inconsistent archive; leaves *this unchanged.
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  friend class QuantityHistoryTracker;
  CountMinSketch() = default;  // for loading

  uint64_t position(uint32_t row, std::string_view key) const;

  uint32_t rows_ = 0;
  uint64_t columns_ = 1;
  std::vector<float> counters_;
  std::vector<uint32_t> seeds_;
};

}  // namespace lumora::dataset

#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "lumora/dataset/temporal/CountMinSketch.h"

namespace lumora::dataset {

/**
 * Per-user, per-period sums of a quantity in fixed memory: two generations (current and
 * previous) of a 5 × 4194304 count-min sketch with seed 341 (160 MiB in all). A sum is keyed by
 * "<user>_<period start in seconds>"; periods are `period_seconds` long and start at multiples
 * of it since 1970-01-01 (truncating towards 1970 before it). Additions go to the current
 * generation; reads add both. `advance` rotates the generations once the current one has spanned
 * (history_length + lag) periods. All time arithmetic is signed 64-bit.
 *
 * Thread safety: the operations themselves are not synchronised. Whoever needs a row's
 * additions and reads to form one unit holds `lockRows()` around them; the blocks do.
 *
 * Saved form (through a shared pointer, once per archive): u32 granularity, u32 period_seconds,
 * u32 lag, u32 history_length, i64 window_start, the current sketch, the previous sketch.
 */
class QuantityHistoryTracker {
 public:
  static constexpr uint32_t kSketchRows = 5;
  static constexpr uint64_t kSketchColumns = uint64_t{1} << 22;
  static constexpr uint32_t kSketchSeed = 341;
  static constexpr int64_t kInitialWindowStart = std::numeric_limits<int64_t>::min();

  /**
   * @param granularity    0 daily, 1 weekly, 2 biweekly, 3 monthly (30 days)
   * @param lag            periods between a row's period and the newest period it reads
   * @param history_length periods read per row
   * @throws std::invalid_argument for an unknown granularity or a history_length of 0.
   */
  QuantityHistoryTracker(uint32_t granularity, uint32_t lag, uint32_t history_length);

  static std::shared_ptr<QuantityHistoryTracker> make(uint32_t granularity, uint32_t lag,
                                                      uint32_t history_length);

  /// Adds `value` to the sum of `user` in the period of `time`, current generation only.
  void add(std::string_view user, int64_t time, float value);

  /**
   * Writes the `history_length` sums of `user` (both generations), oldest period first, into
   * `out`; the last is the period `lag` periods before that of `time`.
   */
  void history(std::string_view user, int64_t time, float* out) const;

  /// As above, into a new vector.
  std::vector<float> history(std::string_view user, int64_t time) const;

  /// Rotates the generations when `time` lies past the current window; see the class comment.
  void advance(int64_t time);

  /// Clears both generations; keeps the window and the configuration.
  void clear();

  /// Start of the period of `time`: time − (time mod period_seconds), truncating division.
  int64_t periodStart(int64_t time) const { return time - time % period_; }

  /// Start of the oldest period that `history` reads for `time`.
  int64_t oldestPeriodStart(int64_t time) const;

  /// Serialises rows that share this tracker; held across a row's additions and reads.
  std::unique_lock<std::mutex> lockRows() { return std::unique_lock<std::mutex>(row_mutex_); }

  uint32_t granularity() const { return granularity_; }
  uint32_t periodSeconds() const { return period_seconds_; }
  uint32_t lag() const { return lag_; }
  uint32_t historyLength() const { return history_length_; }
  int64_t windowStart() const { return window_start_; }
  const CountMinSketch& currentSketch() const { return current_; }
  const CountMinSketch& previousSketch() const { return previous_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  /// @throws std::runtime_error for a truncated or inconsistent archive.
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  QuantityHistoryTracker() = default;  // for loading; no sketch memory until loaded

  uint32_t granularity_ = 0;
  uint32_t period_seconds_ = 86400;
  int64_t period_ = 86400;  ///< period_seconds_ widened once, for the signed arithmetic
  uint32_t lag_ = 0;
  uint32_t history_length_ = 1;
  int64_t window_start_ = kInitialWindowStart;
  CountMinSketch current_;
  CountMinSketch previous_;
  std::mutex row_mutex_;
};

using QuantityHistoryTrackerPtr = std::shared_ptr<QuantityHistoryTracker>;

}  // namespace lumora::dataset

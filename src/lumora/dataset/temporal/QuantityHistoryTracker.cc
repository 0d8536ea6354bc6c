/*
 * Tracks per-user quantity sums by time period in two count-min sketches keyed by "<user>_<period
 * start>". add puts a value into the current sketch under periodStart(time). history sums the
 * estimates of both sketches over history_length consecutive periods, the last of them lag periods
 * before the time's own period. advance rotates the sketches once (history_length + lag) periods
 * have passed since the last rotation, so the previous window is still readable. save and load
 * carry the configuration, the window start and both sketches.
 */
#include "lumora/dataset/temporal/QuantityHistoryTracker.h"

#include <fmt/format.h>

#include <array>
#include <cereal/archives/binary.hpp>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "lumora/dataset/temporal/temporal_utils.h"
#include "lumora/module/Check.h"

namespace lumora::dataset {

namespace {

/**
 * Builds the keys "<user>_<period start>" of one user: the user and "_" are copied once, then
 * each period start is written after them with std::to_chars. Keys of ordinary length stay on
 * the stack; only unusually long user keys spill to the heap.
 */
class PeriodKeyBuilder {
 public:
  // Sized for the user, the underscore and the longest int64 text, so to_chars always has room; a
  // 300-byte user needs 321 bytes and spills to heap_.
  explicit PeriodKeyBuilder(std::string_view user) {
    size_t needed = user.size() + 1 + kMaxDigits;
    if (needed > stack_.size()) {
      heap_.resize(needed);
      data_ = heap_.data();
    } else {
      data_ = stack_.data();
    }
    std::memcpy(data_, user.data(), user.size());
    data_[user.size()] = '_';
    prefix_length_ = user.size() + 1;
  }

  // Each call overwrites the digits after the fixed prefix, so a returned view is valid only until
  // the next call.
  std::string_view key(int64_t period_start) {
    char* end =
        std::to_chars(data_ + prefix_length_, data_ + prefix_length_ + kMaxDigits, period_start)
            .ptr;
    return std::string_view(data_, static_cast<size_t>(end - data_));
  }

 private:
  static constexpr size_t kMaxDigits = 20;  // "-9223372036854775808"
  std::array<char, 256> stack_;
  std::string heap_;
  char* data_;
  size_t prefix_length_;
};

void checkHistoryLength(uint32_t history_length) {
  LUMORA_CHECK_ARG(history_length > 0,
                   "QuantityHistoryTracker requires a history_length of at least 1.");
}

}  // namespace

QuantityHistoryTracker::QuantityHistoryTracker(uint32_t granularity, uint32_t lag,
                                               uint32_t history_length)
    : granularity_(granularity),
      period_seconds_(trackingGranularitySeconds(granularity)),
      period_(period_seconds_),
      lag_(lag),
      history_length_(history_length),
      current_(kSketchRows, kSketchColumns, kSketchSeed),
      previous_(kSketchRows, kSketchColumns, kSketchSeed) {
  checkHistoryLength(history_length);
}

std::shared_ptr<QuantityHistoryTracker> QuantityHistoryTracker::make(uint32_t granularity,
                                                                     uint32_t lag,
                                                                     uint32_t history_length) {
  return std::make_shared<QuantityHistoryTracker>(granularity, lag, history_length);
}

void QuantityHistoryTracker::add(std::string_view user, int64_t time, float value) {
  PeriodKeyBuilder keys(user);
  current_.add(keys.key(periodStart(time)), value);
}

int64_t QuantityHistoryTracker::oldestPeriodStart(int64_t time) const {
  // 64-bit: a 32-bit product wraps for monthly periods past about 1657 periods.
  return periodStart(time) - period_ * (static_cast<int64_t>(lag_) + history_length_ - 1);
}

void QuantityHistoryTracker::history(std::string_view user, int64_t time, float* out) const {
  PeriodKeyBuilder keys(user);
  // With an 86400-second period, lag 1, length 3 and a period start of 864000, the oldest start is
  // 864000 − 86400 × 3 = 604800, and the keys use 604800, 691200 and 777600.
  int64_t start = oldestPeriodStart(time);
  for (uint32_t i = 0; i < history_length_; i++) {
    std::string_view key = keys.key(start + static_cast<int64_t>(i) * period_);
    // Adding both sketches keeps periods written before the last rotation; sums are lost only
    // after a second rotation clears them.
    out[i] = current_.estimate(key) + previous_.estimate(key);
  }
}

std::vector<float> QuantityHistoryTracker::history(std::string_view user, int64_t time) const {
  std::vector<float> values(history_length_);
  history(user, time, values.data());
  return values;
}

void QuantityHistoryTracker::advance(int64_t time) {
  if (time < window_start_) {
    window_start_ = time;  // time went backwards: restart the window without losing sums
    return;
  }
  // The unsigned difference is exact because time ≥ window_start, even from the initial minimum.
  uint64_t elapsed = static_cast<uint64_t>(time) - static_cast<uint64_t>(window_start_);
  // With daily periods of 86400 seconds, history_length 3 and lag 1, the window is 4 × 86400 =
  // 345600 seconds.
  uint64_t window = (static_cast<uint64_t>(history_length_) + lag_) * period_seconds_;
  if (elapsed < window) {
    return;
  }
  // After the swap the cleared sketch is the one holding sums from two windows back, while the
  // last window stays in previous_.
  std::swap(current_, previous_);
  current_.clear();
  window_start_ = time;
}

void QuantityHistoryTracker::clear() {
  current_.clear();
  previous_.clear();
}

void QuantityHistoryTracker::save(cereal::BinaryOutputArchive& archive) const {
  // The field order is the order load reads back.
  archive(granularity_, period_seconds_, lag_, history_length_, window_start_, current_, previous_);
}

void QuantityHistoryTracker::load(cereal::BinaryInputArchive& archive) {
  uint32_t granularity = 0;
  uint32_t period_seconds = 0;
  uint32_t lag = 0;
  uint32_t history_length = 0;
  int64_t window_start = 0;
  archive(granularity, period_seconds, lag, history_length, window_start);
  // Checked before trackingGranularitySeconds is called, so that call only sees the values 0 to 3.
  LUMORA_CHECK_STATE(
      granularity <= 3,
      fmt::format("Unable to load QuantityHistoryTracker: unknown granularity {}.", granularity));
  LUMORA_CHECK_STATE(period_seconds == trackingGranularitySeconds(granularity),
                     fmt::format("Unable to load QuantityHistoryTracker: period of {} seconds "
                                 "does not match granularity {}.",
                                 period_seconds, granularity));
  checkHistoryLength(history_length);
  CountMinSketch current;
  CountMinSketch previous;
  archive(current, previous);
  // history reads the same key from both sketches, so load requires them to have equal sizes.
  LUMORA_CHECK_STATE(current.rows() == previous.rows() && current.columns() == previous.columns(),
                     "Unable to load QuantityHistoryTracker: the two sketches differ in size.");
  granularity_ = granularity;
  period_seconds_ = period_seconds;
  // period_ is derived from the saved period, as in the constructor, so the two fields stay equal.
  period_ = period_seconds;
  lag_ = lag;
  history_length_ = history_length;
  window_start_ = window_start;
  current_ = std::move(current);
  previous_ = std::move(previous);
}

}  // namespace lumora::dataset

#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace lumora::dataset {

/**
 * A calendar date (and time of day when the format has one) parsed from text with a
 * strftime-style format through `std::get_time` in the default locale. Only the beginning of the
 * text must match; trailing characters are ignored. Fields the format does not mention are 0;
 * weekday, day of the year and daylight saving are never filled.
 *
 * Leap years follow the every-fourth-year rule (2100 counts), so day counts agree with the UTC
 * calendar from 1900-03-01 to 2100-02-28. Values are independent; parsing is thread-safe (each
 * thread reuses its own stream).
 */
class Time {
 public:
  /**
   * @throws std::invalid_argument "[Time] Failed to parse the string '<text>'. Expected a
   *         timestamp string in the '<format>' format."
   */
  Time(std::string_view text, const std::string& format);

  int seconds() const { return time_.tm_sec; }
  int minutes() const { return time_.tm_min; }
  int hours() const { return time_.tm_hour; }
  /// 1 ... 31.
  int dayOfMonth() const { return time_.tm_mday; }
  /// 0 (January) ... 11 (December).
  int month() const { return time_.tm_mon; }
  /// The full year, e.g. 2024.
  int year() const { return time_.tm_year + 1900; }
  /// The broken-down fields as parsed.
  const std::tm& tm() const { return time_; }

  /// 0-based day of the year, 0 ... 365.
  int32_t dayOfYear() const;

  /// Days from 1970-01-01 to the date; negative before it. Time of day is ignored.
  int64_t daysSinceEpoch() const;

  /// Seconds from 1970-01-01 to midnight of the date: daysSinceEpoch() × 86400.
  int64_t secondsSinceEpoch() const { return daysSinceEpoch() * 86400; }

  /// Whether `year` (full year) is a leap year: divisible by 4, no century rule.
  static bool isLeapYear(int64_t year) { return year % 4 == 0; }

  /**
   * "Sunday" ... "Saturday" for 0 ... 6.
   * @throws std::invalid_argument "Day number must be between 0 and 6. Received <day>."
   */
  static std::string dayName(uint32_t day);

  /**
   * "January" ... "December" for 0 ... 11.
   * @throws std::invalid_argument "Month number must be between 0 and 11. Received <month>."
   */
  static std::string monthName(uint32_t month);

 private:
  std::tm time_{};
};

}  // namespace lumora::dataset

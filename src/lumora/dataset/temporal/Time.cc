/*
 * Parses timestamp text into a std::tm and derives calendar numbers from its fields. The day of
 * the year comes from a table of cumulative month lengths. The day count since 1970 adds whole
 * years, leap days and the day of the year. Weekday and month names come from fixed tables, with
 * the number range-checked before indexing.
 */
#include "lumora/dataset/temporal/Time.h"

#include <array>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace lumora::dataset {

namespace {

// Days before the first of each month in a 365-day year; March (index 2) starts after 31 + 28 = 59
// days.
constexpr std::array<int32_t, 12> kDaysBeforeMonth = {0,   31,  59,  90,  120, 151,
                                                      181, 212, 243, 273, 304, 334};

constexpr std::array<const char*, 7> kDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};

constexpr std::array<const char*, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// Floor division (toward minus infinity) for a positive divisor.
int64_t floorDiv(int64_t numerator, int64_t divisor) {
  int64_t quotient = numerator / divisor;
  // Example: floorDiv(-1, 4) has quotient 0 and a nonzero remainder from a negative numerator, so
  // it gives -1. floorDiv(3, 4) gives 0.
  return (numerator % divisor != 0 && numerator < 0) ? quotient - 1 : quotient;
}

}  // namespace

Time::Time(std::string_view text, const std::string& format) {
  // Constructing a stream (and its locale) per timestamp dominates parsing; each thread keeps
  // one stream and only swaps its contents.
  thread_local std::istringstream stream;
  thread_local std::string buffer;
  buffer.assign(text);
  // clear() resets the failure flags left by an earlier parse on this thread; without it, every
  // parse after one failure would also fail.
  stream.clear();
  stream.str(buffer);
  stream >> std::get_time(&time_, format.c_str());
  if (stream.fail()) {
    throw std::invalid_argument("[Time] Failed to parse the string '" + std::string(text) +
                                "'. Expected a timestamp string in the '" + format + "' format.");
  }
}

int32_t Time::dayOfYear() const {
  // get_time keeps months within 0 ... 11; anything else would index past the table.
  if (time_.tm_mon < 0 || time_.tm_mon > 11) {
    throw std::logic_error("Time holds a month outside 0 ... 11.");
  }
  // Example: 2024-03-01 has tm_mon 2 and tm_mday 1, giving 59 + 1 − 1 = 59. 2024 is divisible by
  // 4, so the result is 60.
  int32_t day = kDaysBeforeMonth[time_.tm_mon] + time_.tm_mday - 1;
  if (time_.tm_mon >= 2 && isLeapYear(year())) {
    day += 1;
  }
  return day;
}

int64_t Time::daysSinceEpoch() const {
  int64_t year_number = year();
  // floorDiv(year − 1969, 4) counts the leap years from 1970 up to the year before. Example: 1973
  // gives 3 × 365 + 1 = 1096 days. 1968 gives −730 + floorDiv(−1, 4) = −731.
  return (year_number - 1970) * 365 + floorDiv(year_number - 1969, 4) + dayOfYear();
}

std::string Time::dayName(uint32_t day) {
  if (day > 6) {
    throw std::invalid_argument("Day number must be between 0 and 6. Received " +
                                std::to_string(day) + ".");
  }
  return kDayNames[day];
}

std::string Time::monthName(uint32_t month) {
  if (month > 11) {
    throw std::invalid_argument("Month number must be between 0 and 11. Received " +
                                std::to_string(month) + ".");
  }
  return kMonthNames[month];
}

}  // namespace lumora::dataset

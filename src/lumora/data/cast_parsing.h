#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/**
 * Parsing of the text cells that the casts turn into tokens, decimals and timestamps. Locale
 * independent: the token parser reads bytes itself and decimals are read in the C locale, so a
 * process whose locale writes "1,5" still reads "1.5". Pure functions, safe in parallel loops.
 */
namespace lumora::data {

/// The C library's white space: blank, tab, newline, vertical tab, form feed, carriage return.
inline bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/**
 * Reads a token from [begin, end): leading white space is skipped, one optional '+' or '-' is
 * accepted, then the longest run of decimal digits is the value; what follows is ignored. '-'
 * negates modulo 2^32. Returns false when there is no digit or the magnitude exceeds 2^32 − 1
 * (the scan stops as soon as it does, so any number of digits is safe). Inline: it is the inner
 * loop of the token casts.
 */
inline bool parseToken(const char* begin, const char* end, uint32_t& token) {
  const char* p = begin;
  while (p < end && isCSpace(*p)) {
    ++p;
  }
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  const char* digits = p;
  uint64_t value = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > UINT32_MAX) {
      return false;
    }
    ++p;
  }
  if (p == digits) {
    return false;
  }
  const auto magnitude = static_cast<uint32_t>(value);
  token = negative ? 0U - magnitude : magnitude;
  return true;
}

inline bool parseToken(std::string_view text, uint32_t& token) {
  return parseToken(text.data(), text.data() + text.size(), token);
}

/**
 * Reads the longest prefix of `text` (after leading white space) that is a floating-point number
 * in the C locale: decimal or hexadecimal notation, infinity and not-a-number included. Returns
 * false when there is none or its magnitude overflows single precision; a magnitude below the
 * smallest normal float reads as its nearest subnormal or zero.
 */
bool parseDecimal(std::string_view text, float& value);

/**
 * Seconds from 1970-01-01 to the start of the day that `text` names under the strftime-style
 * `format`; every fourth year is a leap year and the time of day is ignored.
 * @throws std::invalid_argument when `text` does not match `format`
 */
int64_t parseTimestamp(std::string_view text, const std::string& format);

}  // namespace lumora::data

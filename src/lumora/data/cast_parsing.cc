#include "lumora/data/cast_parsing.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "lumora/dataset/temporal/Time.h"

namespace lumora::data {

namespace {

// One C locale for the whole process: strtof_l reads through it whatever the global locale is.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// Pieces of delimited cells are not terminated; short ones are copied to the stack.
constexpr size_t kStackBufferSize = 64;

bool parseTerminated(const char* text, float& value) {
  char* end = nullptr;
  errno = 0;
  float parsed = strtof_l(text, &end, cLocale());
  // ERANGE also flags an underflow, whose result is the correctly rounded subnormal or zero:
  // only an overflow (the result is then infinite) lies outside the single-precision range.
  if (end == text || (errno == ERANGE && std::isinf(parsed))) {
    return false;
  }
  value = parsed;
  return true;
}

}  // namespace

bool parseDecimal(std::string_view text, float& value) {
  if (text.size() < kStackBufferSize) {
    char buffer[kStackBufferSize];
    text.copy(buffer, text.size());
    buffer[text.size()] = '\0';
    return parseTerminated(buffer, value);
  }
  std::string copy(text);
  return parseTerminated(copy.c_str(), value);
}

int64_t parseTimestamp(std::string_view text, const std::string& format) {
  return dataset::Time(text, format).secondsSinceEpoch();
}

}  // namespace lumora::data

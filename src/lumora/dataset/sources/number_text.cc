#include "lumora/dataset/sources/number_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "lumora/dataset/sources/MalformedLine.h"

namespace lumora::dataset {

namespace {

std::string_view trimBlanks(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && isBlank(text[begin])) {
    begin++;
  }
  size_t end = text.size();
  while (end > begin && isBlank(text[end - 1])) {
    end--;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::optional<uint64_t> parseWholeNumber(std::string_view text, uint64_t max) {
  std::string_view number = trimBlanks(text);
  bool negative = false;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  // from_chars would take a second sign; only digits may follow the one read above.
  if (number.empty() || number.front() < '0' || number.front() > '9') {
    return std::nullopt;
  }
  uint64_t value = 0;
  const char* end = number.data() + number.size();
  auto [stop, error] = std::from_chars(number.data(), end, value);
  // A whole number written with a zero fraction ("3.0", as tables exported with float columns
  // hold) is still that number.
  if (stop != end && *stop == '.') {
    stop++;
    while (stop != end && *stop == '0') {
      stop++;
    }
  }
  if (error != std::errc() || stop != end || value > max || (negative && value != 0)) {
    return std::nullopt;
  }
  return value;
}

uint32_t parseIdText(std::string_view text, const char* field) {
  constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
  std::optional<uint64_t> value = parseWholeNumber(text, kMax32);
  if (!value) {
    throw MalformedLine(0, fmt::format("The {} '{}' is not an integer from 0 to {}.", field,
                                       printableText(text), kMax32));
  }
  return static_cast<uint32_t>(*value);
}

std::optional<float> parseFiniteFloat(std::string_view text) {
  std::string_view number = trimBlanks(text);
  if (number.empty()) {
    return std::nullopt;
  }
  // strtof reads a terminated string; cells are short, so a per-thread buffer keeps this free
  // of allocation after the first calls.
  thread_local std::string buffer;
  buffer.assign(number);
  char* stop = nullptr;
  float value = std::strtof(buffer.c_str(), &stop);
  if (stop != buffer.c_str() + buffer.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::string printableText(std::string_view text) {
  std::string printable;
  printable.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      printable += "\\x00";
    } else {
      printable += c;
    }
  }
  return printable;
}

}  // namespace lumora::dataset

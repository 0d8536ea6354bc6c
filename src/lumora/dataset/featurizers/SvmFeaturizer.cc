#include "lumora/dataset/featurizers/SvmFeaturizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string_view>

#include "lumora/dataset/sources/MalformedLine.h"
#include "lumora/dataset/sources/number_text.h"
#include "lumora/module/parallel.h"

namespace lumora::dataset {

namespace {

// Numbers are read with the C library's parsers, which need a NUL-terminated buffer: a
// std::string line always has one at size(), so they stop inside the line. Each number must end
// where its field ends (a comma after a label, the colon after an index, a blank or the end of
// the line), so text that is no number, a number with text glued to it, and a cut-off pair are
// refused rather than read as 0. A value that is not finite is refused too.

bool isSeparator(char c) { return c == ' ' || c == '\t'; }

bool endsPairs(char c) { return c == '\n' || c == '\r'; }

/// Whether `pos` ends a field whose own terminator is `terminator` (or a blank, or the line).
bool endsField(const char* pos, const char* end, char terminator) {
  return pos >= end || *pos == terminator || isSeparator(*pos) || endsPairs(*pos);
}

/// The field's text at `begin` for a message: leading blanks skipped, up to where it ends.
std::string_view fieldText(const char* begin, const char* end, char terminator) {
  while (begin < end && isSeparator(*begin)) {
    begin++;
  }
  const char* stop = begin;
  while (!endsField(stop, end, terminator)) {
    stop++;
  }
  return {begin, static_cast<size_t>(stop - begin)};
}

[[noreturn]] void refuse(const std::string& line, const char* field, std::string_view text,
                         const char* expected) {
  throw MalformedLine(0, fmt::format("The SVM line '{}' has the {} '{}', which is {}.",
                                     printableText(line), field, printableText(text), expected));
}

/// An id (a label or an index) at `begin`, which must end at its `terminator` or a blank.
uint32_t parseId(const std::string& line, const char* begin, const char* end, const char** stop,
                 const char* field, char terminator) {
  char* number_end = nullptr;
  const unsigned long long value = std::strtoull(begin, &number_end, 10);
  const char* sign = begin;
  while (sign < number_end && std::isspace(static_cast<unsigned char>(*sign)) != 0) {
    sign++;
  }
  const bool is_negative = sign < number_end && *sign == '-' && value != 0;
  if (number_end == begin || !endsField(number_end, end, terminator) || is_negative ||
      value > std::numeric_limits<uint32_t>::max()) {
    refuse(line, field, fieldText(begin, end, terminator), "not an unsigned 32-bit integer");
  }
  *stop = number_end;
  return static_cast<uint32_t>(value);
}

float parseValue(const std::string& line, const char* begin, const char* end, const char** stop) {
  char* number_end = nullptr;
  const float value = std::strtof(begin, &number_end);
  if (number_end == begin || !endsField(number_end, end, ' ') || !std::isfinite(value)) {
    refuse(line, "feature value", fieldText(begin, end, ' '), "not a finite number");
  }
  *stop = number_end;
  return value;
}

/// A lone CR is the blank line of a file with CR LF endings; a blank LF line never gets here.
bool isBlankCrLine(const std::string& line) { return line == "\r"; }

}  // namespace

SvmFeaturizer::SvmFeaturizer(bool softmax_for_multiclass)
    : softmax_for_multiclass_(softmax_for_multiclass) {}

std::shared_ptr<SvmFeaturizer> SvmFeaturizer::make(bool softmax_for_multiclass) {
  return std::make_shared<SvmFeaturizer>(softmax_for_multiclass);
}

std::vector<TarnBatch> SvmFeaturizer::featurize(const std::vector<std::string>& lines) {
  // Positions of the lines that make samples, when blank CR lines leave some out.
  const bool has_blank_lines = std::any_of(lines.begin(), lines.end(), isBlankCrLine);
  std::vector<size_t> kept;
  for (size_t i = 0; has_blank_lines && i < lines.size(); i++) {
    if (!isBlankCrLine(lines[i])) {
      kept.push_back(i);
    }
  }
  const size_t num_samples = has_blank_lines ? kept.size() : lines.size();

  std::vector<TarnVector> data(num_samples);
  std::vector<TarnVector> labels(num_samples);
  // The first malformed line in file order is reported, whichever thread meets it first.
  std::mutex error_mutex;
  size_t first_error = lines.size();
  std::string error_message;
  parallelFor(0, static_cast<int64_t>(num_samples), [&](int64_t i) {
    const size_t line_index = has_blank_lines ? kept[i] : static_cast<size_t>(i);
    try {
      auto [data_vector, label_vector] = parseLine(lines[line_index]);
      data[i] = std::move(data_vector);
      labels[i] = std::move(label_vector);
    } catch (const MalformedLine& error) {
      std::lock_guard<std::mutex> lock(error_mutex);
      if (line_index < first_error) {
        first_error = line_index;
        error_message = error.what();
      }
    }
  });
  if (first_error < lines.size()) {
    throw MalformedLine(first_error, error_message);
  }
  std::vector<TarnBatch> batches;
  batches.emplace_back(std::move(data));
  batches.emplace_back(std::move(labels));
  return batches;
}

std::pair<TarnVector, TarnVector> SvmFeaturizer::parseLine(const std::string& line) const {
  const char* pos = line.c_str();
  const char* const end = pos + line.size();

  std::vector<uint32_t> label_ids;
  while (true) {
    label_ids.push_back(parseId(line, pos, end, &pos, "label", ','));
    if (pos < end && *pos == ',') {
      pos++;
      continue;
    }
    break;
  }
  // One blank separates the labels from the pairs.
  if (pos < end && isSeparator(*pos)) {
    pos++;
  }

  std::vector<uint32_t> indices;
  std::vector<float> values;
  while (true) {
    while (pos < end && isSeparator(*pos)) {
      pos++;
    }
    if (pos == end || endsPairs(*pos)) {
      break;
    }
    const char* pair = pos;
    indices.push_back(parseId(line, pos, end, &pos, "feature index", ':'));
    if (pos == end || *pos != ':') {
      refuse(line, "feature", fieldText(pair, end, ' '), "not an index:value pair");
    }
    values.push_back(parseValue(line, pos + 1, end, &pos));
  }

  float label_value = softmax_for_multiclass_ ? 1.0F / static_cast<float>(label_ids.size()) : 1.0F;
  std::vector<float> label_values(label_ids.size(), label_value);
  return {TarnVector::makeSparseVector(indices, values),
          TarnVector::makeSparseVector(label_ids, label_values)};
}

}  // namespace lumora::dataset

#include "lumora/dataset/SvmFeaturizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string_view>

#include "lumora/dataset/MalformedLine.h"
#include "lumora/module/parallel.h"

namespace lumora::dataset {

namespace {

// Numbers are read with the C library's lenient parsers, which need a NUL-terminated buffer:
// a std::string line always has one at size(), so they stop inside the line. Positions are then
// clamped to the line, so a skip at its end never steps past the terminator. Text that is no
// number reads as 0, but a number that does not fit 32 bits (or a negative one) would wrap into
// another id, so it is refused.

uint32_t parseUnsigned(const std::string& line, const char* begin, const char** end,
                       const char* field) {
  char* stop = nullptr;
  const unsigned long long value = std::strtoull(begin, &stop, 10);
  *end = stop;
  const char* sign = begin;
  while (sign < stop && std::isspace(static_cast<unsigned char>(*sign)) != 0) {
    sign++;
  }
  const bool is_negative = sign < stop && *sign == '-' && value != 0;
  if (is_negative || value > std::numeric_limits<uint32_t>::max()) {
    throw MalformedLine(0, fmt::format("The SVM line '{}' has the {} '{}', which is not an "
                                       "unsigned 32-bit integer.",
                                       line, field, std::string_view(sign, stop - sign)));
  }
  return static_cast<uint32_t>(value);
}

float parseFloat(const char* begin, const char** end) {
  char* stop = nullptr;
  float value = std::strtof(begin, &stop);
  *end = stop;
  return value;
}

bool endsPairs(char c) { return c == '\n' || c == '\r'; }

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
    label_ids.push_back(parseUnsigned(line, pos, &pos, "label"));
    if (pos < end && *pos == ',') {
      pos++;
      continue;
    }
    break;
  }
  // The character that ended the labels is the separator before the pairs.
  if (pos < end) {
    pos++;
  }

  std::vector<uint32_t> indices;
  std::vector<float> values;
  while (pos < end && !endsPairs(*pos)) {
    indices.push_back(parseUnsigned(line, pos, &pos, "feature index"));
    if (pos < end) {
      pos++;  // the colon
    }
    values.push_back(parseFloat(pos, &pos));
    while (pos < end && (*pos == ' ' || *pos == '\t')) {
      pos++;
    }
  }

  float label_value = softmax_for_multiclass_ ? 1.0F / static_cast<float>(label_ids.size()) : 1.0F;
  std::vector<float> label_values(label_ids.size(), label_value);
  return {TarnVector::makeSparseVector(indices, values),
          TarnVector::makeSparseVector(label_ids, label_values)};
}

}  // namespace lumora::dataset

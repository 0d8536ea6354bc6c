#include "lumora/dataset/SvmFeaturizer.h"

#include <cstdlib>

#include "lumora/module/parallel.h"

namespace lumora::dataset {

namespace {

// Numbers are read with the C library's lenient parsers, which need a NUL-terminated buffer:
// a std::string line always has one at size(), so they stop inside the line. Positions are then
// clamped to the line, so a skip at its end never steps past the terminator.

uint32_t parseUnsigned(const char* begin, const char** end) {
  char* stop = nullptr;
  auto value = static_cast<uint32_t>(std::strtoul(begin, &stop, 10));
  *end = stop;
  return value;
}

float parseFloat(const char* begin, const char** end) {
  char* stop = nullptr;
  float value = std::strtof(begin, &stop);
  *end = stop;
  return value;
}

bool endsPairs(char c) { return c == '\n' || c == '\r'; }

}  // namespace

SvmFeaturizer::SvmFeaturizer(bool softmax_for_multiclass)
    : softmax_for_multiclass_(softmax_for_multiclass) {}

std::shared_ptr<SvmFeaturizer> SvmFeaturizer::make(bool softmax_for_multiclass) {
  return std::make_shared<SvmFeaturizer>(softmax_for_multiclass);
}

std::vector<TarnBatch> SvmFeaturizer::featurize(const std::vector<std::string>& lines) {
  std::vector<TarnVector> data(lines.size());
  std::vector<TarnVector> labels(lines.size());
  parallelFor(0, static_cast<int64_t>(lines.size()), [&](int64_t i) {
    auto [data_vector, label_vector] = parseLine(lines[i]);
    data[i] = std::move(data_vector);
    labels[i] = std::move(label_vector);
  });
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
    label_ids.push_back(parseUnsigned(pos, &pos));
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
    indices.push_back(parseUnsigned(pos, &pos));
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

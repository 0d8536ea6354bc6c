// Throughput of SvmFeaturizer::parseLine, which refuses any field that is no number, against a
// lenient baseline in the same run: the same lines read with bare strtoull / strtof calls and
// no checks into the same sparse vectors (what a parser that turns bad text into 0 costs).
// Target: the checked parser within 1.3x of the baseline.
//
// The lines (200k, each 2 labels and 40 index:value pairs) are generated in memory; both passes
// run on one thread, and each timing is the best of a few repetitions.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_utils.h"
#include "lumora/dataset/featurizers/SvmFeaturizer.h"
#include "lumora/module/TarnVector.h"

namespace {

constexpr size_t kNumLines = 200000;
constexpr size_t kPairsPerLine = 40;
constexpr int kRepetitions = 3;
constexpr double kTargetRatio = 1.3;

uint64_t sink = 0;

std::vector<std::string> makeLines() {
  std::mt19937 generator(4711);
  std::uniform_int_distribution<uint32_t> index(0, 99999);
  std::uniform_real_distribution<float> value(-10.0F, 10.0F);
  std::vector<std::string> lines;
  lines.reserve(kNumLines);
  char buffer[64];
  for (size_t i = 0; i < kNumLines; i++) {
    std::string line = std::to_string(index(generator) % 100) + "," +
                       std::to_string(index(generator) % 100);
    for (size_t j = 0; j < kPairsPerLine; j++) {
      std::snprintf(buffer, sizeof(buffer), " %u:%.4f", index(generator), value(generator));
      line += buffer;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

/// The baseline: every number read leniently, no field checks.
void parseLeniently(const std::string& line) {
  std::vector<uint32_t> labels;
  std::vector<uint32_t> indices;
  std::vector<float> values;
  char* pos = const_cast<char*>(line.c_str());
  char* const end = pos + line.size();
  while (true) {
    labels.push_back(static_cast<uint32_t>(std::strtoull(pos, &pos, 10)));
    if (pos < end && *pos == ',') {
      pos++;
      continue;
    }
    break;
  }
  while (pos < end) {
    indices.push_back(static_cast<uint32_t>(std::strtoull(pos, &pos, 10)));
    if (pos < end) {
      pos++;
    }
    values.push_back(std::strtof(pos, &pos));
  }
  std::vector<float> label_values(labels.size(), 1.0F / static_cast<float>(labels.size()));
  lumora::TarnVector data = lumora::TarnVector::makeSparseVector(indices, values);
  lumora::TarnVector label = lumora::TarnVector::makeSparseVector(labels, label_values);
  sink += data.len + label.len;
}

}  // namespace

int main() {
  const std::vector<std::string> lines = makeLines();
  lumora::dataset::SvmFeaturizer featurizer;

  const double lenient = lumora::bench::bestSeconds(kRepetitions, [&] {
    for (const std::string& line : lines) {
      parseLeniently(line);
    }
  });
  const double checked = lumora::bench::bestSeconds(kRepetitions, [&] {
    for (const std::string& line : lines) {
      auto [data, labels] = featurizer.parseLine(line);
      sink += data.len + labels.len;
    }
  });

  const double ratio = checked / lenient;
  std::printf("lines %zu, pairs per line %zu\n", kNumLines, kPairsPerLine);
  std::printf("lenient strtoull/strtof baseline: %.3f s\n", lenient);
  std::printf("SvmFeaturizer::parseLine (checked): %.3f s\n", checked);
  std::printf("ratio checked / baseline: %.2f (target <= %.1f) %s\n", ratio, kTargetRatio,
              ratio <= kTargetRatio ? "ok" : "ABOVE TARGET");
  std::printf("(sink %llu)\n", static_cast<unsigned long long>(sink));
  return 0;
}

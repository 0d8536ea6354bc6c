#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_targets.h"

namespace lumora::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> regressionInputs(const std::string& harness) {
  std::vector<fs::path> inputs;
  fs::path folder = fs::path(LUMORA_FUZZ_REGRESSIONS_DIR) / harness;
  if (fs::is_directory(folder)) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.is_regular_file()) {
        inputs.push_back(entry.path());
      }
    }
  }
  return inputs;
}

// Every input that once crashed a harness, replayed through the same harness: each must now load
// or be refused with an exception (the sanitizer build reports anything else).
TEST(FuzzRegressionTest, KeptInputsLoadOrAreRefused) {
  size_t replayed = 0;
  for (const Harness& harness : harnesses()) {
    for (const fs::path& path : regressionInputs(harness.name)) {
      SCOPED_TRACE(path.string());
      std::ifstream in(path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      harness.run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      ++replayed;
    }
  }
  RecordProperty("replayed", static_cast<int>(replayed));
}

}  // namespace
}  // namespace lumora::fuzz

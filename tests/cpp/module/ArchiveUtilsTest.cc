#include "lumora/module/archive_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"

namespace lumora::archive {
namespace {

using lumora::test::expectThrowsMessage;
using lumora::test::readThroughPipe;

std::string countThenValues(uint64_t count, const std::vector<uint32_t>& values) {
  std::string bytes(sizeof(count) + values.size() * sizeof(uint32_t), '\0');
  std::memcpy(bytes.data(), &count, sizeof(count));
  std::memcpy(bytes.data() + sizeof(count), values.data(), values.size() * sizeof(uint32_t));
  return bytes;
}

// A pipe cannot seek: counts are checked against what it still delivers, not against the few
// bytes its stream buffer happens to hold.
TEST(ArchiveUtils, PipeCountsAreCheckedAgainstWhatItDelivers) {
  const std::vector<uint32_t> values(3 << 18, 7);  // 3 MiB, several read chunks
  std::vector<uint32_t> loaded;
  readThroughPipe(countThenValues(values.size(), values), [&](std::istream& in) {
    InputScope scope(in);
    cereal::BinaryInputArchive archive(in);
    loadVector(archive, loaded, "Test", "values");
  });
  EXPECT_EQ(loaded, values);

  readThroughPipe(countThenValues(uint64_t{1} << 40, values), [&](std::istream& in) {
    InputScope scope(in);
    cereal::BinaryInputArchive archive(in);
    expectThrowsMessage<std::runtime_error>(
        [&] { loadVector(archive, loaded, "Test", "values"); },
        "Unable to load Test: field 'values' claims 1099511627776 elements of 4 bytes but only "
        "3145728 bytes remain in the input.");
  });
}

template <class T>
std::string countThenValuesOf(const std::vector<T>& values) {
  const uint64_t count = values.size();
  std::string bytes(sizeof(count) + values.size() * sizeof(T), '\0');
  std::memcpy(bytes.data(), &count, sizeof(count));
  if (!values.empty()) {
    std::memcpy(bytes.data() + sizeof(count), values.data(), values.size() * sizeof(T));
  }
  return bytes;
}

template <class T>
void checkVectorSizes() {
  constexpr uint64_t kChunk = kReadChunkBytes / sizeof(T);
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 5}) {
    std::vector<T> values(size);
    for (uint64_t i = 0; i < size; i++) {
      values[i] = static_cast<T>(i * 7 + 3);
    }
    const std::string bytes = countThenValuesOf(values);
    // Loading replaces whatever the vector held, longer or shorter.
    std::vector<T> loaded(size / 2 + 9, T{42});
    {
      std::istringstream in(bytes);
      InputScope scope(in);
      cereal::BinaryInputArchive archive(in);
      loadVector(archive, loaded, "Test", "values");
    }
    EXPECT_EQ(loaded, values) << size;

    if (size == 0) {
      continue;
    }
    // One byte short: refused by the count check before anything is allocated or read.
    std::istringstream in(bytes.substr(0, bytes.size() - 1));
    InputScope scope(in);
    cereal::BinaryInputArchive archive(in);
    expectThrowsMessage<std::runtime_error>(
        [&] { loadVector(archive, loaded, "Test", "values"); },
        "Unable to load Test: field 'values' claims " + std::to_string(size) + " elements of " +
            std::to_string(sizeof(T)) + " bytes but only " +
            std::to_string(size * sizeof(T) - 1) + " bytes remain in the input.");
  }
}

// Large arrays are read in chunks into reserved storage: every size around the chunk boundary
// round-trips, and a short input is refused before the read.
TEST(ArchiveUtils, VectorsOfEverySizeAroundTheReadChunk) {
  checkVectorSizes<float>();
  checkVectorSizes<uint8_t>();
  checkVectorSizes<uint64_t>();
}

TEST(ArchiveUtils, CountCheckIncludesBufferedBytes) {
  std::istringstream in(std::string(10, '\0'));
  InputScope scope(in);
  checkCount(4, 4, "Test", "values", 6);
  expectThrowsMessage<std::runtime_error>(
      [] { checkCount(5, 4, "Test", "values", 6); },
      "Unable to load Test: field 'values' claims 5 elements of 4 bytes but only 16 bytes "
      "remain in the input.");
}

}  // namespace
}  // namespace lumora::archive

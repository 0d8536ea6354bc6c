#include "lumora/module/archive_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestUtils.h"

namespace lumora::archive {
namespace {

using lumora::test::expectThrowsMessage;

/// Runs `read` on a file stream over a pipe that another thread fills with `bytes`.
void readThroughPipe(const std::string& bytes, const std::function<void(std::istream&)>& read) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t written = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      if (written <= 0) {
        break;
      }
      done += static_cast<size_t>(written);
    }
    ::close(fds[1]);
  });
  {
    std::ifstream in("/dev/fd/" + std::to_string(fds[0]), std::ios::binary);
    read(in);
  }
  ::close(fds[0]);
  writer.join();
}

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

}  // namespace
}  // namespace lumora::archive

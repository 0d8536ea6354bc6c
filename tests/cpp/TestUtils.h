#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace lumora::test {

/// Expects `fn` to throw exactly `Exception` with the message `message`.
template <class Exception>
void expectThrowsMessage(const std::function<void()>& fn, const std::string& message) {
  try {
    fn();
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), message);
    return;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "threw a different exception type: " << e.what();
    return;
  }
  ADD_FAILURE() << "did not throw; expected: " << message;
}

/// Deterministic floats in [low, high).
inline std::vector<float> randomFloats(size_t n, uint32_t seed, float low = 0, float high = 1) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> distribution(low, high);
  std::vector<float> values(n);
  for (float& v : values) {
    v = distribution(generator);
  }
  return values;
}

/// A temporary directory removed when the fixture object dies.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumora-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Runs `read` on a file stream over a pipe (which cannot seek) that another thread fills with `bytes`.
inline void readThroughPipe(const std::string& bytes,
                            const std::function<void(std::istream&)>& read) {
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

}  // namespace lumora::test

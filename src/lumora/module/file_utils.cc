#include "lumora/module/file_utils.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace lumora {

void checkPath(const std::string& path) {
  size_t nul = path.find('\0');
  if (nul == std::string::npos) {
    return;
  }
  std::string shown = path;
  for (; nul != std::string::npos; nul = shown.find('\0', nul + 2)) {
    shown.replace(nul, 1, "\\0");
  }
  throw std::invalid_argument("Invalid path '" + shown + "': a path cannot contain a NUL byte.");
}

std::ifstream openInputFile(const std::string& path, std::ios_base::openmode mode) {
  checkPath(path);
  std::ifstream file;
  // A directory opens as a stream on this platform, then fails every read like an empty file.
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) {
    file.open(path, mode | std::ios_base::in);
  }
  if (!file.good() || !file.is_open()) {
    throw std::runtime_error("Unable to open input file '" + path + "'");
  }
  return file;
}

std::ofstream openOutputFile(const std::string& path, std::ios_base::openmode mode) {
  checkPath(path);
  std::ofstream file;
  file.open(path, mode | std::ios_base::out);
  if (!file.good() || !file.is_open()) {
    throw std::runtime_error("Unable to open output file '" + path + "'");
  }
  return file;
}

void saveFileAtomically(const std::string& path, const std::function<void(std::ostream&)>& write,
                        std::ios_base::openmode mode) {
  checkPath(path);
  static std::atomic<uint64_t> counter{0};
  // Same folder as the target, so that the final rename never crosses file systems.
  std::string temporary = fmt::format("{}.tmp-{}-{}", path, ::getpid(), counter++);

  std::ofstream file;
  file.open(temporary, mode | std::ios_base::out | std::ios_base::trunc);
  if (!file.good() || !file.is_open()) {
    throw std::runtime_error("Unable to open output file '" + path + "'");
  }
  try {
    write(file);
    file.flush();
    if (!file.good()) {
      throw std::runtime_error("Unable to write output file '" + path + "'");
    }
    file.close();
    if (file.fail()) {
      throw std::runtime_error("Unable to write output file '" + path + "'");
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
      throw std::runtime_error("Unable to open output file '" + path + "'");
    }
  } catch (...) {
    file.close();
    std::remove(temporary.c_str());
    throw;
  }
}

void checkNumpyArrayShape(const std::vector<uint32_t>& expected, std::span<const int64_t> shape) {
  if (shape.size() != expected.size()) {
    throw std::invalid_argument(fmt::format("Expected {}D numpy array but received {}D numpy array",
                                            expected.size(), shape.size()));
  }
  for (size_t axis = 0; axis < expected.size(); axis++) {
    if (shape[axis] != static_cast<int64_t>(expected[axis])) {
      throw std::invalid_argument(
          fmt::format("Expected dimension {} to be {} but received dimension {}", axis,
                      expected[axis], shape[axis]));
    }
  }
}

}  // namespace lumora

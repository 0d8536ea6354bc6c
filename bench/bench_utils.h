#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

namespace lumora::bench {

/**
 * The best wall time, in seconds, of `repetitions` runs of `body`; `setup` runs untimed before
 * each one (resetting a table, say).
 */
template <class Setup, class Body>
double bestSeconds(int repetitions, Setup&& setup, Body&& body) {
  double best = std::numeric_limits<double>::max();
  for (int repetition = 0; repetition < repetitions; repetition++) {
    setup();
    auto start = std::chrono::steady_clock::now();
    body();
    auto stop = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(stop - start).count());
  }
  return best;
}

template <class Body>
double bestSeconds(int repetitions, Body&& body) {
  return bestSeconds(repetitions, [] {}, body);
}

/// A fresh folder under the system's temporary directory, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumora-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a temporary folder");
    }
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace lumora::bench

#pragma once

#include <cereal/archives/binary.hpp>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "lumora/module/archive_utils.h"

namespace lumora::test {

/// The bytes that `write(archive)` puts into a fresh binary archive.
template <class Write>
std::string archiveBytes(Write write) {
  std::ostringstream out;
  {
    cereal::BinaryOutputArchive archive(out);
    write(archive);
  }
  return out.str();
}

/// `bytes` as a string, for comparing with `archiveBytes`.
inline std::string bytesOf(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

/// Runs `read(archive)` over `bytes` with the stream's bounds known to the loaders.
template <class Read>
void readArchive(const std::string& bytes, Read read) {
  std::istringstream in(bytes);
  archive::InputScope scope(in);
  cereal::BinaryInputArchive archive(in);
  read(archive);
}

}  // namespace lumora::test

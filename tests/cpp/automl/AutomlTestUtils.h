#pragma once

#include <gtest/gtest.h>

#include <cereal/access.hpp>
#include <cereal/archives/binary.hpp>

#include <cstdint>
#include <memory>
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

/// The body `backend.save` writes at class version 1.
template <class Backend>
std::string saveBackend(const Backend& backend) {
  return archiveBytes([&](cereal::BinaryOutputArchive& archive) { backend.save(archive, 1); });
}

/// A `Backend` read from `bytes` by its `load` at class version 1.
template <class Backend>
std::unique_ptr<Backend> loadBackend(const std::string& bytes) {
  std::unique_ptr<Backend> backend(cereal::access::construct<Backend>());
  readArchive(bytes, [&](cereal::BinaryInputArchive& archive) { backend->load(archive, 1); });
  return backend;
}

/// Expects `load(prefix)` to throw for about `parts` evenly spread proper prefixes of `bytes`,
/// the empty one first.
template <class Load>
void expectPrefixesThrow(const std::string& bytes, size_t parts, Load load) {
  for (size_t length = 0; length < bytes.size(); length += 1 + bytes.size() / parts) {
    EXPECT_ANY_THROW(load(bytes.substr(0, length))) << "length " << length;
  }
}

}  // namespace lumora::test

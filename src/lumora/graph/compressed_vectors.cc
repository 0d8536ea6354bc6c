/*
 * Converts float arrays to and from compressed vectors of two kinds, dragon and count sketch.
 * Compression parses the scheme name, then builds the matching kind. Deserialization picks the
 * kind from the leading 4-byte word and hands the whole buffer to that kind's deserializer.
 * Concatenation merges a list into its first element, which must match the others' kind.
 * Serialization sizes a byte buffer and lets the vector fill it.
 */
#include "lumora/graph/compressed_vectors.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "lumora/engine/compression/CountSketch.h"
#include "lumora/engine/compression/DragonVector.h"
#include "lumora/module/Check.h"

namespace lumora::tarn {

using compression::CompressionKind;
using Dragon = compression::DragonVector<float>;
using Sketch = compression::CountSketch<float>;

CompressionKind parseCompressionScheme(const std::string& name) {
  std::string lower = name;
  // Each byte goes through unsigned char so that negative chars never reach tolower; "Dragon" and
  // "DRAGON" both match.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "dragon") {
    return CompressionKind::Dragon;
  }
  if (lower == "count_sketch") {
    return CompressionKind::CountSketch;
  }
  throw std::invalid_argument("Invalid compression scheme specified.");
}

std::unique_ptr<CompressedFloatVector> compressVector(const float* values, uint64_t count,
                                                      const std::string& compression_scheme,
                                                      float compression_density,
                                                      uint32_t seed_for_hashing,
                                                      uint32_t sample_population_size) {
  CompressionKind kind = parseCompressionScheme(compression_scheme);
  // Checked before narrowing, since 2^32 values would otherwise become a count of 0.
  LUMORA_CHECK_ARG(count <= UINT32_MAX, "Cannot compress more than 2^32 - 1 values.");
  const auto size = static_cast<uint32_t>(count);
  if (kind == CompressionKind::Dragon) {
    return std::make_unique<Dragon>(values, size, compression_density, seed_for_hashing,
                                    sample_population_size);
  }
  std::vector<uint32_t> seeds(sample_population_size);
  for (uint32_t j = 0; j < sample_population_size; ++j) {
    // Unsigned addition wraps mod 2^32: seed 4294967295 with k 3 gives 4294967295, 0 and 1. The
    // same list is passed for both seed arguments.
    seeds[j] = seed_for_hashing + j;  // wraps by design
  }
  return std::make_unique<Sketch>(values, size, compression_density, sample_population_size,
                                  seeds, seeds);
}

std::unique_ptr<CompressedFloatVector> deserializeCompressedVector(std::span<const char> bytes) {
  LUMORA_CHECK_ARG(bytes.size() >= 4,
                   "A compressed vector needs at least the 4 bytes of its kind word.");
  uint32_t kind = 0;
  // memcpy reads the word in host byte order with no alignment needs; the full buffer, word
  // included, goes on to deserialize.
  std::memcpy(&kind, bytes.data(), sizeof(kind));
  if (kind == static_cast<uint32_t>(CompressionKind::Dragon)) {
    return std::make_unique<Dragon>(Dragon::deserialize(bytes.data(), bytes.size()));
  }
  if (kind == static_cast<uint32_t>(CompressionKind::CountSketch)) {
    return std::make_unique<Sketch>(Sketch::deserialize(bytes.data(), bytes.size()));
  }
  throw std::invalid_argument(
      "Compression Scheme not supported. Only supports dragon and count_sketch");
}

std::vector<std::unique_ptr<CompressedFloatVector>> compressedVectorsFromList(
    const std::vector<std::span<const char>>& buffers) {
  std::vector<std::unique_ptr<CompressedFloatVector>> vectors;
  vectors.reserve(buffers.size());
  for (const auto& buffer : buffers) {
    vectors.push_back(deserializeCompressedVector(buffer));
  }
  return vectors;
}

std::unique_ptr<CompressedFloatVector> concatCompressedVectors(
    std::vector<std::unique_ptr<CompressedFloatVector>> vectors) {
  if (vectors.empty()) {
    throw std::logic_error("No compressed vectors provided for concatenating.");
  }
  // The move leaves the first slot null, so the total below skips it and adds the result's own
  // size instead.
  std::unique_ptr<CompressedFloatVector> result = std::move(vectors.front());
  // The first vector's kind picks the path; any later vector of the other kind throws.
  if (auto* dragon = dynamic_cast<Dragon*>(result.get())) {
    // One allocation for all slots instead of one growth per vector.
    uint64_t total = 0;
    for (const auto& vector : vectors) {
      total += vector ? vector->size() : 0;
    }
    // E.g. three dragon vectors of size 100 reserve 200 + 100 = 300.
    dragon->reserve(total + dragon->size());
    for (size_t i = 1; i < vectors.size(); ++i) {
      auto* other = dynamic_cast<Dragon*>(vectors[i].get());
      LUMORA_CHECK_ARG(other != nullptr, "Cannot extend a DragonVector with a CountSketch");
      dragon->extend(*other);
    }
    return result;
  }
  // The reference cast throws std::bad_cast when the first vector is not a count sketch either.
  auto& sketch = dynamic_cast<Sketch&>(*result);
  for (size_t i = 1; i < vectors.size(); ++i) {
    auto* other = dynamic_cast<Sketch*>(vectors[i].get());
    LUMORA_CHECK_ARG(other != nullptr, "Cannot extend a CountSketch with a DragonVector");
    sketch.extend(*other);
  }
  return result;
}

std::vector<char> serializeCompressedVector(const CompressedFloatVector& vector) {
  // The buffer is sized exactly by serializedSize, then filled in place.
  std::vector<char> bytes(vector.serializedSize());
  vector.serialize(bytes.data());
  return bytes;
}

}  // namespace lumora::tarn

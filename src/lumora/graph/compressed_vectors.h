#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lumora/engine/compression/CompressedVector.h"

namespace lumora::tarn {

using CompressedFloatVector = compression::CompressedVector<float>;

/**
 * The kind named `name`, case-insensitively: "dragon" or "count_sketch".
 * @throws std::invalid_argument "Invalid compression scheme specified." for any other name
 */
compression::CompressionKind parseCompressionScheme(const std::string& name);

/**
 * Compresses `values[0, count)` with the named scheme. For a dragon vector
 * `sample_population_size` is the number of sampled entries of the threshold estimate; for a
 * count sketch it is the number of sketches k, hashed with the seeds seed, seed + 1, ...,
 * seed + k - 1 (wrapping) for both the slots and the signs.
 */
std::unique_ptr<CompressedFloatVector> compressVector(const float* values, uint64_t count,
                                                      const std::string& compression_scheme,
                                                      float compression_density,
                                                      uint32_t seed_for_hashing,
                                                      uint32_t sample_population_size);

/**
 * Rebuilds a compressed vector from the bytes of its serialized form (kind word first). The
 * bytes come from peers: every count is checked against the bytes present.
 * @throws std::invalid_argument for fewer than 4 bytes, an unknown kind word ("Compression Scheme
 *         not supported. Only supports dragon and count_sketch") and any inconsistent buffer
 */
std::unique_ptr<CompressedFloatVector> deserializeCompressedVector(std::span<const char> bytes);

/// `deserializeCompressedVector` of every buffer, in order.
std::vector<std::unique_ptr<CompressedFloatVector>> compressedVectorsFromList(
    const std::vector<std::span<const char>>& buffers);

/**
 * One vector holding every vector's entries, in order (decompressing it adds them). Consumes
 * the list: the first vector becomes the result.
 * @throws std::logic_error for an empty list; std::invalid_argument for mixed kinds and the
 *         kinds' own `extend` errors (different sizes)
 */
std::unique_ptr<CompressedFloatVector> concatCompressedVectors(
    std::vector<std::unique_ptr<CompressedFloatVector>> vectors);

/// The serialized bytes of `vector`.
std::vector<char> serializeCompressedVector(const CompressedFloatVector& vector);

}  // namespace lumora::tarn

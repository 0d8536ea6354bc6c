#pragma once

#include <cstdint>
#include <vector>

#include "lumora/engine/compression/CompressedVector.h"

namespace lumora::compression {

/**
 * Keeps the entries of largest magnitude of a dense vector in a small table of (index, value)
 * slots addressed by a seeded tabulation hash of the index.
 *
 * Compression estimates the magnitude threshold from a random sample of the input (one
 * selection instead of a sort of the whole vector), then stores every entry strictly above it
 * at slot(i) = TabulationHash(seed)(i) mod `size()`. When several entries meet in one slot the
 * slot keeps the pair of the largest index, whatever the number of threads.
 *
 * Invariants: `indices` and `values` have equal length; every index < `uncompressedSize()`.
 *
 * Byte format (little-endian): u32 kind 0, u32 uncompressed_size, u32 seed, u32 n, n × u32
 * indices, u32 m, m × f32 values; 20 + 4n + 4m bytes.
 */
template <class T>
class DragonVector final : public CompressedVector<T> {
 public:
  /**
   * Compresses `values[0, size)`.
   * @param compression_density fraction of entries to keep, in (0, 1]
   * @param seed_for_hashing seed of the slot hash and of the threshold sample
   * @param sample_population_size number of sampled entries for the threshold estimate
   * @throws std::invalid_argument for size 0, sample size 0, or a density that is NaN or
   *         outside (0, 1]
   */
  DragonVector(const T* values, uint32_t size, float compression_density, uint32_t seed_for_hashing,
               uint32_t sample_population_size);

  /**
   * A vector made of the given slots.
   * @throws std::invalid_argument when the lists differ in length or are empty, when
   *         `uncompressed_size` is 0, or when an index is not below it
   */
  DragonVector(std::vector<uint32_t> indices, std::vector<T> values, uint32_t uncompressed_size,
               uint32_t seed);

  /**
   * Rebuilds a vector from `num_bytes` bytes of its byte format, kind word included. Every
   * count is checked against the bytes present and every index against the uncompressed size.
   * @throws std::invalid_argument for a buffer that is short, long, of another kind, or
   *         inconsistent
   */
  static DragonVector deserialize(const char* buffer, uint64_t num_bytes);

  /**
   * Appends `other`'s slots; decompressing the result adds both vectors.
   * @throws std::invalid_argument when the uncompressed sizes differ
   */
  void extend(const DragonVector& other);

  /**
   * values[slot(index)] when that slot holds `index`, else 0. Builds the slot hash afresh
   * (16 KiB), so bulk access should go through `decompress`.
   * @throws std::runtime_error without slots; std::out_of_range for index >= uncompressed size
   */
  T get(uint32_t index) const override;

  /**
   * Overwrites the pair at slot(index) with (index, value).
   * @throws std::runtime_error without slots; std::out_of_range for index >= uncompressed size
   */
  void set(uint32_t index, T value) override;

  void clear() override;
  std::vector<T> decompress() const override;
  void decompressInto(T* out) const override;

  /// Makes room for `num_slots` slots in all, so that extending up to that count reallocates once.
  void reserve(uint64_t num_slots);
  bool isAllReducible() const override { return false; }
  uint32_t uncompressedSize() const override { return uncompressed_size_; }
  uint32_t size() const override { return static_cast<uint32_t>(indices_.size()); }
  void serialize(char* buffer) const override;
  uint32_t serializedSize() const override;

  const std::vector<uint32_t>& indices() const { return indices_; }
  const std::vector<T>& values() const { return values_; }
  uint32_t seed() const { return seed_; }
  uint32_t minSketchSize() const { return min_sketch_size_; }

 private:
  DragonVector() = default;

  uint32_t slotOf(uint32_t index) const;

  std::vector<uint32_t> indices_;   ///< [slots] index stored in each slot
  std::vector<T> values_;           ///< [slots] value stored in each slot
  uint32_t min_sketch_size_ = 10;   ///< fewest slots of a vector of at least that many entries
  uint32_t uncompressed_size_ = 0;  ///< length of the decompressed vector
  uint32_t seed_ = 0;               ///< seed of the slot hash
};

}  // namespace lumora::compression

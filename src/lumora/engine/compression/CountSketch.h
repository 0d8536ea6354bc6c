#pragma once

#include <cstdint>
#include <vector>

#include "lumora/engine/compression/CompressedVector.h"
#include "lumora/module/TabulationHash.h"

namespace lumora::compression {

/**
 * A count sketch of a dense vector: s sketches of one odd length L; entry i adds
 * sign_j(i) × value into cell slot_j(i) of sketch j, where slot_j(i) = index_hashes[j](i) mod L
 * and sign_j(i) is +1 for an odd sign_hashes[j](i) and -1 for an even one. `get` averages the
 * signed cells over the sketches.
 *
 * Sketches of equal length add element-wise (`isAllReducible`), and `extend` appends sketches so
 * that the estimate averages over all of them.
 *
 * Byte format (little-endian): u32 kind 1, u32 uncompressed_size, u32 s, u32 a (= s), a × u32
 * index-hash seeds, u32 b (= s), b × u32 sign-hash seeds, then per sketch u32 L and L × f32.
 */
template <class T>
class CountSketch final : public CompressedVector<T> {
 public:
  /**
   * Compresses `values[0, size)` into `num_sketches` sketches of length
   * L = ⌊size × compression_density⌋, at least 1, made odd.
   * @throws std::invalid_argument for size 0, num_sketches 0, a density that is NaN or outside
   *         (0, 1], or seed lists shorter than num_sketches
   */
  CountSketch(const T* values, uint32_t size, float compression_density, uint32_t num_sketches,
              const std::vector<uint32_t>& hash_seeds, const std::vector<uint32_t>& sign_seeds);

  /**
   * Rebuilds a sketch from `num_bytes` bytes of its byte format, kind word included.
   * @throws std::invalid_argument for a buffer that is short, long, of another kind, or
   *         inconsistent (seed counts unequal to s, no sketch, sketch lengths unequal or 0)
   */
  static CountSketch deserialize(const char* buffer, uint64_t num_bytes);

  /**
   * Appends `other`'s sketches and hashes.
   * @throws std::length_error when the sketch lengths differ; std::invalid_argument when the
   *         uncompressed sizes differ
   */
  void extend(const CountSketch& other);

  /// @throws std::runtime_error without sketches; std::out_of_range past the uncompressed size
  T get(uint32_t index) const override;

  /**
   * Adds sign_j(index) × value into every sketch (it accumulates rather than replaces).
   * @throws std::runtime_error without sketches; std::out_of_range past the uncompressed size
   */
  void set(uint32_t index, T value) override;

  void clear() override;
  std::vector<T> decompress() const override;
  void decompressInto(T* out) const override;
  bool isAllReducible() const override { return true; }
  uint32_t uncompressedSize() const override { return uncompressed_size_; }
  uint32_t size() const override {
    return sketches_.empty() ? 0 : static_cast<uint32_t>(sketches_[0].size());
  }
  void serialize(char* buffer) const override;
  uint32_t serializedSize() const override;

  uint32_t numSketches() const { return static_cast<uint32_t>(sketches_.size()); }
  const std::vector<std::vector<T>>& sketches() const { return sketches_; }

 private:
  CountSketch() = default;

  void checkAccess(uint32_t index) const;

  std::vector<std::vector<T>> sketches_;      ///< [s][L] signed sums
  std::vector<TabulationHash> index_hashes_;  ///< [s] cell of an index in each sketch
  std::vector<TabulationHash> sign_hashes_;   ///< [s] sign of an index in each sketch
  uint32_t uncompressed_size_ = 0;            ///< length of the decompressed vector
};

}  // namespace lumora::compression

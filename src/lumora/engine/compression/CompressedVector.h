#pragma once

#include <cstdint>
#include <vector>

namespace lumora::compression {

/** Kind word at the start of every serialized compressed vector. */
enum class CompressionKind : uint32_t {
  Dragon = 0,       ///< a `DragonVector`
  CountSketch = 1,  ///< a `CountSketch`
};

/**
 * A lossy, fixed-size stand-in for a long dense vector of `T`, exchanged between distributed
 * workers as a flat byte buffer that starts with its `CompressionKind` word.
 *
 * Objects are built either by compressing a dense array or from a received buffer, optionally
 * extended with others of their kind, and decompressed. They are not synchronised: one object is
 * never changed by two threads at once.
 */
template <class T>
class CompressedVector {
 public:
  /// The value stored for `index` (an estimate for sketches).
  virtual T get(uint32_t index) const = 0;

  /// Stores `value` for `index`.
  virtual void set(uint32_t index, T value) = 0;

  /// Drops all stored data; the uncompressed size becomes 0.
  virtual void clear() = 0;

  /// The dense vector of `uncompressedSize()` elements.
  virtual std::vector<T> decompress() const = 0;

  /// Writes the dense vector into `out`, which holds `uncompressedSize()` elements.
  virtual void decompressInto(T* out) const = 0;

  /// Whether two vectors can be combined by adding their storage element-wise.
  virtual bool isAllReducible() const = 0;

  virtual uint32_t uncompressedSize() const = 0;

  /// Number of slots of a `DragonVector`; sketch length of a `CountSketch`.
  virtual uint32_t size() const = 0;

  virtual ~CompressedVector() = default;

  /// Writes the byte format into `buffer`, which holds at least `serializedSize()` bytes.
  virtual void serialize(char* buffer) const = 0;

  /**
   * Length in bytes of the serialized form.
   * @throws std::length_error when it does not fit in 32 bits
   */
  virtual uint32_t serializedSize() const = 0;
};

}  // namespace lumora::compression

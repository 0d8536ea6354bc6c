#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

// The byte formats store words as the host does; they are defined as little-endian.
static_assert(std::endian::native == std::endian::little,
              "compressed vector byte formats assume a little-endian host");

namespace lumora::compression::detail {

/** Bounds-checked sequential reader over a peer's buffer; every failure is invalid_argument. */
class ByteReader {
 public:
  ByteReader(const char* data, uint64_t num_bytes, const char* what)
      : data_(data), num_bytes_(num_bytes), what_(what) {}

  uint64_t bytesLeft() const { return num_bytes_ - position_; }

  uint32_t readU32() {
    uint32_t value = 0;
    readArray(&value, 1);
    return value;
  }

  /// Copies `count` elements of 4 bytes after checking that they are present.
  template <class E>
  void readArray(E* out, uint64_t count) {
    static_assert(sizeof(E) == 4);
    require(count, sizeof(E));
    if (count == 0) {
      return;  // an empty vector's data() may be null, which memcpy must never see
    }
    std::memcpy(out, data_ + position_, count * sizeof(E));
    position_ += count * sizeof(E);
  }

  /// Fails unless `count` elements of `element_size` bytes remain (no overflow).
  void require(uint64_t count, uint64_t element_size) const {
    if (count > bytesLeft() / element_size) {
      fail("the buffer ends early");
    }
  }

  void expectEnd() const {
    if (bytesLeft() != 0) {
      fail("the buffer has trailing bytes");
    }
  }

  [[noreturn]] void fail(const std::string& reason) const {
    throw std::invalid_argument("Invalid serialized " + std::string(what_) + ": " + reason + ".");
  }

 private:
  const char* data_;
  uint64_t num_bytes_;
  uint64_t position_ = 0;
  const char* what_;
};

/// Appends 4-byte words to a caller-provided buffer.
class ByteWriter {
 public:
  explicit ByteWriter(char* out) : out_(out) {}

  void writeU32(uint32_t value) { writeArray(&value, 1); }

  template <class E>
  void writeArray(const E* values, uint64_t count) {
    static_assert(sizeof(E) == 4);
    if (count > 0) {
      std::memcpy(out_, values, count * sizeof(E));
    }
    out_ += count * sizeof(E);
  }

 private:
  char* out_;
};

/// Narrows a byte count to the u32 of `serializedSize`.
inline uint32_t checkedSerializedSize(uint64_t num_bytes) {
  if (num_bytes > UINT32_MAX) {
    throw std::length_error("The compressed vector is too large to serialize.");
  }
  return static_cast<uint32_t>(num_bytes);
}

/**
 * ⌊size × compression_density⌋ with the product in f32, as the formats were first defined.
 * @throws std::invalid_argument for a density that is NaN or outside (0, 1]
 */
inline uint64_t scaledCount(uint64_t size, float compression_density) {
  // Written so that NaN fails too.
  if (!(compression_density > 0.0F && compression_density <= 1.0F)) {
    throw std::invalid_argument("The compression density must be in (0, 1].");
  }
  // The f32 product never exceeds size rounded to f32, at most 2^32.
  return static_cast<uint64_t>(static_cast<float>(size) * compression_density);
}

}  // namespace lumora::compression::detail

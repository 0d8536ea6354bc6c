#pragma once

#include <array>
#include <cstdint>

namespace lumora {

/**
 * Seeded 64-bit tabulation hash: eight tables of 256 random words, one per key byte, XORed
 * together. Families of independent hash functions (MinHash bins, count sketches, embedding
 * offsets) are drawn by building one per seed.
 *
 * The tables are filled from std::mt19937_64 seeded with `seed`, table 0 entries 0..255 first,
 * so the same seed always gives the same hash (saved models rely on it). Built once, then only
 * read: any number of threads may call `hash` at once. The object holds its 16 KiB of tables
 * inline.
 */
class TabulationHash {
 public:
  static constexpr uint32_t kNumTables = 8;
  static constexpr uint32_t kTableSize = 256;

  explicit TabulationHash(uint32_t seed);

  /// All-zero tables with seed 0; only meant as the target of a load.
  TabulationHash() = default;

  /**
   * XOR over k of table k at byte k of `key` (byte 0 the least significant). Defined here as a
   * hot inline: it runs once per index per bin inside the hashing and training loops.
   */
  uint64_t hash(uint64_t key) const {
    uint64_t result = 0;
    for (uint32_t k = 0; k < kNumTables; ++k) {
      result ^= tables_[k * kTableSize + ((key >> (8 * k)) & 0xff)];
    }
    return result;
  }

  uint32_t seed() const { return seed_; }

  /**
   * Saved form: u32 seed, then the 8 × 256 u64 words, table 0 first (no count: the size is
   * fixed).
   */
  template <class Archive>
  void serialize(Archive& archive);

  bool operator==(const TabulationHash& other) const = default;

 private:
  uint32_t seed_ = 0;                                       ///< seed the tables were drawn from
  std::array<uint64_t, kNumTables * kTableSize> tables_{};  ///< table k at [k·256, k·256 + 256)
};

}  // namespace lumora

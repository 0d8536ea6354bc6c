#include "lumora/module/murmur_hash.h"

#include <bit>
#include <cstring>

namespace lumora {

namespace {

constexpr uint32_t kC1 = 0xcc9e2d51;
constexpr uint32_t kC2 = 0x1b873593;

inline uint32_t mixKey(uint32_t k) {
  k *= kC1;
  k = std::rotl(k, 15);
  k *= kC2;
  return k;
}

inline uint32_t finalMix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

// Blocks are defined as little-endian words; on a big-endian host the bytes must be swapped so
// that saved ids stay the same everywhere.
inline uint32_t loadLittleEndian(const unsigned char* bytes) {
  uint32_t word;
  std::memcpy(&word, bytes, sizeof(word));
  if constexpr (std::endian::native == std::endian::big) {
    word = __builtin_bswap32(word);
  }
  return word;
}

}  // namespace

uint32_t murmurHash3(const void* data, uint32_t length, uint32_t seed) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const uint32_t num_blocks = length / 4;
  uint32_t h = seed;

  for (uint32_t i = 0; i < num_blocks; ++i) {
    h ^= mixKey(loadLittleEndian(bytes + 4 * i));
    h = std::rotl(h, 13);
    h = h * 5 + 0xe6546b64;
  }

  // Tail bytes are unsigned: a signed char would smear 0xff.. into the higher bits.
  const unsigned char* tail = bytes + 4 * num_blocks;
  uint32_t k = 0;
  switch (length & 3) {
    case 3:
      k ^= static_cast<uint32_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k ^= static_cast<uint32_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k ^= tail[0];
      h ^= mixKey(k);
      break;
    default:
      break;
  }

  h ^= length;
  return finalMix(h);
}

}  // namespace lumora

#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/module/TabulationHash.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/murmur_hash.h"

namespace lumora {
namespace {

struct MurmurCase {
  std::string bytes;
  uint32_t seed;
  uint32_t expected;
};

// Lengths 0 to 5 cover every tail case with and without a preceding block; the high bytes pin
// that tail bytes are taken unsigned.
TEST(Hashing, MurmurKnownAnswers) {
  const std::vector<MurmurCase> cases = {
      {"", 0, 0},
      {"", 1, 0x514e28b7},
      {"\xff", 0, 0xfd6cf10d},
      {"\x21\x43", 0, 0xa0f7b07a},
      {"abc", 0, 0xb3dd93fa},
      {"\x80\x81\x82", 0, 0x7508a955},
      {"abcd", 0, 0x43ed676a},
      {"abcde", 0, 0xe89b9af6},
      {"Hello, world!", 1234, 0xfaf6cdb3},
      {"The quick brown fox jumps over the lazy dog", 0x9747b28c, 0x2fa826cd},
  };
  for (const MurmurCase& c : cases) {
    EXPECT_EQ(murmurHash3(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), c.seed),
              c.expected)
        << "bytes \"" << c.bytes << "\" seed " << c.seed;
  }
}

// Blocks are read with no alignment assumption: the same bytes at every offset hash alike.
TEST(Hashing, MurmurIndependentOfAlignment) {
  const std::string text = "xxxxThe quick brown fox";
  const uint32_t expected = murmurHash3(text.data() + 4, 19, 7);
  for (size_t offset = 0; offset < 4; ++offset) {
    std::string shifted = std::string(offset, 'y') + text.substr(4);
    EXPECT_EQ(murmurHash3(shifted.data() + offset, 19, 7), expected);
  }
}

TEST(Hashing, TabulationKnownAnswers) {
  TabulationHash hash(1);
  EXPECT_EQ(hash.seed(), 1u);
  EXPECT_EQ(hash.hash(0), 0x3b7647c01b9ad186ULL);
  EXPECT_EQ(hash.hash(0x0102030405060708ULL), 10843556145790276498ULL);
}

// Key 0 selects entry 0 of every table, i.e. draws 0, 256, ..., 1792 of the 64-bit generator.
TEST(Hashing, TabulationTablesFilledInDrawOrder) {
  std::mt19937_64 generator(12345);
  uint64_t expected = 0;
  for (uint32_t draw = 0; draw < 2048; ++draw) {
    uint64_t word = generator();
    if (draw % 256 == 0) {
      expected ^= word;
    }
  }
  EXPECT_EQ(TabulationHash(12345).hash(0), expected);
}

TEST(Hashing, TabulationSameSeedSameHashes) {
  TabulationHash first(42);
  TabulationHash second(42);
  TabulationHash other(43);
  int differing = 0;
  for (uint64_t key = 0; key < 1000; ++key) {
    uint64_t spread_key = key * 0x9e3779b97f4a7c15ULL;
    EXPECT_EQ(first.hash(spread_key), second.hash(spread_key));
    differing += first.hash(spread_key) != other.hash(spread_key);
  }
  EXPECT_EQ(differing, 1000);
}

TEST(Hashing, TabulationSaveLoadRoundTrip) {
  TabulationHash original(7);
  std::stringstream stream;
  archive::saveBinary(original, stream);
  // u32 seed, then the 2048 words as one block with no count.
  ASSERT_EQ(stream.str().size(), 4u + 2048u * 8u);
  EXPECT_EQ(stream.str().substr(0, 4), std::string("\x07\x00\x00\x00", 4));

  TabulationHash loaded;
  archive::loadBinary(loaded, stream);
  EXPECT_EQ(loaded, original);
  EXPECT_EQ(loaded.hash(0xdeadbeef), original.hash(0xdeadbeef));
}

TEST(Hashing, TabulationLoadOfTruncatedStreamThrows) {
  std::stringstream full;
  archive::saveBinary(TabulationHash(7), full);
  std::stringstream truncated(full.str().substr(0, 1000));
  TabulationHash loaded;
  EXPECT_THROW(archive::loadBinary(loaded, truncated), std::runtime_error);
}

}  // namespace
}  // namespace lumora

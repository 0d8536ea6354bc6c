/*
 * Checks that setGlobalSeed makes nextRandomSeed repeat the standard std::mt19937 sequence from
 * its default seed 5489, while instanceId and randomHexString stay unaffected by reseeding.
 */
#include <gtest/gtest.h>

#include <string>

#include "lumora/module/Random.h"

namespace lumora {

TEST(Random, SeedGivesStandardMersenneTwisterSequence) {
  setGlobalSeed(5489);
  EXPECT_EQ(nextRandomSeed(), 3499211612u);
  uint32_t second = nextRandomSeed();

  std::string id_before = instanceId();
  setGlobalSeed(5489);
  EXPECT_EQ(nextRandomSeed(), 3499211612u);
  EXPECT_EQ(nextRandomSeed(), second);
  // The instance identifier is fixed once and does not follow the reseeded global generator.
  EXPECT_EQ(instanceId(), id_before);
}

TEST(Random, HexStrings) {
  EXPECT_EQ(randomHexString(0), "");
  // Each requested byte is written as two uppercase hex digits.
  EXPECT_EQ(randomHexString(3).size(), 6u);
  ASSERT_EQ(instanceId().size(), 32u);
  EXPECT_EQ(instanceId().find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // Reseeding the global generator must not make identifiers repeat.
  setGlobalSeed(1);
  std::string first = randomHexString(16);
  setGlobalSeed(1);
  EXPECT_NE(randomHexString(16), first);
}

}  // namespace lumora

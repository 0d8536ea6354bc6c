/*
 * Tests the helpers that turn tokens into 32-bit ids: hashCombine mixing, murmurHash3 of each
 * token with seed 341, the reverse map from ids to tokens, folding ids modulo a dimension, n-gram
 * and pair-gram ids built with hashCombine, and counting repeated ids. The expected values are
 * fixed numbers, so any change in the mixing or in the output order shows up.
 */
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TestUtils.h"
#include "lumora/module/murmur_hash.h"
#include "lumora/module/token_hashing.h"

namespace lumora::text {
namespace {

TEST(TokenHashing, HashCombineWrapsOn32Bits) {
  // hashCombine(a, b) is a ^ (b + 0x9e3779b9 + (a << 6) + (a >> 2)). For a = 1, b = 2 that is 2 +
  // 2654435769 + 64 + 0 = 2654435835, and xor 1 gives 2654435834.
  EXPECT_EQ(hashCombine(1, 2), 2654435834u);
  // 0xffffffff << 6 and the sum both overflow; only the low 32 bits count.
  EXPECT_EQ(hashCombine(0xffffffffu, 0xffffffffu),
            0xffffffffu ^ static_cast<uint32_t>(0xffffffffULL + 0x9e3779b9ULL +
                                                (0xffffffffULL << 6) + (0xffffffffULL >> 2)));
}

TEST(TokenHashing, HashTokensUsesSeed341InOrder) {
  EXPECT_EQ(hashTokens(std::vector<std::string>{"abc"}), std::vector<uint32_t>{0x6a6d232e});

  std::vector<std::string> tokens = {"the", "cat", "", "the"};
  std::vector<std::string_view> views(tokens.begin(), tokens.end());
  std::vector<uint32_t> ids = hashTokens(tokens);
  EXPECT_EQ(hashTokens(views), ids);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[1], murmurHash3("cat", 3, 341));
  EXPECT_EQ(ids[2], murmurHash3("", 0, 341));
  // Equal tokens hash to equal ids wherever they occur, and the string and view overloads agree.
  EXPECT_EQ(ids[0], ids[3]);
  EXPECT_TRUE(hashTokens(std::vector<std::string>{}).empty());
}

TEST(TokenHashing, BuildHashToTokenMapInvertsHashTokens) {
  std::vector<std::string> tokens = {"red", "green", "red"};
  auto map = buildHashToTokenMap(tokens);
  // The duplicate "red" collapses into one map entry.
  ASSERT_EQ(map.size(), 2u);
  std::vector<uint32_t> ids = hashTokens(tokens);
  EXPECT_EQ(map.at(ids[0]), "red");
  EXPECT_EQ(map.at(ids[1]), "green");
}

TEST(TokenHashing, ModTokensFoldsInPlace) {
  std::vector<uint32_t> ids = {25, 10, 3, 0xffffffffu};
  modTokens(ids, 10);
  // 0xffffffff is 4294967295, which leaves 5 modulo 10.
  EXPECT_EQ(ids, (std::vector<uint32_t>{5, 0, 3, 5}));
}

TEST(TokenHashing, ModTokensRejectsZeroDim) {
  std::vector<uint32_t> ids = {25};
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { modTokens(ids, 0); }, "The dimension to fold token ids into must be at least 1.");
  // An empty list is still a bad call: the check does not depend on the data.
  std::vector<uint32_t> empty;
  EXPECT_THROW(modTokens(empty, 0), std::invalid_argument);
  EXPECT_EQ(ids, std::vector<uint32_t>{25});
}

TEST(TokenHashing, Ngrams) {
  struct Case {
    uint32_t n;
    std::vector<uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {0, {1, 2, 3}},
      {1, {1, 2, 3}},
      {2, {1, 2, 3, 2654435834u, 2654435902u}},
      {3, {1, 2, 3, 3449073472u}},
      {4, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ngrams({1, 2, 3}, c.n), c.expected) << "n = " << c.n;
  }
  EXPECT_EQ(ngrams({1, 2, 3}, 3)[3], hashCombine(hashCombine(1, 2), 3));
  EXPECT_TRUE(ngrams({}, 2).empty());
}

TEST(TokenHashing, Pairgrams) {
  const uint32_t single[] = {5};
  // A single token pairs with itself: 5 ^ (5 + 2654435769 + 320 + 1) = 2654436090.
  EXPECT_EQ(pairgrams(single, 1), std::vector<uint32_t>{2654436090u});

  // Order (0,0), (0,1), (1,1), with the earlier token first in the combine.
  const uint32_t two[] = {1, 2};
  EXPECT_EQ(pairgrams(two, 2), (std::vector<uint32_t>{2654435835u, 2654435834u, 2654435897u}));

  const uint32_t three[] = {4, 9, 16};
  std::vector<uint32_t> pairs = pairgrams(three, 3);
  EXPECT_EQ(pairs,
            (std::vector<uint32_t>{hashCombine(4, 4), hashCombine(4, 9), hashCombine(9, 9),
                                   hashCombine(4, 16), hashCombine(9, 16), hashCombine(16, 16)}));
  EXPECT_TRUE(pairgrams(nullptr, 0).empty());
}

TEST(TokenHashing, SumRepeatedIndicesSortsCallersList) {
  std::vector<uint32_t> ids = {7, 3, 7};
  // Returns (id, count) pairs in ascending id order and sorts the caller's vector in place along
  // the way.
  auto counts = sumRepeatedIndices(ids);
  EXPECT_EQ(counts, (std::vector<std::pair<uint32_t, float>>{{3, 1.0f}, {7, 2.0f}}));
  EXPECT_EQ(ids, (std::vector<uint32_t>{3, 7, 7}));

  std::vector<uint32_t> empty;
  EXPECT_TRUE(sumRepeatedIndices(empty).empty());
}

}  // namespace
}  // namespace lumora::text

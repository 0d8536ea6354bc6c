/*
 * Tests beamSearch, which decodes per-step class probabilities of shape {batch, steps, classes}
 * with a classes × classes transition matrix. For each batch item it returns the beam-size
 * lowest-cost class sequences, where cost sums the negative log probabilities and the negative log
 * transitions between consecutive classes. literalBeamSearch restates the algorithm with full
 * class lists per candidate, so random inputs can be compared bit for bit, including the order of
 * ties. Other tests cover a worked two-step example, degenerate shapes and the error messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "TestUtils.h"
#include "lumora/search/BeamSearch.h"

namespace lumora::search {
namespace {

using test::expectThrowsMessage;

/// The decoding written literally: class lists copied into every candidate, logs per beam.
std::vector<Beam> literalBeamSearch(const float* p, uint32_t num_steps, uint32_t num_classes,
                                    const float* transitions, uint32_t beam_size) {
  // The pool is a max-heap on cost, so front() is the worst candidate kept. A new candidate enters
  // only while the pool is not full or when it is strictly cheaper than that worst one.
  auto less = [](const Beam& a, const Beam& b) { return a.second < b.second; };
  std::vector<Beam> beams{{{}, 0.0F}};
  for (uint32_t t = 0; t < num_steps; t++) {
    std::vector<Beam> pool;
    // Classes loop outermost and beams inside. This order decides which of several equal-cost
    // candidates the heap keeps, so the library must follow it too.
    for (uint32_t c = 0; c < num_classes; c++) {
      for (const Beam& beam : beams) {
        float cost = beam.second - std::log(p[t * num_classes + c]);
        if (!beam.first.empty()) {
          // The transition uses the previous class as the row and the new class as the column.
          cost = cost - std::log(transitions[beam.first.back() * num_classes + c]);
        }
        if (pool.size() < beam_size || cost < pool.front().second) {
          std::vector<uint32_t> classes = beam.first;
          classes.push_back(c);
          pool.emplace_back(std::move(classes), cost);
          std::push_heap(pool.begin(), pool.end(), less);
          if (pool.size() > beam_size) {
            std::pop_heap(pool.begin(), pool.end(), less);
            pool.pop_back();
          }
        }
      }
    }
    beams.clear();
    // Popping the max-heap yields candidates from worst to best, and the reversed return puts the
    // best first.
    while (!pool.empty()) {
      std::pop_heap(pool.begin(), pool.end(), less);
      beams.push_back(std::move(pool.back()));
      pool.pop_back();
    }
  }
  return {beams.rbegin(), beams.rend()};
}

TEST(BeamSearch, TwoStepExample) {
  std::vector<float> p = {.6F, .4F, .3F, .7F};
  std::vector<float> tau = {.9F, .1F, .5F, .5F};
  auto results = beamSearch(p.data(), {1, 2, 2}, tau.data(), {2, 2}, 4);
  ASSERT_EQ(results.size(), 1U);
  const auto& beams = results[0];
  ASSERT_EQ(beams.size(), 4U);
  std::vector<std::vector<uint32_t>> classes = {{0, 0}, {1, 1}, {1, 0}, {0, 1}};
  // For [0, 0]: -ln 0.6 - ln 0.3 - ln 0.9 = 0.5108 + 1.2040 + 0.1054 = 1.8202. For [1, 1]: -ln 0.4
  // - ln 0.7 - ln 0.5 = 1.9661.
  std::vector<float> costs = {1.8201590F, 1.9661129F, 2.8134108F, 3.1700857F};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(beams[i].first, classes[i]);
    EXPECT_NEAR(beams[i].second, costs[i], 1e-5);
  }
  auto two = beamSearch(p.data(), {1, 2, 2}, tau.data(), {2, 2}, 2);
  // A beam of 2 must return exactly the two cheapest entries of the beam-4 result.
  EXPECT_EQ(std::vector<Beam>(beams.begin(), beams.begin() + 2), two[0]);
}

TEST(BeamSearch, SingleStepAndDegenerateShapes) {
  std::vector<float> p = {.1F, .6F, .3F};
  std::vector<float> tau(9, .5F);
  auto one = beamSearch(p.data(), {1, 1, 3}, tau.data(), {3, 3}, 2);
  ASSERT_EQ(one[0].size(), 2U);
  EXPECT_EQ(one[0][0].first, std::vector<uint32_t>{1});
  // A single step has no transition term, so the best is class 1 at -log 0.6, followed by class 2
  // at 0.3.
  EXPECT_FLOAT_EQ(one[0][0].second, -std::log(.6F));
  EXPECT_EQ(one[0][1].first, std::vector<uint32_t>{2});

  std::vector<float> none;
  // Zero steps give each of the 3 items one empty sequence with cost 0.
  auto no_steps = beamSearch(none.data(), {3, 0, 4}, std::vector<float>(16, .5F).data(), {4, 4}, 2);
  ASSERT_EQ(no_steps.size(), 3U);
  for (const auto& beams : no_steps) {
    ASSERT_EQ(beams.size(), 1U);
    EXPECT_TRUE(beams[0].first.empty());
    EXPECT_EQ(beams[0].second, 0.0F);
  }
  // Zero classes produce no candidates, so each item's list is empty.
  auto no_classes = beamSearch(none.data(), {2, 3, 0}, none.data(), {0, 0}, 2);
  ASSERT_EQ(no_classes.size(), 2U);
  EXPECT_TRUE(no_classes[0].empty() && no_classes[1].empty());
}

TEST(BeamSearch, Errors) {
  std::vector<float> p(10, .5F);
  std::vector<float> tau(16, .5F);
  // Shapes are checked first: probabilities must be 3D, transitions 2D and matching the class
  // count ({4, 3} with 3 classes fails), and a beam size of 0 is refused.
  expectThrowsMessage<std::invalid_argument>(
      [&] { beamSearch(p.data(), {2, 5}, tau.data(), {2, 2}, 2); },
      "probabilities should be 3D array.");
  expectThrowsMessage<std::invalid_argument>(
      [&] { beamSearch(p.data(), {1, 2, 2}, tau.data(), {4}, 2); },
      "Transition matrix should be 2D array.");
  expectThrowsMessage<std::invalid_argument>(
      [&] { beamSearch(p.data(), {1, 1, 3}, tau.data(), {4, 3}, 2); },
      "transition matrix shape does not match output dimension of probabilities.");
  expectThrowsMessage<std::invalid_argument>(
      [&] { beamSearch(p.data(), {1, 1, 2}, tau.data(), {2, 2}, 0); },
      "The beam size must be at least 1, was 0.");
}

// Back-pointer decoding must give exactly the literal version's lists, costs and tie order.
TEST(BeamSearch, MatchesLiteralDecodingBitForBit) {
  const uint32_t b = 16, t = 7, c = 6;
  std::vector<float> p = test::randomFloats(size_t{b} * t * c, 3, 0.01F, 1.0F);
  std::vector<float> tau = test::randomFloats(size_t{c} * c, 4, 0.01F, 1.0F);
  // Repeated values make equal costs, so the heap's tie order is exercised too.
  for (size_t i = 0; i < p.size(); i += 3) {
    p[i] = 0.5F;
  }
  for (uint32_t w : {1U, 3U, 8U, 50U}) {
    auto results = beamSearch(p.data(), {b, t, c}, tau.data(), {c, c}, w);
    for (uint32_t s = 0; s < b; s++) {
      // Item s's probabilities start at s × t × c in the flat array.
      auto expected = literalBeamSearch(p.data() + s * t * c, t, c, tau.data(), w);
      ASSERT_EQ(results[s].size(), expected.size());
      for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(results[s][i].first, expected[i].first);
        // Comparing the float bits means even a different order of summation would fail.
        EXPECT_EQ(std::bit_cast<uint32_t>(results[s][i].second),
                  std::bit_cast<uint32_t>(expected[i].second));
      }
    }
    // beamSearchSequence on the first item alone must equal that item's batched result.
    EXPECT_EQ(beamSearchSequence(p.data(), t, c, tau.data(), w), results[0]);
  }
}

}  // namespace
}  // namespace lumora::search

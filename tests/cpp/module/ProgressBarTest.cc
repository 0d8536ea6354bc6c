/*
 * Checks the text ProgressBar draws on std::cout as it is constructed, advanced and closed. The
 * fixture swaps cout's buffer for a string stream in SetUp and puts the previous one back in
 * TearDown, and takeOutput returns and then clears what was drawn since its last call. drawing
 * builds the expected redraw: a carriage return, the description, a 50-character bar of '=' padded
 * with spaces, and the percentage.
 */
#include <iostream>
#include <sstream>
#include <string>

#include "TestUtils.h"
#include "lumora/module/ProgressBar.h"

namespace lumora {
namespace {

/// Captures everything written to std::cout while the test runs.
class ProgressBarTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = std::cout.rdbuf(captured_.rdbuf()); }
  void TearDown() override { std::cout.rdbuf(previous_); }

  /// The text written since the last call.
  std::string takeOutput() {
    std::string text = captured_.str();
    captured_.str("");
    return text;
  }

  static std::string drawing(const std::string& description, uint32_t bars, uint32_t percent) {
    // Past 100% the bar is wider than 50 characters and gets no padding.
    std::string spaces = bars < 50 ? std::string(50 - bars, ' ') : "";
    return "\r" + description + ": [" + std::string(bars, '=') + spaces + "] " +
           std::to_string(percent) + "%";
  }

 private:
  std::ostringstream captured_;
  std::streambuf* previous_ = nullptr;
};

TEST_F(ProgressBarTest, DrawsEmptyBarOnConstruction) {
  ProgressBar bar("train", 4);
  EXPECT_EQ(takeOutput(), "\rtrain: [" + std::string(50, ' ') + "] 0%" + std::string(10, ' '));
}

TEST_F(ProgressBarTest, RedrawsAtEachQuarter) {
  ProgressBar bar("train", 4);
  takeOutput();
  // Each bar width is 50 times the fraction done, rounded half up: a quarter gives 12.5, drawn as
  // 13, and three quarters give 37.5, drawn as 38.
  const uint32_t expected_bars[] = {13, 25, 38, 50};
  for (uint32_t i = 0; i < 4; ++i) {
    bar.increment();
    EXPECT_EQ(takeOutput(), drawing("train", expected_bars[i], 25 * (i + 1)));
  }
}

TEST_F(ProgressBarTest, RedrawsOnlyWhenWholePercentChanges) {
  ProgressBar bar("index", 1000);
  takeOutput();
  for (int i = 0; i < 9; ++i) {
    bar.increment();
  }
  // Nine of 1000 steps is still 0%, so nothing is redrawn; the tenth step reaches 1%, drawn with
  // 50 * 10 / 1000 = 0.5, rounded to 1 bar.
  EXPECT_EQ(takeOutput(), "");
  bar.increment();
  EXPECT_EQ(takeOutput(), drawing("index", 1, 1));
}

TEST_F(ProgressBarTest, KeepsGrowingPastFullBar) {
  ProgressBar bar("epoch", 2);
  bar.increment();
  bar.increment();
  takeOutput();
  bar.increment();
  std::string output = takeOutput();
  // Three steps of two give 150%, drawn as 75 '=' with no padding after them.
  EXPECT_EQ(output, "\repoch: [" + std::string(75, '=') + "] 150%");
}

// A bar with nothing to count must not divide by zero; it reads as complete.
TEST_F(ProgressBarTest, ZeroMaxStepsShowsComplete) {
  ProgressBar bar("empty", 0);
  takeOutput();
  bar.increment();
  EXPECT_EQ(takeOutput(), drawing("empty", 50, 100));
  bar.increment();
  // A second step leaves the percentage at 100, so nothing is redrawn.
  EXPECT_EQ(takeOutput(), "");
}

TEST_F(ProgressBarTest, ClosePadsToFullLineWidthAndLeavesEmptyLine) {
  ProgressBar bar("train", 4);
  takeOutput();
  bar.close("loss: 0.25");
  // The 10-character comment is padded with 54 spaces to a 64-character line, and the 80-character
  // one is written unpadded.
  EXPECT_EQ(takeOutput(), "\rloss: 0.25" + std::string(54, ' ') + "\n\n");

  const std::string long_comment(80, 'x');
  bar.close(long_comment);
  EXPECT_EQ(takeOutput(), "\r" + long_comment + "\n\n");
}

TEST_F(ProgressBarTest, MakeOptionalFollowsVerbose) {
  auto silent = ProgressBar::makeOptional(false, "train", 4);
  EXPECT_FALSE(silent.has_value());
  EXPECT_EQ(takeOutput(), "");

  auto shown = ProgressBar::makeOptional(true, "train", 4);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(takeOutput(), "\rtrain: [" + std::string(50, ' ') + "] 0%" + std::string(10, ' '));
  shown->increment();
  EXPECT_EQ(takeOutput(), drawing("train", 13, 25));
}

}  // namespace
}  // namespace lumora

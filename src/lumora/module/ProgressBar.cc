#include "lumora/module/ProgressBar.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <utility>

namespace lumora {

namespace {

constexpr uint32_t kBarWidth = 50;
// Spaces after the initial "0%" so that leftovers of a longer previous line are wiped.
constexpr uint32_t kInitialPadding = 10;
// Width of a full bar line beyond the description: ": [", the 50 slots, "] " and "100%".
constexpr uint32_t kLineWidthBeyondDescription = 59;

}  // namespace

ProgressBar::ProgressBar(std::string description, uint32_t max_steps)
    : max_steps_(max_steps), description_(std::move(description)) {
  std::cout << '\r' << description_ << ": " << std::flush;
  std::cout << '[' << std::string(kBarWidth, ' ') << "] " << 0 << '%'
            << std::string(kInitialPadding, ' ') << std::flush;
}

std::optional<ProgressBar> ProgressBar::makeOptional(bool verbose, const std::string& description,
                                                     uint32_t max_steps) {
  if (!verbose) {
    return std::nullopt;
  }
  return ProgressBar(description, max_steps);
}

void ProgressBar::increment() {
  ++steps_;
  // With no steps to make there is nothing left to do: show the bar as complete rather than
  // dividing by zero.
  double exact = max_steps_ == 0 ? 100.0 : static_cast<double>(steps_) * 100.0 / max_steps_;
  // Clamped so that a runaway step count cannot overflow the conversion.
  auto percent = static_cast<uint32_t>(
      std::min(exact, static_cast<double>(std::numeric_limits<uint32_t>::max())));
  if (percent == percent_) {
    return;
  }
  auto bars = static_cast<uint32_t>((static_cast<uint64_t>(percent) + 1) / 2);
  std::cout << '\r' << description_ << ": [" << std::string(bars, '=')
            << std::string(kBarWidth - std::min(bars, kBarWidth), ' ') << "] " << percent << '%'
            << std::flush;
  bars_ = bars;
  percent_ = percent;
}

void ProgressBar::close(const std::string& comment) {
  size_t line_width = description_.size() + kLineWidthBeyondDescription;
  size_t padding = comment.size() < line_width ? line_width - comment.size() : 0;
  std::cout << '\r' << comment << std::string(padding, ' ') << '\n' << std::endl;
}

}  // namespace lumora

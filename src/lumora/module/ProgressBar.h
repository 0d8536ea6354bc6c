#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lumora {

/**
 * A one-line text progress bar on standard output, redrawn in place with a carriage return:
 * "<description>: [=====     ] 10%", 50 slots wide. Redraws only when the whole percentage
 * changes. Used from the Python thread only; not thread-safe.
 */
class ProgressBar {
 public:
  /// Draws the empty bar at 0 %.
  ProgressBar(std::string description, uint32_t max_steps);

  /// An empty optional (nothing is printed) unless `verbose`; otherwise a freshly drawn bar.
  static std::optional<ProgressBar> makeOptional(bool verbose, const std::string& description,
                                                 uint32_t max_steps);

  /**
   * Counts one step and redraws when the whole percentage changes. Past `max_steps` the bar
   * keeps growing beyond 100 %; with `max_steps` 0 it shows 100 %.
   */
  void increment();

  /// Overwrites the bar with `comment` and ends the line, leaving an empty line after it.
  void close(const std::string& comment);

 private:
  uint32_t bars_ = 0;        ///< number of "=" in the last drawing
  uint32_t steps_ = 0;       ///< steps counted so far
  uint32_t percent_ = 0;     ///< percentage shown in the last drawing
  uint32_t max_steps_;       ///< steps that make 100 %
  std::string description_;  ///< label in front of the bar
};

}  // namespace lumora

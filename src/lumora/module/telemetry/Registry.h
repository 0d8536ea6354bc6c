#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumora/module/telemetry/HistogramFamily.h"

namespace lumora::telemetry {

/**
 * Owns metric families and writes them out in the text exposition format, in the order they
 * were added. Families live as long as the registry and never move, so a histogram reference
 * taken at registration stays valid for the registry's lifetime. Adding families and writing
 * the exposition may run on different threads.
 */
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  /**
   * Adds a family with one histogram labelled `label_name`=`label_value`.
   * @throws std::invalid_argument if a family of that name exists or the bounds are invalid.
   */
  HistogramFamily& addHistogramFamily(const std::string& name, const std::string& help,
                                      const std::string& label_name, const std::string& label_value,
                                      std::vector<double> bounds);

  /// Every family in the text exposition format, one after another.
  std::string textExposition() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<HistogramFamily>> families_;
};

}  // namespace lumora::telemetry

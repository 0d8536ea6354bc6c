#pragma once

#include <string>
#include <vector>

#include "lumora/module/telemetry/Histogram.h"

namespace lumora::telemetry {

/**
 * A named metric of type histogram with its help text and one histogram, identified by a
 * single label (name and value fixed at construction).
 */
class HistogramFamily {
 public:
  HistogramFamily(std::string name, std::string help, std::string label_name,
                  std::string label_value, std::vector<double> bounds);

  HistogramFamily(const HistogramFamily&) = delete;
  HistogramFamily& operator=(const HistogramFamily&) = delete;

  Histogram& histogram() { return histogram_; }
  const std::string& name() const { return name_; }

  /**
   * Appends the family in the text exposition format: the HELP and TYPE lines, the
   * cumulative `_bucket` lines ending with le="+Inf", then `_sum` and `_count`.
   */
  void appendText(std::string& out) const;

 private:
  std::string name_;
  std::string help_;
  std::string label_name_;
  std::string label_value_;
  Histogram histogram_;
};

}  // namespace lumora::telemetry

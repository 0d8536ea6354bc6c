#include "lumora/engine/train/callbacks/callback_utils.h"

#include <fmt/format.h>

#include <stdexcept>

namespace lumora::tarn::train::callbacks {

float lastHistoryValue(const History& history, const std::string& metric) {
  auto entry = history.find(metric);
  // An empty list has no last value; it reads like a missing metric rather than past the end.
  if (entry == history.end() || entry->second.empty()) {
    throw std::invalid_argument(fmt::format("Unable to find metric: '{}'.", metric));
  }
  return entry->second.back();
}

}  // namespace lumora::tarn::train::callbacks

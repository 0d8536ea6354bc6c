/*
 * Keeps metric families in insertion order under one mutex, rejects duplicate names, and joins
 * their text expositions end to end when scraped.
 */
#include "lumora/module/telemetry/Registry.h"

#include <fmt/format.h>

#include "lumora/module/Check.h"

namespace lumora::telemetry {

HistogramFamily& Registry::addHistogramFamily(const std::string& name, const std::string& help,
                                              const std::string& label_name,
                                              const std::string& label_value,
                                              std::vector<double> bounds) {
  // Built before the lock is taken, so construction, which may throw on invalid bounds, runs
  // outside the critical section.
  auto family =
      std::make_unique<HistogramFamily>(name, help, label_name, label_value, std::move(bounds));
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& existing : families_) {
    LUMORA_CHECK_ARG(existing->name() != name,
                     fmt::format("A metric family named '{}' is already registered.", name));
  }
  // The vector holds pointers, so growing it moves only those, and the reference returned below
  // stays valid.
  families_.push_back(std::move(family));
  return *families_.back();
}

std::string Registry::textExposition() const {
  std::string text;
  // The lock only keeps the family list stable; observers never take it.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& family : families_) {
    family->appendText(text);
  }
  return text;
}

}  // namespace lumora::telemetry

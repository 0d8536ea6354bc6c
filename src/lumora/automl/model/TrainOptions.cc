/*
 * Narrows the 64-bit batch counts of the options to 32 bits, refusing 0 and any value that does
 * not fit.
 */
#include "lumora/automl/model/TrainOptions.h"

#include <fmt/format.h>

#include <limits>

#include "lumora/module/Check.h"

namespace lumora::automl::axm {

uint32_t TrainOptions::checkedCount(uint64_t value, const std::string& field) {
  LUMORA_CHECK_ARG(value > 0 && value <= std::numeric_limits<uint32_t>::max(),
                   fmt::format("{} must be between 1 and 4294967295, but received {}.", field,
                               value));
  return static_cast<uint32_t>(value);
}

uint32_t TrainOptions::batchSizeOr(uint32_t default_batch_size) const {
  // Only a set `batch_size` is checked; the default is returned as given.
  return batch_size ? checkedCount(*batch_size, "batch_size") : default_batch_size;
}

std::optional<uint32_t> TrainOptions::maxInMemoryBatches() const {
  if (!max_in_memory_batches) {
    return std::nullopt;
  }
  // An absent value stays absent; for example, 5000000000 throws an error naming
  // `max_in_memory_batches`.
  return checkedCount(*max_in_memory_batches, "max_in_memory_batches");
}

}  // namespace lumora::automl::axm

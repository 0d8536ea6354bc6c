/*
 * Holds one batch's vectors and rejects, with std::invalid_argument, a list longer than a 32-bit
 * count can hold, so that getBatchSize's narrowing cast never truncates.
 */
#include "lumora/module/TarnBatch.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "lumora/module/Check.h"

namespace lumora {

TarnBatch::TarnBatch(std::vector<TarnVector> vectors) : vectors_(std::move(vectors)) {
  LUMORA_CHECK_ARG(vectors_.size() <= std::numeric_limits<uint32_t>::max(),
                   fmt::format("A batch holds at most {} vectors, but got {}.",
                               std::numeric_limits<uint32_t>::max(), vectors_.size()));
}

uint32_t TarnBatch::getBatchSize() const { return static_cast<uint32_t>(vectors_.size()); }

}  // namespace lumora

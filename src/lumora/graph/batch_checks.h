#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace lumora {
class TarnBatch;
}  // namespace lumora

namespace lumora::tarn {

/**
 * Checks every vector of `batch`, in order, against dimension `dim`: sparse ids below it, dense
 * lengths equal to it, and, with `num_nonzeros_range` (minimum, maximum), a length within it.
 * The first failure raises std::invalid_argument whose text starts with `name`.
 */
void verifyBatchVectors(const TarnBatch& batch, uint32_t dim,
                        std::optional<std::pair<uint32_t, uint32_t>> num_nonzeros_range,
                        const std::string& name);

}  // namespace lumora::tarn

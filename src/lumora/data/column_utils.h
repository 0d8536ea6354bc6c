#pragma once

#include <cstdint>
#include <vector>

namespace lumora::data {

/**
 * Checks that `permutation` holds every index below `num_rows` exactly once, as column shuffles
 * require.
 * @throws std::invalid_argument "Size of permutation must match the number of rows." when its
 *         length differs, and "Permutation must hold every row index exactly once." otherwise
 */
void checkPermutation(const std::vector<uint64_t>& permutation, uint64_t num_rows);

/// @throws std::invalid_argument "invalid split offset <offset> for column of length <rows>."
void checkSplitOffset(uint64_t offset, uint64_t num_rows);

/// @throws std::invalid_argument when a column is given dimension 0.
void checkDimensionPositive(uint64_t dim);

}  // namespace lumora::data

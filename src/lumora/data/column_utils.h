#pragma once

#include <cstdint>
#include <string>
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

/// "Invalid token <value>: tokens are integers from 0 to 4294967295." (`value` as written).
std::string invalidTokenMessage(const std::string& value);

/**
 * Tokens from integers of a wider type, in order, so that no value wraps into another token.
 * @throws std::invalid_argument `invalidTokenMessage` for the first value below 0 or above
 *         4294967295
 */
std::vector<uint32_t> checkedTokens(const int64_t* values, uint64_t size);
std::vector<uint32_t> checkedTokens(const uint64_t* values, uint64_t size);

}  // namespace lumora::data

/*
 * Validation shared by the column classes and their Python bindings. The permutation, split-offset
 * and dimension checks throw std::invalid_argument through LUMORA_CHECK_ARG. The file also builds
 * the invalid-token message and converts 64-bit integers into u32 tokens, refusing any value that
 * a plain cast would wrap.
 */
#include "lumora/data/column_utils.h"

#include <fmt/format.h>

#include <limits>
#include <type_traits>

#include "lumora/module/Check.h"

namespace lumora::data {

namespace {

// Both checkedTokens overloads use this. The output is allocated up front and the first bad value
// throws, so no partial vector is returned. Example with int64_t: -1 and 4294967296 are refused,
// while 4294967295 becomes that same token.
template <class Int>
std::vector<uint32_t> checkedTokensOf(const Int* values, uint64_t size) {
  constexpr Int kMaxToken = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> tokens(size);
  for (uint64_t i = 0; i < size; i++) {
    const Int value = values[i];
    bool is_negative = false;
    // Only signed types can be negative. For uint64_t this test is compiled out, since value < 0
    // could never hold there.
    if constexpr (std::is_signed_v<Int>) {
      is_negative = value < 0;
    }
    LUMORA_CHECK_ARG(!is_negative && value <= kMaxToken,
                     invalidTokenMessage(std::to_string(value)));
    tokens[i] = static_cast<uint32_t>(value);
  }
  return tokens;
}

}  // namespace

void checkPermutation(const std::vector<uint64_t>& permutation, uint64_t num_rows) {
  LUMORA_CHECK_ARG(permutation.size() == num_rows,
                   "Size of permutation must match the number of rows.");
  // The parallel move reads each source row once; an index out of range or repeated would read
  // past the storage or a moved-from row, so it is refused before anything moves.
  std::vector<bool> seen(num_rows, false);
  for (uint64_t index : permutation) {
    LUMORA_CHECK_ARG(index < num_rows && !seen[index],
                     "Permutation must hold every row index exactly once.");
    seen[index] = true;
  }
}

void checkSplitOffset(uint64_t offset, uint64_t num_rows) {
  LUMORA_CHECK_ARG(offset < num_rows,
                   fmt::format("invalid split offset {} for column of length {}.", offset,
                               num_rows));
}

void checkDimensionPositive(uint64_t dim) {
  LUMORA_CHECK_ARG(dim > 0, "The dimension of a column must be positive.");
}

std::string invalidTokenMessage(const std::string& value) {
  return fmt::format("Invalid token {}: tokens are integers from 0 to {}.", value,
                     std::numeric_limits<uint32_t>::max());
}

std::vector<uint32_t> checkedTokens(const int64_t* values, uint64_t size) {
  return checkedTokensOf(values, size);
}

std::vector<uint32_t> checkedTokens(const uint64_t* values, uint64_t size) {
  return checkedTokensOf(values, size);
}

}  // namespace lumora::data

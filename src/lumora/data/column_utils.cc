#include "lumora/data/column_utils.h"

#include <fmt/format.h>

#include "lumora/module/Check.h"

namespace lumora::data {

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

}  // namespace lumora::data

#include "lumora/dataset/views/ColumnarInputBatch.h"

#include <fmt/format.h>

#include <stdexcept>

namespace lumora::dataset {

// Defined here so that the class's virtual table has one home.
ColumnarInputBatch::~ColumnarInputBatch() = default;

void ColumnarInputBatch::checkIndex(uint32_t index) const {
  if (index >= size()) {
    throw std::invalid_argument(
        fmt::format("Attempted to access {}-th sample but this batch only contains {} samples.",
                    index, size()));
  }
}

}  // namespace lumora::dataset

/*
 * Wraps each caller row in a MapSampleRef that points at it; rows are neither copied nor reparsed.
 */
#include "lumora/dataset/views/MapBatchRef.h"

namespace lumora::dataset {

MapBatchRef::MapBatchRef(const MapInputBatch& rows) {
  samples_.reserve(rows.size());
  for (const MapInput& row : rows) {
    samples_.emplace_back(row);
  }
}

ColumnarInputSample& MapBatchRef::at(uint32_t index) {
  checkIndex(index);
  return samples_[index];
}

}  // namespace lumora::dataset

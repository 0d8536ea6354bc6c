#pragma once

#include <cstdint>
#include <vector>

#include "lumora/dataset/views/ColumnarInputBatch.h"
#include "lumora/dataset/views/MapSampleRef.h"

namespace lumora::dataset {

/**
 * A batch view over the caller's dictionary rows (batch prediction and explanation). Holds
 * references only; `rows` must outlive the view. Read-only after construction.
 */
class MapBatchRef final : public ColumnarInputBatch {
 public:
  explicit MapBatchRef(const MapInputBatch& rows);

  /// @throws std::invalid_argument for an index past the end (same message as `CsvBatchRef`).
  ColumnarInputSample& at(uint32_t index) override;

  uint32_t size() const override { return static_cast<uint32_t>(samples_.size()); }

 private:
  std::vector<MapSampleRef> samples_;
};

}  // namespace lumora::dataset

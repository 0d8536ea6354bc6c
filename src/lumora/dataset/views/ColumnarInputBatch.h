#pragma once

#include <cstdint>

#include "lumora/dataset/views/ColumnarInputSample.h"

namespace lumora::dataset {

/**
 * A batch of rows addressed by index (`CsvBatchRef`, `MapBatchRef`). Views over the caller's
 * data: the data must outlive the batch.
 *
 * Thread safety: `at` may be called from several threads at once provided each index is used by
 * one thread only (parallel featurization gives every thread its own rows).
 */
class ColumnarInputBatch {
 public:
  /**
   * The row at `index`; the reference lives as long as the batch.
   * @throws std::invalid_argument "Attempted to access <index>-th sample but this batch only
   *         contains <size> samples." when `index >= size()`, and the row type's own errors.
   */
  virtual ColumnarInputSample& at(uint32_t index) = 0;

  /// Number of rows.
  virtual uint32_t size() const = 0;

  virtual ~ColumnarInputBatch();

 protected:
  /// Throws the out-of-range message of `at` unless `index < size()`.
  void checkIndex(uint32_t index) const;
};

}  // namespace lumora::dataset

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lumora/module/TarnBatch.h"

namespace lumora::dataset {

/**
 * Turns a chunk of raw text lines into one `TarnBatch` per output dataset; the dataset loader
 * drives it chunk by chunk. Held through shared pointers; implementations: `TabularFeaturizer`
 * (delimited tables), `SvmFeaturizer` and `ClickThroughFeaturizer`.
 *
 * Thread safety: a featurizer is called from one thread at a time; it may use OpenMP threads
 * inside `featurize`.
 *
 * Saving: featurizers that can be saved are registered with cereal under their qualified name
 * with `Featurizer` as base; the base adds no bytes.
 */
class Featurizer {
 public:
  /**
   * Featurizes `lines`, one row each (header excluded).
   * @return one batch per dataset, all of equal length
   */
  virtual std::vector<TarnBatch> featurize(const std::vector<std::string>& lines) = 0;

  /// Whether the first line of a source is a header for `processHeader` rather than a row.
  virtual bool expectsHeader() const = 0;

  /// Takes in the header line of a source; may be called again with the same header.
  virtual void processHeader(const std::string& header) = 0;

  /// Number of batches that `featurize` returns.
  virtual uint32_t getNumDatasets() const = 0;

  virtual ~Featurizer() = default;

  /**
   * The dimension of each dataset's vectors, in dataset order.
   * @throws NotImplemented "Cannot get the dimensions for this featurizer" unless overridden.
   */
  virtual std::vector<uint32_t> getDimensions() const;
};

}  // namespace lumora::dataset

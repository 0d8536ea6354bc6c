#pragma once

#include <memory>
#include <vector>

#include "lumora/module/TarnVector.h"

namespace lumora::dataset {

class ColumnarInputSample;
class HeaderColumnMap;
class SegmentedFeatureVector;

/**
 * The last step of the per-row work of `TabularFeaturizer`: given the segmented vector that each
 * block group built for one row (in the featurizer's group order) and the row itself, decides how
 * many samples the row contributes and which `TarnVector` each dataset receives for each of them.
 *
 * Thread safety: `augment` runs for many rows at once from the featurizer's parallel loop, so
 * any state it shares between rows must be guarded by the augmentation. The segmented vectors
 * and the returned lists belong to the calling thread. `updateColumnNumbers` runs on the driving
 * thread outside parallel regions.
 *
 * Saving: every augmentation that can be saved is registered with cereal under its qualified
 * name with `Augmentation` as base; the base adds no bytes.
 */
class Augmentation {
 public:
  /**
   * @param segmented_vectors one per block group, in group order; an augmentation may add
   *                          features to them while it builds its samples
   * @param input_sample      the row the vectors were built from
   * @return one list per segmented vector, in the same order; all lists have the same length,
   *         the number of samples the row contributes
   */
  virtual std::vector<std::vector<TarnVector>> augment(
      std::vector<std::shared_ptr<SegmentedFeatureVector>>& segmented_vectors,
      ColumnarInputSample& input_sample) = 0;

  /// Resolves the augmentation's named columns once the header of the source is known.
  virtual void updateColumnNumbers(const HeaderColumnMap& column_number_map) = 0;

  virtual ~Augmentation();
};

}  // namespace lumora::dataset

#pragma once

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <memory>
#include <vector>

#include "lumora/dataset/featurizers/Augmentation.h"

namespace lumora::dataset {

/**
 * The default augmentation of `TabularFeaturizer`: every row contributes one sample, in which
 * every dataset receives its segmented vector converted unchanged. Stateless, so any number of
 * threads may use one instance.
 *
 * Saved (registered as "lumora::dataset::NoOpAugmentation"): no fields.
 */
class NoOpAugmentation final : public Augmentation {
 public:
  NoOpAugmentation() = default;

  static std::shared_ptr<NoOpAugmentation> make();

  /// Entry i is a one-element list holding `toTarnVector` of segmented vector i.
  std::vector<std::vector<TarnVector>> augment(
      std::vector<std::shared_ptr<SegmentedFeatureVector>>& segmented_vectors,
      ColumnarInputSample& input_sample) final;

  /// Does nothing: the augmentation reads no column.
  void updateColumnNumbers(const HeaderColumnMap& column_number_map) final {}

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);
};

}  // namespace lumora::dataset

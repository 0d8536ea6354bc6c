/*
 * Implements the pass-through augmentation. `augment` converts each segmented vector once into a
 * one-sample list. `save` and `load` write and read nothing, so a loaded instance behaves like a
 * new one.
 */
#include "lumora/dataset/featurizers/NoOpAugmentation.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>

#include "lumora/dataset/vectors/SegmentedFeatureVector.h"

namespace lumora::dataset {

std::shared_ptr<NoOpAugmentation> NoOpAugmentation::make() {
  return std::make_shared<NoOpAugmentation>();
}

std::vector<std::vector<TarnVector>> NoOpAugmentation::augment(
    std::vector<std::shared_ptr<SegmentedFeatureVector>>& segmented_vectors,
    ColumnarInputSample& input_sample) {
  std::vector<std::vector<TarnVector>> samples(segmented_vectors.size());
  for (size_t i = 0; i < segmented_vectors.size(); i++) {
    samples[i].push_back(segmented_vectors[i]->toTarnVector());
  }
  return samples;
}

void NoOpAugmentation::save(cereal::BinaryOutputArchive& archive) const {}

void NoOpAugmentation::load(cereal::BinaryInputArchive& archive) {}

}  // namespace lumora::dataset

// Both registrations are needed to save and load this type through an `Augmentation` pointer.
CEREAL_REGISTER_TYPE(lumora::dataset::NoOpAugmentation)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::Augmentation,
                                     lumora::dataset::NoOpAugmentation)

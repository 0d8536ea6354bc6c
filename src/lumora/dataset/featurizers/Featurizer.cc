/*
 * Provides the default `getDimensions`, which throws `NotImplemented` unless a featurizer
 * overrides it.
 */
#include "lumora/dataset/featurizers/Featurizer.h"

#include "lumora/module/Exceptions.h"

namespace lumora::dataset {

std::vector<uint32_t> Featurizer::getDimensions() const {
  throw NotImplemented("Cannot get the dimensions for this featurizer");
}

}  // namespace lumora::dataset

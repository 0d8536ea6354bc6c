#include "lumora/dataset/featurizers/Augmentation.h"

namespace lumora::dataset {

// Defined here so that the vtable and type information live in one object file.
Augmentation::~Augmentation() = default;

}  // namespace lumora::dataset

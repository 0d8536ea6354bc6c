#include "lumora/dataset/views/ColumnarInputSample.h"

namespace lumora::dataset {

// Defined here so that the class's virtual table has one home.
ColumnarInputSample::~ColumnarInputSample() = default;

}  // namespace lumora::dataset

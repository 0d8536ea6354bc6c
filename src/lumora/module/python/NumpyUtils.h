#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <vector>

#include "lumora/module/file_utils.h"

namespace lumora::python {

/// Checks a numpy array's shape against `expected` (see the plain-extent overload).
inline void checkNumpyArrayShape(const std::vector<uint32_t>& expected,
                                 const pybind11::array& array) {
  std::vector<int64_t> shape(array.shape(), array.shape() + array.ndim());
  lumora::checkNumpyArrayShape(expected, shape);
}

}  // namespace lumora::python

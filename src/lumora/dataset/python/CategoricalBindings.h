#pragma once

#include <pybind11/pybind11.h>

namespace lumora::dataset::python {

/**
 * Adds the abstract `AbstractCategoricalBlock` to `dataset_internal`, then `NumericalId` to
 * `dataset.blocks`; needs `Block` registered first.
 */
void createCategoricalBlockBindings(pybind11::module_& dataset_internal,
                                    pybind11::module_& dataset);

}  // namespace lumora::dataset::python

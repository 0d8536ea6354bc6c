#pragma once

#include <pybind11/pybind11.h>

namespace lumora::automl::python {

/// Adds the AutoML model to `tarn`.
void createAxmModelBindings(pybind11::module_& module);

/// Creates `tarn.models`.
void createModelsSubmodule(pybind11::module_& module);

/// Creates `tarn.distributed_preprocessing`.
void createDistributedPreprocessingSubmodule(pybind11::module_& module);

/// Creates `tarn.types`.
void createTypesSubmodule(pybind11::module_& module);

/// Creates `tarn.temporal`.
void createTemporalSubmodule(pybind11::module_& module);

}  // namespace lumora::automl::python

#pragma once

#include <pybind11/pybind11.h>

namespace lumora::automl::python {

/// Adds the AutoML model to `tarn`.
void createAxmModelBindings(pybind11::module_& module);

/// Creates `tarn.models`.
void createModelsSubmodule(pybind11::module_& module);

/// Creates `tarn.distributed_preprocessing`.
void createDistributedPreprocessingSubmodule(pybind11::module_& module);

/**
 * Creates `tarn.types` with only its base class `ColumnType`, so that signatures bound before
 * `createTypesSubmodule` (the AutoML model's) can name it.
 */
void declareTypesSubmodule(pybind11::module_& module);

/// Fills `tarn.types` (declaring it first when `declareTypesSubmodule` was not called).
void createTypesSubmodule(pybind11::module_& module);

/// Creates `tarn.temporal` with only its class `TemporalConfig`; see `declareTypesSubmodule`.
void declareTemporalSubmodule(pybind11::module_& module);

/// Fills `tarn.temporal` (declaring it first when `declareTemporalSubmodule` was not called).
void createTemporalSubmodule(pybind11::module_& module);

}  // namespace lumora::automl::python

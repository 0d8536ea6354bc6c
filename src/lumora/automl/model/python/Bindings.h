#pragma once

#include <pybind11/pybind11.h>

namespace lumora::automl::python {

/**
 * Adds `ColdStartDataSource` to `dataset`; runs while the dataset submodule is created, right
 * after its base `DataSource` is registered.
 */
void createColdStartDataSourceBindings(pybind11::module_& dataset);

/// Adds the AutoML model to `tarn`.
void createAxmModelBindings(pybind11::module_& module);

/**
 * Creates `tarn.models` with only its class `TabularDatasetFactory`, so that signatures bound
 * before `createModelsSubmodule` (the AutoML model's) can name it.
 */
void declareModelsSubmodule(pybind11::module_& module);

/// Fills `tarn.models` (declaring it first when `declareModelsSubmodule` was not called).
void createModelsSubmodule(pybind11::module_& module);

/// Creates `tarn.distributed_preprocessing` with only `ColdStartMetaData`; see above.
void declareDistributedPreprocessingSubmodule(pybind11::module_& module);

/// Fills `tarn.distributed_preprocessing` (declaring it first when needed).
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

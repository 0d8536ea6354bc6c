#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace lumora::dataset::python {

/// Registers classes of a higher layer derived from `DataSource` on `dataset`.
using DataSourceSubclassBindings = std::function<void(pybind11::module_& dataset)>;

/**
 * Creates `dataset_internal`, `dataset` and `dataset.blocks` on the root. `data_source_subclasses`
 * (when set) runs right after `DataSource` is registered, before `FileDataSource`.
 */
void createDatasetSubmodule(pybind11::module_& module,
                            const DataSourceSubclassBindings& data_source_subclasses = {});

/// Adds `DataSource` (subclassable from Python), then the subclasses of `data_source_subclasses`,
/// then `FileDataSource` to `dataset`.
void createDataSourceBindings(pybind11::module_& dataset,
                              const DataSourceSubclassBindings& data_source_subclasses = {});

}  // namespace lumora::dataset::python

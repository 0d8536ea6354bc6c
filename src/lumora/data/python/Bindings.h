#pragma once

#include <pybind11/pybind11.h>

namespace lumora::data::python {

/// Fills `data`: `ColumnMap`, the `columns` and `transformations` submodules, `ColumnMapIterator`.
void createDataSubmodule(pybind11::module_& data);

/// Creates `data.columns` with `Column`, `Dimension` and the six concrete column classes.
void createColumnsSubmodule(pybind11::module_& data);

/// Creates `data.transformations`.
void createTransformationsSubmodule(pybind11::module_& data);

}  // namespace lumora::data::python

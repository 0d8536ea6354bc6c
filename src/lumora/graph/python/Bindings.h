#pragma once

#include <pybind11/pybind11.h>

namespace lumora::tarn::python {

/// Creates `tarn.nn` and `tarn.nn.losses`.
void createTarnNnSubmodule(pybind11::module_& module);

/// Creates `tarn.nn.losses` inside `nn`.
void createLossesSubmodule(pybind11::module_& nn);

/// Creates `tarn.callbacks`.
void createCallbacksSubmodule(pybind11::module_& module);

}  // namespace lumora::tarn::python

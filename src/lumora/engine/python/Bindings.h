#pragma once

#include <pybind11/pybind11.h>

namespace lumora::tarn::python {

/// Adds the training configurations to `tarn`.
void createTrainConfigBindings(pybind11::module_& module);

/// Creates `tarn_v2.nn`.
void createTarnV2NnSubmodule(pybind11::module_& module);

/// Adds the trainer to `tarn_v2.train`.
void createTrainerBindings(pybind11::module_& module);

/// Creates `tarn_v2.train.callbacks`.
void createTrainCallbacksSubmodule(pybind11::module_& module);

/// Adds distributed training to `tarn_v2.train`.
void createDistributedTrainingBindings(pybind11::module_& module);

}  // namespace lumora::tarn::python

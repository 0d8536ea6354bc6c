#pragma once

#include <pybind11/pybind11.h>

#include "lumora/automl/model/BackendOutput.h"

namespace lumora::automl::python {

/**
 * The Python object of a backend result, taking its arrays over without copying: None; a
 * history as a dictionary of lists; a class as an int; classes as a uint32 array; activations
 * as a float32 array, or the tuple (uint32 ids, float32 activations) when ids come with them.
 */
pybind11::object toPython(axm::BackendOutput&& output);

}  // namespace lumora::automl::python

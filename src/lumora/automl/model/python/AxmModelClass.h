#pragma once

#include <pybind11/pybind11.h>

#include "lumora/engine/nn/model/ParameterMap.h"

namespace lumora::automl {
/// The option map is the engine's; the AutoML model names it as its own.
using tarn::nn::model::ParameterMap;
}  // namespace lumora::automl

namespace lumora::automl::python {

/// Registers `AxmModel` on `tarn` (after `TrainOptions`, which its `train` defaults to).
void createAxmModelClass(pybind11::module_& module);

/**
 * The option map of a Python options dictionary, in the dictionary's order: True/False as bool,
 * other ints as u32, floats as f32, str as text, lists as i32 lists.
 * @throws std::invalid_argument "Keys of parameters map must be strings." and "Invalid type
 *         '<type>'. ..." for another value type; pybind11::cast_error for values out of range
 */
ParameterMap toParameterMap(const pybind11::dict& options);

}  // namespace lumora::automl::python

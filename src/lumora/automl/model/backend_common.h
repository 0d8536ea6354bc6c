#pragma once

/**
 * What every AutoML backend header starts from: the backend interface, the option map its
 * constructor reads (named as the AutoML model's own) and the archive types of its saved body.
 */

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumora/automl/model/AXMBackend.h"
#include "lumora/engine/nn/model/ParameterMap.h"

namespace lumora::automl {
/// The option map is the engine's; the AutoML model names it as its own.
using tarn::nn::model::ParameterMap;
}  // namespace lumora::automl

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

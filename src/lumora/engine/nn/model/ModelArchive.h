#pragma once

#include <cereal/cereal.hpp>

#include "lumora/engine/nn/model/Model.h"

/**
 * The class version of `Model` in binary archives. Included by every file that writes or reads a
 * model inside a larger archive (as a shared pointer in another class's body), so that all of
 * them agree on the version written once per archive.
 */
CEREAL_CLASS_VERSION(lumora::tarn::nn::model::Model, 5)

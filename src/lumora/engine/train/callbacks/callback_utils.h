#pragma once

#include <string>

#include "lumora/engine/train/History.h"

namespace lumora::tarn::train::callbacks {

/**
 * The latest value of `metric` in `history`.
 * @throws std::invalid_argument "Unable to find metric: '<metric>'." when the history has no
 *         such key or its list is empty
 */
float lastHistoryValue(const History& history, const std::string& metric);

}  // namespace lumora::tarn::train::callbacks

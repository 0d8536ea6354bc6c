#pragma once

#include "lumora/engine/train/metrics/TopKMetric.h"

namespace lumora::tarn::train::metrics {

/**
 * The share of the k highest output neurons of each sample that are positive labels (label
 * activation > 0): correct / total, where every sample adds k to total even when its output row
 * has fewer than k entries. 0 before any sample. Higher is better.
 */
using PrecisionAtK = TopKMetric<HitTotal::kPredictions>;

}  // namespace lumora::tarn::train::metrics

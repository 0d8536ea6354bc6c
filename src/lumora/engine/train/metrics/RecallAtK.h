#pragma once

#include "lumora/engine/train/metrics/TopKMetric.h"

namespace lumora::tarn::train::metrics {

/**
 * The share of positive label entries (activation > 0) found among the k highest output neurons
 * of their sample: correct / total, total counting every positive label entry; a sample without
 * positive labels adds nothing. 0 before any label. Higher is better.
 */
using RecallAtK = TopKMetric<HitTotal::kPositiveLabels>;

}  // namespace lumora::tarn::train::metrics

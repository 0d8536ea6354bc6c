#pragma once

#include "lumora/engine/train/metrics/MachTopKMetric.h"

namespace lumora::tarn::train::metrics {

/**
 * The share of decoded entities that are positive labels: each sample decodes its output over
 * the hashed buckets into at most k entities (`MachIndex::decode` over the `num_buckets_to_eval`
 * best non-empty buckets); correct counts those that are positive labels (activation > 0 in the
 * label row, which holds entity ids), total the entities decoded. 0 before any entity. Higher is
 * better.
 */
using MachPrecision = MachTopKMetric<HitTotal::kPredictions>;

}  // namespace lumora::tarn::train::metrics

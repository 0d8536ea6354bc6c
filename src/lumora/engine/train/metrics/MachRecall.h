#pragma once

#include "lumora/engine/train/metrics/MachTopKMetric.h"

namespace lumora::tarn::train::metrics {

/**
 * The share of positive label entities (activation > 0 in the label row, which holds entity
 * ids) found among the at most k entities each sample decodes from its output over the hashed
 * buckets (`MachIndex::decode` over the `num_buckets_to_eval` best non-empty buckets); total
 * counts every positive label entry. 0 before any label. Higher is better.
 */
using MachRecall = MachTopKMetric<HitTotal::kPositiveLabels>;

}  // namespace lumora::tarn::train::metrics

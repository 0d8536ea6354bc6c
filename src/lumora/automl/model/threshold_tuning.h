#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumora/module/TarnVector.h"

/**
 * Choice of the decision threshold of a two-class model: of the candidates t / 1000 (as f32) for
 * t = 1 … 999, the one whose predictions score best under a first-generation metric, where a row
 * is predicted as class 1 ([0, 1]) exactly when the activation of output neuron 1 is at least the
 * candidate, else as class 0 ([1, 0]).
 *
 * The best value is the first candidate that the metric's `betterThan` prefers to its `worst`
 * value, then each candidate strictly better than the best so far; so among candidates of equal
 * value the smallest wins, whatever the number of threads. The result is absent only when no
 * candidate scores at least the worst value (every value NaN, say).
 */
namespace lumora::automl::axm::utils {

/// The smallest candidate number 1 … 999 and the largest; the threshold of t is t / 1000.
constexpr uint32_t kMinThresholdCandidate = 1;
constexpr uint32_t kMaxThresholdCandidate = 999;

/// The candidate threshold t / 1000 as f32, as every comparison uses it.
inline float candidateThreshold(uint32_t t) { return static_cast<float>(t) / 1000.0F; }

/**
 * The best threshold for rows given by the activation of neuron 1 and the label vector of each
 * (`labels[i]` belongs to `activations[i]`; the vectors are only read). Counter metrics
 * (categorical accuracy, precision@k, recall@k, f-measure) are scored for all candidates at once
 * from per-row counts bucketed by how many candidates each row reaches; the other metrics
 * through `tuneThresholdLiteral`. Both give the same threshold.
 * @throws std::invalid_argument "'<name>' is not a valid metric." and the other errors of
 *         `tarn::makeMetric`
 */
std::optional<float> tuneThreshold(const std::vector<float>& activations,
                                   const std::vector<const TarnVector*>& labels,
                                   const std::string& metric_name);

/**
 * The same by definition: every candidate, in parallel, records every row's prediction into a
 * metric of its own and is scored by that metric's value.
 */
std::optional<float> tuneThresholdLiteral(const std::vector<float>& activations,
                                          const std::vector<const TarnVector*>& labels,
                                          const std::string& metric_name);

}  // namespace lumora::automl::axm::utils

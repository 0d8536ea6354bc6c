#pragma once

#include <array>
#include <string_view>

namespace lumora::telemetry {

/// The one label of every family: which process the samples come from.
inline constexpr std::string_view kInstanceLabel = "lumora_instance_uuid";

/// The path the scraper reads.
inline constexpr std::string_view kMetricsPath = "/metrics";

/// Bucket upper bounds in seconds of the calls that answer interactively.
inline constexpr std::array<double, 9> kInferenceBounds = {0.0001, 0.0003, 0.001, 0.003, 0.01,
                                                           0.03,   0.1,    0.3,   1.0};

/// Bucket upper bounds in seconds of the calls that go over a whole dataset.
inline constexpr std::array<double, 9> kDatasetBounds = {10,   30,    100,   300,   1000,
                                                         3000, 10000, 30000, 100000};

/** Name, help text and bucket bounds of one latency histogram. */
struct HistogramSpec {
  std::string_view name;
  std::string_view help;
  const std::array<double, 9>& bounds;
};

inline constexpr HistogramSpec kPredictionHistogram{
    "lumora_axm_prediction_duration_seconds", "Inference end to end latency.", kInferenceBounds};

inline constexpr HistogramSpec kBatchPredictionHistogram{
    "lumora_axm_batch_prediction_duration_seconds",
    "Batch inference end to end latency. All predictions in a batch will be added to this "
    "histogram independently and are considered to have the same end to end latency as the "
    "entire batch.",
    kInferenceBounds};

inline constexpr HistogramSpec kExplanationHistogram{
    "lumora_axm_explanation_duration_seconds", "Explanation end to end latency.", kInferenceBounds};

inline constexpr HistogramSpec kEvaluationHistogram{
    "lumora_axm_evaluation_duration_seconds", "Evaluation end to end latency.", kDatasetBounds};

inline constexpr HistogramSpec kTrainingHistogram{"lumora_axm_training_duration_seconds",
                                                  "Training end to end latency.", kDatasetBounds};

}  // namespace lumora::telemetry

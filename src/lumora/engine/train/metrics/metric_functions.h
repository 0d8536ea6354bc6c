#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumora/engine/train/History.h"
#include "lumora/engine/train/metrics/Metric.h"

namespace lumora::tarn::nn::model {
class Model;
}  // namespace lumora::tarn::nn::model

namespace lumora::tarn::train::metrics {

/**
 * One metric per name over the model's single output and label, keyed `prefix` + name:
 * "categorical_accuracy", "loss", "precision@<k>", "recall@<k>" (k a positive number without
 * leading zeros) and "f_measure(0?<digits>)" (threshold from the text after "(", beta 1). A
 * repeated name keeps the later metric.
 * @throws std::invalid_argument "Can only specify metrics by their name for models with a single
 *         loss function which is applied to a single output/label." unless the model has one
 *         loss over one output and one label; "Metric '<name>' is not yet supported." for any
 *         other name; the float-conversion errors for an unparsable threshold
 */
MetricMap fromMetricNames(const std::shared_ptr<nn::model::Model>& model,
                          const std::vector<std::string>& names, const std::string& prefix);

/**
 * The metrics of `metrics` in the map's order, each renamed after its key (a metric handed to a
 * trainer takes the name it was handed under).
 */
MetricList toMetricList(const MetricMap& metrics);

/**
 * Records samples 0 … batch_size − 1 on every metric, in list order per sample, in one OpenMP
 * loop. An exception of any record is rethrown after the loop (the last one caught wins).
 */
void recordBatch(const MetricList& metrics, uint32_t batch_size);

/// `Metric::reset` on every metric.
void reset(const MetricList& metrics);

/**
 * "<name>=<value> " for every metric in list order, values as a default float stream writes
 * them (six significant digits); empty for an empty list.
 */
std::string summarize(const MetricList& metrics);

/// Appends every metric's value to history[name].
void updateHistory(const MetricList& metrics, History& history);

}  // namespace lumora::tarn::train::metrics

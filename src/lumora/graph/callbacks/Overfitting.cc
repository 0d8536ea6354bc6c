/*
 * Implements the overfitting stop. The constructor refuses a threshold that is not better than the
 * metric's worst value. Training start checks that the metric is among the train metrics. Each
 * epoch end reads the metric's latest training value and sets the stop flag once that value
 * exceeds the threshold.
 */
#include "lumora/graph/callbacks/Overfitting.h"

#include <iostream>
#include <stdexcept>

#include "lumora/engine/train/Metric.h"
#include "lumora/graph/GraphTrainState.h"
#include "lumora/graph/callbacks/callback_output.h"

namespace lumora::tarn {

Overfitting::Overfitting(const std::string& monitored_metric, float threshold)
    : metric_(makeMetric(monitored_metric)), threshold_(threshold) {
  if (!metric_->betterThan(threshold_, metric_->worst())) {
    throw std::invalid_argument("Invalid threshold " + std::to_string(threshold_) +
                                " for metric " + metric_->name() + ".");
  }
}

void Overfitting::onTrainBegin(TarnGraph& /*graph*/, GraphTrainState& state) {
  const std::string name = metric_->name();
  // Null entries are skipped, and a single match by name is enough.
  for (const auto& metric : state.train_metrics) {
    if (metric != nullptr && metric->name() == name) {
      return;
    }
  }
  throw std::invalid_argument("Metric: " + name + " not found in training metrics.");
}

void Overfitting::onEpochEnd(TarnGraph& /*graph*/, GraphTrainState& state) {
  const std::string name = metric_->name();
  double value = lastValue(state.train_metric_history, name,
                           "Could not find metric name '" + name + "' in list of computed metrics.");
  // This is a plain greater-than whatever betterThan says, so a value equal to the threshold keeps
  // training going, and the flag is only ever set here.
  if (value > static_cast<double>(threshold_)) {
    state.stop_training = true;
    std::cout << "Reached threshold " << threshold_ << " for training metric " << name
              << ", stopping training. " << std::endl;
  }
}

}  // namespace lumora::tarn

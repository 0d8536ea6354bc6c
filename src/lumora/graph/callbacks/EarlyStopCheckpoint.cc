/*
 * Carries early stopping and best-model checkpointing across epoch ends, using a Metric to decide
 * which direction counts as better. onTrainBegin must run before onEpochEnd; it picks the metric
 * and resets best and previous to the metric's worst value, while the patience counter, the
 * adjustment count and the total time keep their values. Each epoch end compares the latest
 * validation value, may change the learning rate or the stop flag in the shared GraphTrainState,
 * saves the graph on a new best and adds the last epoch time to the total.
 */
#include "lumora/graph/callbacks/EarlyStopCheckpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "lumora/engine/train/Metric.h"
#include "lumora/graph/GraphTrainState.h"
#include "lumora/graph/TarnGraph.h"
#include "lumora/graph/callbacks/callback_output.h"
#include "lumora/module/Check.h"

namespace lumora::tarn {

EarlyStopCheckpoint::EarlyStopCheckpoint(std::string model_save_path,
                                         std::optional<std::string> monitored_metric,
                                         uint32_t patience, uint32_t max_lr_adjustments,
                                         float lr_multiplier, float min_delta,
                                         std::string compare_against,
                                         std::optional<double> time_out)
    : monitored_metric_(std::move(monitored_metric)),
      model_save_path_(std::move(model_save_path)),
      patience_(patience),
      max_lr_adjustments_(max_lr_adjustments),
      lr_multiplier_(lr_multiplier),
      min_delta_(std::abs(static_cast<double>(min_delta))),
      compare_against_(std::move(compare_against)),
      time_out_(time_out) {
  LUMORA_CHECK_ARG(patience_ > 0, "Patience should be greater than 0.");
  LUMORA_CHECK_ARG(compare_against_ == "best" || compare_against_ == "prev",
                   "'compare_against' should be one of 'best' or 'prev'.");
  LUMORA_CHECK_ARG(lr_multiplier > 0, "'lr_multiplier' should be > 0.");
  LUMORA_CHECK_ARG(!time_out_ || !(*time_out_ < 0), "'time_out' cannot be negative.");
}

void EarlyStopCheckpoint::onTrainBegin(TarnGraph& /*graph*/, GraphTrainState& state) {
  const auto& names = state.validation_metric_names;
  std::shared_ptr<Metric> metric;
  // A named metric must be among the validation metric names; without a name there must be exactly
  // one name, and that one is used.
  if (monitored_metric_) {
    LUMORA_CHECK_ARG(std::find(names.begin(), names.end(), *monitored_metric_) != names.end(),
                     "EarlyStopCheckpoint: Could not find metric " + *monitored_metric_ +
                         " in list of provided validation metrics.");
    metric = makeMetric(*monitored_metric_);
  } else {
    LUMORA_CHECK_ARG(names.size() == 1,
                     "Cannot infer a validation metric to track for EarlyStopCheckpoint. This is "
                     "either from not setting up validation, not passing in a validation metric, "
                     "or passing in too many validation metrics.");
    metric = makeMetric(names.front());
  }
  metric_ = std::move(metric);
  // Starting both at the worst value lets the first real value count as better.
  best_ = previous_ = metric_->worst();
}

void EarlyStopCheckpoint::onEpochEnd(TarnGraph& graph, GraphTrainState& state) {
  LUMORA_CHECK_STATE(metric_ != nullptr,
                     "EarlyStopCheckpoint: training must begin before an epoch can end.");
  const std::string name = metric_->name();
  LUMORA_CHECK_ARG(!state.validation_metric_history.empty(),
                   "No validation metrics found. Remember to specify validation with metrics in "
                   "the TrainConfig.");
  const double value = lastValue(
      state.validation_metric_history, name,
      "Could not find metric name '" + name + "' in list of computed validation metrics.");

  const double reference = compare_against_ == "prev" ? previous_ : best_;
  // An improvement needs both a gap of at least min_delta and the better direction. With min_delta
  // 0.01, a reference of 0.80 and a value of 0.805 on a higher-is-better metric, this is not an
  // improvement and the counter grows.
  const bool improved =
      std::abs(value - reference) >= min_delta_ && metric_->betterThan(value, reference);
  if (improved) {
    epochs_without_improvement_ = 0;
  } else if (++epochs_without_improvement_ == patience_) {
    if (lr_adjustments_ == max_lr_adjustments_) {
      state.stop_training = true;
      printAndLog(
          "EarlyStopCheckpoint callback has made the maximum number of learning rate "
          "adjustments. Terminating training.");
    } else {
      // For example, a rate of 0.01 with multiplier 0.5 becomes 0.005. Resetting the counter
      // afterwards means another patience epochs must pass before the next change.
      const double next = static_cast<double>(state.learning_rate) * lr_multiplier_;
      printAndLog(fmt::format(
          "EarlyStopCheckpoint: Validation metric has not improved for {} consecutive epochs. "
          "Lowering the learning rate from {} to {}.",
          epochs_without_improvement_, state.learning_rate, next));
      state.learning_rate = static_cast<float>(next);
      ++lr_adjustments_;
      epochs_without_improvement_ = 0;
    }
  }

  // Saving ignores min_delta, so any gain over the best value writes the model, even one too small
  // to reset patience.
  if (metric_->betterThan(value, best_)) {
    best_ = value;
    graph.save(model_save_path_);
  }

  // An empty list of epoch times adds nothing to the total.
  total_training_time_ += state.epoch_times.empty() ? 0.0 : state.epoch_times.back();
  if (time_out_ && total_training_time_ > *time_out_) {
    state.stop_training = true;
    printAndLog("EarlyStopCheckpoint callback terminating training due to time_out.");
  }
  // previous_ is updated last so that the "prev" comparison always uses the prior epoch's value.
  previous_ = value;
}

}  // namespace lumora::tarn

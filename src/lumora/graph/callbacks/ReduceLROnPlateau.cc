/*
 * Lowers the learning rate when the metric plateaus, checked per batch. Each batch end compares
 * the latest running value with the best seen so far, counts batches without improvement, and
 * scales the rate by factor once patience is reached. The best value starts at the metric's worst.
 * The best value, counters and cooldown live in the object, so they carry over between runs.
 */
#include "lumora/graph/callbacks/ReduceLROnPlateau.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "lumora/engine/train/Metric.h"
#include "lumora/graph/GraphTrainState.h"
#include "lumora/graph/callbacks/callback_output.h"
#include "lumora/module/Check.h"

namespace lumora::tarn {

ReduceLROnPlateau::ReduceLROnPlateau(const std::string& monitored_metric, float factor,
                                     uint32_t patience, uint32_t n_total_lr_updates,
                                     float min_delta, uint32_t cooldown, bool verbose)
    : metric_(makeMetric(monitored_metric)),
      factor_(factor),
      patience_(patience),
      n_total_lr_updates_(n_total_lr_updates),
      min_delta_(min_delta),
      cooldown_(cooldown),
      verbose_(verbose),
      best_(metric_->worst()) {
  // Negated comparisons so that NaN is refused too.
  LUMORA_CHECK_ARG(!(factor <= 0) && !std::isnan(factor), "factor should be > 0.");
  LUMORA_CHECK_ARG(patience > 0, "patience should be > 0.");
  LUMORA_CHECK_ARG(n_total_lr_updates > 0, "n_total_lr_updates should be > 0.");
  LUMORA_CHECK_ARG(!(min_delta < 0) && !std::isnan(min_delta), "min_delta should be >= 0.");
}

void ReduceLROnPlateau::onTrainBegin(TarnGraph& /*graph*/, GraphTrainState& state) {
  const std::string name = metric_->name();
  const auto& names = state.train_metric_names;
  LUMORA_CHECK_ARG(std::find(names.begin(), names.end(), name) != names.end(),
                   "ReduceLROnPlateau: Could not find metric " + name +
                       " in list of provided train metrics.");
}

void ReduceLROnPlateau::onBatchEnd(TarnGraph& /*graph*/, GraphTrainState& state) {
  const std::string name = metric_->name();
  const double value =
      lastValue(state.running_train_metric_history, name,
                "Could not find metric name '" + name + "' in list of computed metrics.");
  // A value counts as an improvement only if it differs from the best by at least min_delta and is
  // also better by the metric's rule.
  if (std::abs(value - best_) >= static_cast<double>(min_delta_) &&
      metric_->betterThan(value, best_)) {
    best_ = value;
    batches_without_improvement_ = 0;
  } else {
    ++batches_without_improvement_;
  }
  // Cooldown forces the counter to 0. With cooldown 2, patience 3 and no improvement, a reduction
  // at batch b allows the next one at batch b + 5 at the earliest.
  if (cooldown_remaining_ > 0) {
    --cooldown_remaining_;
    batches_without_improvement_ = 0;
  }
  if (batches_without_improvement_ < patience_) {
    return;
  }
  // After the last allowed reduction, reaching patience stops training and leaves the rate and the
  // counter unchanged.
  if (updates_made_ >= n_total_lr_updates_) {
    state.stop_training = true;
    return;
  }
  ++updates_made_;
  cooldown_remaining_ = cooldown_;
  batches_without_improvement_ = 0;
  // The product is computed in double, e.g. 0.01 * 0.2 gives about 0.002, then narrowed back to
  // float.
  const double next = static_cast<double>(state.learning_rate) * factor_;
  if (verbose_) {
    std::cout << "Scaling down LR from " << state.learning_rate << " to " << next
              << ". Num Updates = " << updates_made_ << std::endl;
  }
  state.learning_rate = static_cast<float>(next);
}

}  // namespace lumora::tarn

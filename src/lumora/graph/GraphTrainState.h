#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumora/engine/train/Metric.h"

namespace lumora::tarn {

/**
 * The training state a first-generation driver hands to every callback hook. Hooks read the
 * metric histories and may replace the learning rate or set the stop flag (never clear it). In
 * every history the last element of a name's list is the current value.
 */
struct GraphTrainState {
  using History = std::unordered_map<std::string, std::vector<double>>;

  float learning_rate = 0;
  uint32_t epoch = 0;       ///< step of epoch-level schedules
  uint32_t batch_step = 0;  ///< step of batch-level schedules
  bool stop_training = false;
  std::vector<double> epoch_times;  ///< seconds; the last is the epoch just ended
  std::vector<std::string> train_metric_names;
  std::vector<std::string> validation_metric_names;
  std::vector<std::shared_ptr<Metric>> train_metrics;
  History train_metric_history;          ///< per epoch, read at epoch end
  History running_train_metric_history;  ///< within the epoch, read at batch end
  History validation_metric_history;     ///< read at epoch end
};

}  // namespace lumora::tarn

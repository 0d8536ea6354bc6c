#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumora::tarn::train {

/**
 * Per-epoch values of a training run, keyed by metric name with the caller's prefix ("train_",
 * "val_"), "epoch_times", "val_times" (whole seconds per epoch and per validation pass) and
 * "learning_rate". Shared by a trainer, its callbacks and the script side; lists only grow.
 */
using History = std::unordered_map<std::string, std::vector<float>>;
using HistoryPtr = std::shared_ptr<History>;

}  // namespace lumora::tarn::train

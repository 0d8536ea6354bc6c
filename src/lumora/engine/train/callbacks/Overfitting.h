#pragma once

#include <string>

#include "lumora/engine/train/callbacks/Callback.h"

namespace lumora::tarn::train::callbacks {

/**
 * Stops training once a metric has reached a threshold: at every epoch end it reads the last
 * value of `metric` from the history and requests a stop when it is at least `threshold`
 * (`maximize`) or at most `threshold` (otherwise). With `freeze_hash_tables` it freezes the
 * model's hash tables when training begins.
 */
class Overfitting final : public Callback {
 public:
  Overfitting(std::string metric, float threshold, bool freeze_hash_tables, bool maximize);

  /// `Model::freezeHashTables`(true) when `freeze_hash_tables`.
  void onTrainBegin() override;

  /// @throws std::invalid_argument "Unable to find metric: '<metric>'." when the history lacks it
  void onEpochEnd() override;

 private:
  std::string metric_;
  float threshold_;
  bool maximize_;
  bool freeze_hash_tables_;
};

}  // namespace lumora::tarn::train::callbacks

/*
 * Stops training once a history metric reaches a threshold, checked at every epoch end through the
 * bound train state; it can also freeze the model's hash tables when training begins.
 */
#include "lumora/engine/train/callbacks/Overfitting.h"

#include <utility>

#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/train/callbacks/callback_utils.h"

namespace lumora::tarn::train::callbacks {

Overfitting::Overfitting(std::string metric, float threshold, bool freeze_hash_tables,
                         bool maximize)
    : metric_(std::move(metric)),
      threshold_(threshold),
      maximize_(maximize),
      freeze_hash_tables_(freeze_hash_tables) {}

void Overfitting::onTrainBegin() {
  if (freeze_hash_tables_) {
    boundModel().freezeHashTables(/* insert_labels_if_not_found= */ true);
  }
}

void Overfitting::onEpochEnd() {
  const float value = lastHistoryValue(boundHistory(), metric_);
  // Equality also stops training, e.g. threshold 0.9 and value 0.9; a NaN value never stops it.
  if (maximize_ ? value >= threshold_ : value <= threshold_) {
    boundTrainState().stopTraining();
  }
}

}  // namespace lumora::tarn::train::callbacks

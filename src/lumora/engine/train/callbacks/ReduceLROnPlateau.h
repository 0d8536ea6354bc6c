#pragma once

#include <cstdint>
#include <string>

#include "lumora/engine/train/callbacks/Callback.h"

namespace lumora::tarn::train::callbacks {

/**
 * Lowers the learning rate when a metric stops improving: at every epoch end it reads the last
 * value of `metric` from the history; after `patience` epochs without an improvement beyond
 * `threshold` (relative to the best value, or absolute) the rate is multiplied by
 * `decay_factor`, never going below `min_lr`, and no further decay happens for `cooldown`
 * epochs. Every epoch end appends the current rate to history["learning_rate"].
 *
 * Best value, patience and cooldown counters carry over between runs of the same callback; the
 * first `cooldown` epochs of a new callback never lower the rate.
 */
class ReduceLROnPlateau final : public Callback {
 public:
  /**
   * @throws std::invalid_argument, checked in this order: "Patience must be > 0.", "Decay factor
   *         must be in the range (0, 1).", "Threshold must be >= 0."
   */
  ReduceLROnPlateau(std::string metric, uint32_t patience, uint32_t cooldown, float decay_factor,
                    float threshold, bool relative_threshold, bool maximize, float min_lr);

  /// @throws std::invalid_argument "Unable to find metric: '<metric>'." when the history lacks it
  void onEpochEnd() override;

  float best() const { return best_; }

 private:
  bool isImprovement(float value) const;

  std::string metric_;
  uint32_t patience_;
  uint32_t cooldown_;
  float decay_factor_;
  float threshold_;
  bool relative_threshold_;
  bool maximize_;
  float min_lr_;
  uint32_t patience_left_;
  uint32_t cooldown_left_;
  float best_;
};

}  // namespace lumora::tarn::train::callbacks

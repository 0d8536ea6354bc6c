#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lumora/module/TarnVector.h"

namespace lumora::tarn {

/**
 * A loss of the first-generation graph: it only writes the output gradients of one sample (no
 * loss value, no state besides the constructor parameters). Read-only while training, so one
 * object serves all threads. Saved as a polymorphic pointer under the kind's registered name.
 */
class LossFunction {
 public:
  virtual ~LossFunction();

  /// The gradient of one output position for (label, activation) in a batch of `batch_size`.
  virtual float elementLossGradient(float label, float activation, uint32_t batch_size) const = 0;

  /**
   * Overwrites every gradient of `output` (which must carry gradients). A sparse label vector
   * gives 0 to the neurons it does not list; a dense one must be at least as long as the output
   * dimension (the graph checks label batches before training).
   */
  void lossGradients(TarnVector& output, const TarnVector& labels, uint32_t batch_size) const;
};

/**
 * The loss named `name`, compared after lower-casing: "categoricalcrossentropyloss",
 * "binarycrossentropyloss"/"bce", "meansquarederror"/"mse" and
 * "weightedmeanabsolutepercentageerror"/"wmape".
 * @throws std::invalid_argument naming `name` as passed for anything else
 */
std::shared_ptr<LossFunction> getLossFunction(const std::string& name);

}  // namespace lumora::tarn

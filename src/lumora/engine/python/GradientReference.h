#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/train/DistributedTrainingWrapper.h"
#include "lumora/module/Check.h"

namespace lumora::tarn::train::python {

/**
 * A view of the gradients held in a distributed training wrapper's model, through which the
 * script side exchanges them with the other workers. It shares the wrapper, so the wrapper (and
 * its model) lives at least as long as any reference to it.
 *
 * Free of the binding layer so that it can be used and tested from C++; the numpy conversion is
 * in the bindings. Not thread-safe, like the wrapper.
 */
class GradientReference {
 public:
  explicit GradientReference(std::shared_ptr<DistributedTrainingWrapper> wrapper)
      : wrapper_(std::move(wrapper)) {
    LUMORA_CHECK_ARG(wrapper_ != nullptr, "A gradient reference needs a wrapper.");
  }

  /// A new flat copy of every op's gradients, in op order (`Model::getFlattenedGradients`).
  std::vector<float> getGradients() const { return wrapper_->model()->getFlattenedGradients(); }

  /**
   * Overwrites the model's gradients from `length` values at `values`, in the order of
   * `getGradients`.
   * @throws std::invalid_argument "Expected <n> parameters in setValues, but received <m>
   *         parameters." before anything is written
   */
  void setGradients(const float* values, uint64_t length) const {
    wrapper_->model()->setFlattenedGradients(values, length);
  }

  const std::shared_ptr<DistributedTrainingWrapper>& wrapper() const { return wrapper_; }

 private:
  std::shared_ptr<DistributedTrainingWrapper> wrapper_;
};

}  // namespace lumora::tarn::train::python

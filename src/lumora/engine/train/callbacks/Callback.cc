#include "lumora/engine/train/callbacks/Callback.h"

#include <stdexcept>
#include <utility>

#include "lumora/module/Check.h"

namespace lumora::tarn::train::callbacks {

namespace {

// A hook of a callback that was never bound (called by hand rather than by a trainer) gets a
// clear error instead of dereferencing an empty pointer.
constexpr const char* kNotBoundMessage = "Callback is not bound to a training run.";

}  // namespace

void Callback::bind(std::shared_ptr<nn::model::Model> model, TrainStatePtr train_state,
                    HistoryPtr history) {
  LUMORA_CHECK_STATE(model_ == nullptr || model_ == model, "Cannot bind callback to new model.");
  model_ = std::move(model);
  train_state_ = std::move(train_state);
  history_ = std::move(history);
}

TrainState& Callback::boundTrainState() const {
  LUMORA_CHECK_STATE(train_state_ != nullptr, kNotBoundMessage);
  return *train_state_;
}

History& Callback::boundHistory() const {
  LUMORA_CHECK_STATE(history_ != nullptr, kNotBoundMessage);
  return *history_;
}

nn::model::Model& Callback::boundModel() const {
  LUMORA_CHECK_STATE(model_ != nullptr, kNotBoundMessage);
  return *model_;
}

}  // namespace lumora::tarn::train::callbacks

/*
 * Defines the per-element gradient of each loss kind and registers the kinds with cereal. Each
 * rule takes the label, the activation and the batch size and divides its result by the batch
 * size. MarginBCE alone holds state, which it saves and loads explicitly. Every kind is registered
 * under a fixed name as a LossFunction, so it can be stored through a base pointer.
 */
#include "lumora/graph/losses.h"

#include <cereal/archives/binary.hpp>
#include <cereal/archives/portable_binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/polymorphic.hpp>

#include <algorithm>
#include <stdexcept>

namespace lumora::tarn {

float CategoricalCrossEntropyLoss::elementLossGradient(float label, float activation,
                                                       uint32_t batch_size) const {
  // Label 1, activation 0.8 and batch 4 give 0.05.
  return (label - activation) / static_cast<float>(batch_size);
}

float BinaryCrossEntropyLoss::elementLossGradient(float label, float activation,
                                                  uint32_t batch_size) const {
  // The comparison is exact: only a label of exactly -1.0 is masked, while -0.999 still gets the
  // usual gradient.
  if (label == -1.0F) {
    return 0.0F;
  }
  return (label - activation) / static_cast<float>(batch_size);
}

float MeanSquaredError::elementLossGradient(float label, float activation,
                                            uint32_t batch_size) const {
  const float difference = label - activation;
  // The error is doubled by adding it to itself: label 3, activation 1 and batch 2 give 2.
  return (difference + difference) / static_cast<float>(batch_size);
}

float WeightedMeanAbsolutePercentageErrorLoss::elementLossGradient(float label, float activation,
                                                                   uint32_t batch_size) const {
  // Only the sign of the error is used: activation 5 against label 3 with batch 4 gives -0.25,
  // while equal values or a NaN give +0.25.
  const double direction = activation > label ? -1.0 : 1.0;
  return static_cast<float>(direction / static_cast<float>(batch_size));
}

MarginBCE::MarginBCE(float positive_margin, float negative_margin, bool bound)
    : positive_margin_(positive_margin), negative_margin_(negative_margin), bound_(bound) {}

float MarginBCE::elementLossGradient(float label, float activation, uint32_t batch_size) const {
  // Label 0 shifts the activation up by negative_margin and any other label shifts it down by
  // positive_margin. Label 1, activation 0.9, positive margin 0.2 and batch 1 give 1 - 0.7 = 0.3.
  float shifted = label == 0.0F ? activation + negative_margin_ : activation - positive_margin_;
  if (bound_) {
    // Label 0, activation 0.95 and negative margin 0.1 shift to 1.05, which clamps to 1 and gives
    // -1 / n.
    shifted = std::max(0.0F, std::min(1.0F, shifted));
  }
  return (label - shifted) / static_cast<float>(batch_size);
}

template <class Archive>
void MarginBCE::save(Archive& archive) const {
  archive(positive_margin_, negative_margin_, bound_);
}

template <class Archive>
void MarginBCE::load(Archive& archive) {
  // bound is read as a raw byte and checked, so any byte other than 0 or 1 is refused instead of
  // silently becoming a bool.
  uint8_t bound = 0;
  archive(positive_margin_, negative_margin_, bound);
  if (bound > 1) {
    throw std::runtime_error("Unable to load MarginBCE: field 'bound' is not a bool.");
  }
  bound_ = bound == 1;
}

// The templates are defined in this file, so each archive type used elsewhere needs its
// instantiation here.
template void MarginBCE::save(cereal::BinaryOutputArchive&) const;
template void MarginBCE::load(cereal::BinaryInputArchive&);
template void MarginBCE::save(cereal::PortableBinaryOutputArchive&) const;
template void MarginBCE::load(cereal::PortableBinaryInputArchive&);

}  // namespace lumora::tarn

CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::CategoricalCrossEntropyLoss,
                               "lumora::tarn::CategoricalCrossEntropyLoss")
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::BinaryCrossEntropyLoss,
                               "lumora::tarn::BinaryCrossEntropyLoss")
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::MeanSquaredError, "lumora::tarn::MeanSquaredError")
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::WeightedMeanAbsolutePercentageErrorLoss,
                               "lumora::tarn::WeightedMeanAbsolutePercentageErrorLoss")
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::MarginBCE, "lumora::tarn::MarginBCE")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::LossFunction,
                                     lumora::tarn::CategoricalCrossEntropyLoss)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::LossFunction,
                                     lumora::tarn::BinaryCrossEntropyLoss)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::LossFunction, lumora::tarn::MeanSquaredError)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::LossFunction,
                                     lumora::tarn::WeightedMeanAbsolutePercentageErrorLoss)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::LossFunction, lumora::tarn::MarginBCE)

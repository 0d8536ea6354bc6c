/*
 * Supplies binary cross entropy's per-element loss and gradient to the shared loops of
 * ComparativeLoss, which call them directly. It also saves and loads the output and label
 * references and registers the type by name under Loss.
 */
#include "lumora/engine/nn/loss/BinaryCrossEntropy.h"

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cmath>
#include <utility>

namespace lumora::tarn::nn::loss {

BinaryCrossEntropy::BinaryCrossEntropy(ComputationPtr output, ComputationPtr labels)
    : ComparativeLoss(std::move(output), std::move(labels)) {}

std::shared_ptr<BinaryCrossEntropy> BinaryCrossEntropy::make(ComputationPtr output,
                                                             ComputationPtr labels) {
  return std::shared_ptr<BinaryCrossEntropy>(
      new BinaryCrossEntropy(std::move(output), std::move(labels)));
}

float BinaryCrossEntropy::singleLoss(float activation, float label) const {
  // The bounds are f32 constants: 0.999999 rounds to 0.99999899, which fixes the value of a
  // saturated wrong prediction at -ln(1 - 0.99999899).
  constexpr float kMax = 0.999999F;
  constexpr float kMin = 1e-6F;
  // Keeps both logarithms finite. Example: activation 1 with label 0 becomes 0.99999899, so the
  // loss is about 13.8 instead of infinity. A NaN fails both comparisons and passes through
  // unchanged.
  float clamped = activation > kMax ? kMax : (activation < kMin ? kMin : activation);
  // For a 0 or 1 label only one term is nonzero. Example: label 1 with activation 0.5 gives −ln
  // 0.5 ≈ 0.693.
  return (label - 1.0F) * std::log(1.0F - clamped) - label * std::log(clamped);
}

template <class Archive>
void BinaryCrossEntropy::save(Archive& archive) const {
  saveBody(archive);
}

template <class Archive>
void BinaryCrossEntropy::load(Archive& archive) {
  loadBody(archive, "BinaryCrossEntropy");
}

// Instantiated only for cereal's binary archives, the only kind saveBody and loadBody accept.
template void BinaryCrossEntropy::save(cereal::BinaryOutputArchive&) const;
template void BinaryCrossEntropy::load(cereal::BinaryInputArchive&);

}  // namespace lumora::tarn::nn::loss

// Archives store this name and loading looks it up. The relation lets a Loss pointer save and load
// this type.
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::nn::loss::BinaryCrossEntropy,
                               "lumora::tarn::nn::loss::BinaryCrossEntropy")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::nn::loss::Loss,
                                     lumora::tarn::nn::loss::BinaryCrossEntropy)

/*
 * Supplies categorical cross entropy's per-element loss and gradient to the shared loops of
 * ComparativeLoss. It also saves and loads the output and label references and registers the type
 * by name under Loss.
 */
#include "lumora/engine/nn/loss/CategoricalCrossEntropy.h"

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cmath>
#include <utility>

namespace lumora::tarn::nn::loss {

CategoricalCrossEntropy::CategoricalCrossEntropy(ComputationPtr output, ComputationPtr labels)
    : ComparativeLoss(std::move(output), std::move(labels)) {}

std::shared_ptr<CategoricalCrossEntropy> CategoricalCrossEntropy::make(ComputationPtr output,
                                                                       ComputationPtr labels) {
  return std::shared_ptr<CategoricalCrossEntropy>(
      new CategoricalCrossEntropy(std::move(output), std::move(labels)));
}

float CategoricalCrossEntropy::singleLoss(float activation, float label) const {
  // A zero label adds nothing and skips the logarithm, so output neurons missing from a sparse
  // label row add no loss.
  if (label == 0.0F) {
    return 0.0F;
  }
  // std::max keeps a NaN activation (NaN < bound is false), so a diverged output shows.
  return -label * std::log(std::max(activation, 1e-6F));
}

template <class Archive>
void CategoricalCrossEntropy::save(Archive& archive) const {
  saveBody(archive);
}

template <class Archive>
void CategoricalCrossEntropy::load(Archive& archive) {
  // The class name is used in loadBody's error messages.
  loadBody(archive, "CategoricalCrossEntropy");
}

template void CategoricalCrossEntropy::save(cereal::BinaryOutputArchive&) const;
template void CategoricalCrossEntropy::load(cereal::BinaryInputArchive&);

}  // namespace lumora::tarn::nn::loss

// Archives store this name and loading looks it up. The relation lets a Loss pointer save and load
// this type.
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::nn::loss::CategoricalCrossEntropy,
                               "lumora::tarn::nn::loss::CategoricalCrossEntropy")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::nn::loss::Loss,
                                     lumora::tarn::nn::loss::CategoricalCrossEntropy)

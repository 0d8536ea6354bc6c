/*
 * Computes a contrastive loss and its gradients for one sample. It uses the Euclidean distance
 * between matching rows of two output computations, weighted by the first activation of the label
 * row. `squaredDistance` walks both rows through `forEachNeuronOfPair`, so dense and sparse rows
 * can be mixed, and `loss` and `gradients` each recompute it for their own row. `save` writes the
 * two outputs, the labels and the margin in that order, and `load` reads them back in the same
 * order.
 */
#include "lumora/engine/nn/loss/EuclideanContrastive.h"

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cmath>
#include <utility>

#include "lumora/engine/nn/loss/paired_rows.h"

namespace lumora::tarn::nn::loss {

namespace {

// An empty label row counts as dissimilar (y = 0).
float similarityLabel(const TarnVector& labels) {
  return labels.len > 0 ? labels.activations[0] : 0.0F;
}

}  // namespace

float EuclideanContrastive::squaredDistance(uint32_t index_in_batch) const {
  const TarnVector& x1 = output_1_->tensor()->getVector(index_in_batch);
  const TarnVector& x2 = output_2_->tensor()->getVector(index_in_batch);
  float sum = 0.0F;
  forEachNeuronOfPair(x1, x2,
                      [&sum](float a, float b, uint32_t, uint32_t) { sum += (a - b) * (a - b); });
  return sum;
}

float EuclideanContrastive::loss(uint32_t index_in_batch) const {
  float squared = squaredDistance(index_in_batch);
  // Identical rows return 0 before the label is read, so the dissimilar term m² is not charged at
  // d = 0.
  if (squared == 0.0F) {
    return 0.0F;
  }
  float y = similarityLabel(labels_->tensor()->getVector(index_in_batch));
  float distance = std::sqrt(squared);
  // Example: margin 2 and d = 0.5 give hinge 1.5, so y = 0 yields 2.25, while y = 1 yields 0.5 ·
  // 0.25 = 0.125.
  float hinge = std::max(margin_ - distance, 0.0F);
  // The dissimilar term is kept in f32 and the similar term and the sum in double, as saved
  // models were trained with.
  float dissimilar = (1.0F - y) * hinge * hinge;
  double similar = static_cast<double>(y) * 0.5 * static_cast<double>(squared);
  return static_cast<float>(static_cast<double>(dissimilar) + similar);
}

void EuclideanContrastive::gradients(uint32_t index_in_batch, uint32_t batch_size) const {
  float squared = squaredDistance(index_in_batch);
  float distance = std::sqrt(squared);
  // Returning at d = 0 keeps the division by `distance` in `scale` below from dividing by zero.
  if (distance == 0.0F) {
    return;
  }
  TarnVector& x1 = output_1_->tensor()->getVector(index_in_batch);
  TarnVector& x2 = output_2_->tensor()->getVector(index_in_batch);
  float y = similarityLabel(labels_->tensor()->getVector(index_in_batch));
  // The factor on (a − b) is y minus (1 − y)·hinge/d, spread over the batch; y = 0, m = 2, d = 0.5
  // and batch 4 give (0 − 1.5/0.5)/4 = −0.75, so the rows are pushed apart, while a positive scale
  // pulls them together.
  float scale = (y - (1.0F - y) * std::max(margin_ - distance, 0.0F) / distance) /
                static_cast<float>(batch_size);
  forEachNeuronOfPair(x1, x2, [&](float a, float b, uint32_t a_position, uint32_t b_position) {
    float delta = (a - b) * scale;
    // A neuron that one row does not carry gets no gradient in that row, only in the other.
    if (a_position != kAbsent) {
      x1.gradients[a_position] -= delta;
    }
    if (b_position != kAbsent) {
      x2.gradients[b_position] += delta;
    }
  });
}

template <class Archive>
void EuclideanContrastive::save(Archive& archive) const {
  archive(output_1_, output_2_, labels_, margin_);
}

template <class Archive>
void EuclideanContrastive::load(Archive& archive) {
  // References are read in the order `save` writes them, before the margin.
  ComputationPtr output_1 = Computation::loadReference(archive, "EuclideanContrastive", "output_1");
  ComputationPtr output_2 = Computation::loadReference(archive, "EuclideanContrastive", "output_2");
  ComputationPtr labels = Computation::loadReference(archive, "EuclideanContrastive", "labels");
  float margin = 0.0F;
  archive(margin);
  // Members are assigned only after every read succeeded, so a throwing read leaves the object as
  // it was.
  output_1_ = std::move(output_1);
  output_2_ = std::move(output_2);
  labels_ = std::move(labels);
  margin_ = margin;
}

// Only the binary archives are instantiated, so only they can save or load this loss.
template void EuclideanContrastive::save(cereal::BinaryOutputArchive&) const;
template void EuclideanContrastive::load(cereal::BinaryInputArchive&);

}  // namespace lumora::tarn::nn::loss

// The registered name lets a `Loss` pointer in a saved model be restored as this class.
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::nn::loss::EuclideanContrastive,
                               "lumora::tarn::nn::loss::EuclideanContrastive")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::nn::loss::Loss,
                                     lumora::tarn::nn::loss::EuclideanContrastive)

/*
 * Holds the construction checks, the virtual-dispatch loops and the serialization shared by losses
 * that compare one output computation with one label computation. Final subclasses call
 * gradientsOf/lossOf with themselves. The base overrides here pass a Dispatch wrapper that reaches
 * the element functions through the virtual table. The constructor and loadBody both reject
 * unequal dimensions, so each loss pairs rows of one dimension.
 */
#include "lumora/engine/nn/loss/ComparativeLoss.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <stdexcept>
#include <utility>

#include "lumora/module/Check.h"

namespace lumora::tarn::nn::loss {

namespace {

void checkEqualDims(uint32_t output_dim, uint32_t label_dim) {
  if (output_dim != label_dim) {
    throw std::invalid_argument(
        fmt::format("Cannot have comparative loss between output of dimension {} and labels of "
                    "dimension {}.",
                    output_dim, label_dim));
  }
}

// Behaviour of a subclass that does not route through gradientsOf/lossOf: the element functions
// are reached through the virtual table.
struct Dispatch {
  // A reference that lives only for one gradientsOf or lossOf call.
  const ComparativeLoss& loss;
  float singleLoss(float activation, float label) const {
    return loss.singleLoss(activation, label);
  }
  float singleGradient(float activation, float label, uint32_t batch_size) const {
    return loss.singleGradient(activation, label, batch_size);
  }
};

}  // namespace

ComparativeLoss::ComparativeLoss(ComputationPtr output, ComputationPtr labels)
    : output_(std::move(output)), labels_(std::move(labels)) {
  // Checked before dim() is read through either pointer.
  LUMORA_CHECK_ARG(output_ != nullptr && labels_ != nullptr,
                   "A comparative loss needs an output and a label computation.");
  checkEqualDims(output_->dim(), labels_->dim());
}

void ComparativeLoss::gradients(uint32_t index_in_batch, uint32_t batch_size) const {
  // Here Self is Dispatch, so the element calls go through its members and then virtually.
  gradientsOf(Dispatch{*this}, index_in_batch, batch_size);
}

float ComparativeLoss::loss(uint32_t index_in_batch) const {
  return lossOf(Dispatch{*this}, index_in_batch);
}

void ComparativeLoss::saveBody(cereal::BinaryOutputArchive& archive) const {
  archive(output_, labels_);
}

void ComparativeLoss::loadBody(cereal::BinaryInputArchive& archive, const char* class_name) {
  // Read in saveBody's order, output then labels, before any check.
  ComputationPtr output = Computation::loadReference(archive, class_name, "output");
  ComputationPtr labels = Computation::loadReference(archive, class_name, "labels");
  if (output->dim() != labels->dim()) {
    throw std::runtime_error(
        fmt::format("Unable to load {}: the output has dimension {} but the labels have "
                    "dimension {}.",
                    class_name, output->dim(), labels->dim()));
  }
  // The members change only after both reads and the dimension check succeed, so a failed load
  // leaves the previous output and labels in place.
  output_ = std::move(output);
  labels_ = std::move(labels);
}

}  // namespace lumora::tarn::nn::loss

/*
 * Joins the rows of several inputs into one output row whose neuron space lays the inputs side by
 * side, input i owning neurons [offset_i, offset_i + dim_i). The first `apply` fixes the input
 * dims and offsets, and each later `apply` or loaded computation must match them exactly.
 * `forward` writes either a dense row with each input at its offset, or a sparse row packing each
 * input's entries in order with ids shifted by that offset. `backpropagate` reads the output
 * gradients through the same layout and adds each input's slice into that input's gradients.
 * `save` and `load` persist the name, dims and offsets, and `load` rechecks that the offsets are
 * prefix sums of the dims.
 */
#include "lumora/engine/nn/ops/Concatenate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <limits>
#include <stdexcept>
#include <utility>

#include "lumora/engine/nn/OpNameCounter.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::tarn::nn::ops {

namespace {

// Class name passed to the archive helpers for their load error messages.
constexpr const char* kClass = "Concatenate";
// Largest output dimension, kept as u64 so that sums of input dims can be compared against it
// without wrapping.
constexpr uint64_t kMaxDim = std::numeric_limits<uint32_t>::max();

}  // namespace

Concatenate::Concatenate() : Op(nextOpName(OpKind::Concatenate)) {}

std::shared_ptr<Concatenate> Concatenate::make() { return std::make_shared<Concatenate>(); }

ComputationPtr Concatenate::apply(const ComputationList& inputs) {
  for (const ComputationPtr& input : inputs) {
    LUMORA_CHECK_ARG(input != nullptr, "Cannot apply Concatenate op to a null computation.");
  }
  // Only the first application records the layout. An apply with no inputs leaves `input_dims_`
  // empty, so the next call is treated as the first again.
  if (input_dims_.empty()) {
    std::vector<uint32_t> dims;
    std::vector<uint32_t> offsets;
    // Summed in 64 bits: the output dimension is a u32, and a wrapped sum would make the output
    // row shorter than the inputs copied into it.
    uint64_t total = 0;
    for (const ComputationPtr& input : inputs) {
      // Each offset is the sum of the dims before it. For example, dims 3, 5, 2 give offsets 0, 3,
      // 8 and an output dimension of 10.
      offsets.push_back(static_cast<uint32_t>(total));  // refused below if it wrapped
      dims.push_back(input->dim());
      total += input->dim();
    }
    // The check runs before any member is set, so a refused apply leaves the op unchanged.
    LUMORA_CHECK_ARG(total <= kMaxDim,
                     fmt::format("Cannot concatenate inputs whose dimensions add up to {}, more "
                                 "than the largest dimension {}.",
                                 total, kMaxDim));
    input_dims_ = std::move(dims);
    neuron_offsets_ = std::move(offsets);
  } else {
    // The offsets are already fixed, so a later application must match both the input count and
    // each dim exactly.
    if (inputs.size() != input_dims_.size()) {
      throw std::invalid_argument(
          fmt::format("Cannot apply Concatenate op expecting {} inputs to {} inputs.",
                      input_dims_.size(), inputs.size()));
    }
    for (size_t i = 0; i < inputs.size(); i++) {
      if (inputs[i]->dim() != input_dims_[i]) {
        throw std::invalid_argument(
            fmt::format("Expected input at index {} to Concatenate op to have dim {} but received "
                        "input with dim {}.",
                        i, input_dims_[i], inputs[i]->dim()));
      }
    }
  }
  // `shared_from_this` requires the op to be owned by a `shared_ptr`, which `make` provides.
  return Computation::make(shared_from_this(), inputs);
}

void Concatenate::forward(const ComputationList& inputs, const TensorPtr& output,
                          uint32_t index_in_batch, bool training) {
  TarnVector& y = output->getVector(index_in_batch);
  // The layout depends on whether the output row is dense, which in turn depends on the output
  // tensor allocated for this batch.
  if (y.isDense()) {
    // A dense output places every input at its offset. A sparse input row (a model input read
    // without sparsity) is scattered there rather than packed, so that ids keep their meaning.
    for (size_t i = 0; i < inputs.size(); i++) {
      const TarnVector& x = inputs[i]->tensor()->getVector(index_in_batch);
      float* out = y.activations + neuron_offsets_[i];
      if (x.isDense()) {
        std::copy(x.activations, x.activations + x.len, out);
      } else {
        // The slice is cleared first because entries are added with `+=`: duplicated ids sum, and
        // neurons the row omits must read as zero.
        std::fill(out, out + input_dims_[i], 0.0F);
        for (uint32_t k = 0; k < x.len; k++) {
          out[x.active_neurons[k]] += x.activations[k];
        }
      }
    }
    return;
  }

  // Counts the entries already packed. For example, a dense input of length 3 at offset 0,
  // followed by a sparse input with ids {1, 4} at offset 3, packs ids 0, 1, 2, 4, 7 into positions
  // 0 to 4.
  uint32_t position = 0;
  for (size_t i = 0; i < inputs.size(); i++) {
    const TarnVector& x = inputs[i]->tensor()->getVector(index_in_batch);
    // Rows of computed inputs always fit; rows of a model input can be longer than the
    // nonzeros that input declared.
    if (static_cast<uint64_t>(position) + x.len > y.len) {
      throw std::invalid_argument(
          fmt::format("Concatenate op {} received input rows with more entries than its output "
                      "row of {} entries holds.",
                      name_, y.len));
    }
    // Locals: a store through `ids` could otherwise alias `x.len` and stop vectorisation.
    const uint32_t len = x.len;
    const uint32_t offset = neuron_offsets_[i];
    uint32_t* ids = y.active_neurons + position;
    std::copy(x.activations, x.activations + len, y.activations + position);
    if (x.isDense()) {
      // In a dense input, entry k is neuron k, so its output id is simply the offset plus k.
      for (uint32_t k = 0; k < len; k++) {
        ids[k] = offset + k;
      }
    } else {
      const uint32_t* input_ids = x.active_neurons;
      for (uint32_t k = 0; k < len; k++) {
        ids[k] = input_ids[k] + offset;
      }
    }
    position += len;
  }
}

void Concatenate::backpropagate(const ComputationList& inputs, const TensorPtr& output,
                                uint32_t index_in_batch) {
  // Gradients are added rather than assigned, so an input that also feeds other computations keeps
  // their contributions.
  const TarnVector& y = output->getVector(index_in_batch);
  const bool dense_output = y.isDense();
  uint32_t position = 0;
  for (size_t i = 0; i < inputs.size(); i++) {
    TarnVector& x = inputs[i]->tensor()->getVector(index_in_batch);
    // Inputs without gradient storage are skipped, but `position` still advances below, so later
    // inputs read their own packed slice.
    if (x.hasGradients() && x.len > 0) {
      // A sparse output holds the inputs' entries in packed order, so input i's gradients are the
      // next `x.len` values.
      if (!dense_output) {
        const float* in = y.gradients + position;
        for (uint32_t k = 0; k < x.len; k++) {
          x.gradients[k] += in[k];
        }
      } else if (x.isDense()) {
        const float* in = y.gradients + neuron_offsets_[i];
        for (uint32_t k = 0; k < x.len; k++) {
          x.gradients[k] += in[k];
        }
      } else {
        const float* in = y.gradients + neuron_offsets_[i];
        for (uint32_t k = 0; k < x.len; k++) {
          // A sparse input feeding a dense output reads the gradient at each entry's scattered
          // neuron. Duplicated ids each receive that neuron's full gradient, matching the sum
          // taken in `forward`.
          x.gradients[k] += in[x.active_neurons[k]];
        }
      }
    }
    position += x.len;
  }
}

uint32_t Concatenate::dim() const {
  // Summed in 32 bits; `apply` and `load` refuse totals above `kMaxDim`, so this cannot wrap.
  // Before the first apply it returns 0.
  uint32_t total = 0;
  for (uint32_t input_dim : input_dims_) {
    total += input_dim;
  }
  return total;
}

std::optional<uint32_t> Concatenate::nonzeros(const ComputationList& inputs,
                                              bool use_sparsity) const {
  // Every input must declare its nonzeros. For example, inputs declaring 6 and 8 nonzeros over a
  // total dimension of 10 yield 10.
  uint64_t total = 0;
  for (const ComputationPtr& input : inputs) {
    std::optional<uint32_t> input_nonzeros = input->nonzeros(use_sparsity);
    LUMORA_CHECK_STATE(input_nonzeros.has_value(),
                       "Cannot concatenate input without specifying num_nonzeros.");
    total += *input_nonzeros;
  }
  // A model input may declare more nonzeros than its dimension; the row is dense then anyway.
  return static_cast<uint32_t>(std::min<uint64_t>(total, dim()));
}

void Concatenate::summary(std::ostream& summary, const ComputationList& inputs,
                          const Computation* output) const {
  summary << "Concatenate(" << name() << "): (";
  for (size_t i = 0; i < inputs.size(); i++) {
    summary << (i == 0 ? "" : ", ") << inputs[i]->name();
  }
  summary << ") -> " << output->name();
}

// Checks that the computation restored with this op reads inputs matching the saved count and
// dims, since the offsets depend on them.
void Concatenate::checkLoadedInputs(const ComputationList& inputs) const {
  LUMORA_CHECK_STATE(inputs.size() == input_dims_.size(),
                     fmt::format("Unable to load Concatenate: op {} expects {} inputs but its "
                                 "computation reads {}.",
                                 name_, input_dims_.size(), inputs.size()));
  for (size_t i = 0; i < inputs.size(); i++) {
    LUMORA_CHECK_STATE(inputs[i]->dim() == input_dims_[i],
                       fmt::format("Unable to load Concatenate: op {} expects dim {} at input {} "
                                   "but that input has dim {}.",
                                   name_, input_dims_[i], i, inputs[i]->dim()));
  }
}

template <class Archive>
void Concatenate::save(Archive& archive) const {
  // The offsets are saved even though they can be derived from the dims; `load` verifies that the
  // two agree.
  archive(name_, input_dims_, neuron_offsets_);
}

template <class Archive>
void Concatenate::load(Archive& archive) {
  // Values are read into locals, and the members are assigned only after every check passes.
  std::string name;
  std::vector<uint32_t> dims;
  std::vector<uint32_t> offsets;
  archive::loadString(archive, name, kClass, "name");
  archive::loadVector(archive, dims, kClass, "input_dims");
  archive::loadVector(archive, offsets, kClass, "neuron_offsets");

  LUMORA_CHECK_STATE(offsets.size() == dims.size(),
                     fmt::format("Unable to load Concatenate: {} input dims but {} neuron offsets.",
                                 dims.size(), offsets.size()));
  uint64_t total = 0;
  for (size_t i = 0; i < dims.size(); i++) {
    // Offsets must be the prefix sums of the dims; for example, dims {3, 5} require offsets {0,
    // 3}.
    LUMORA_CHECK_STATE(offsets[i] == total,
                       fmt::format("Unable to load Concatenate: neuron offset {} is {} but the "
                                   "dims before it add up to {}.",
                                   i, offsets[i], total));
    total += dims[i];
  }
  LUMORA_CHECK_STATE(total <= kMaxDim,
                     fmt::format("Unable to load Concatenate: the input dims add up to {}, more "
                                 "than the largest dimension {}.",
                                 total, kMaxDim));

  name_ = std::move(name);
  input_dims_ = std::move(dims);
  neuron_offsets_ = std::move(offsets);
}

// The templates are defined in this file, so the binary archive versions are instantiated here for
// callers elsewhere.
template void Concatenate::save(cereal::BinaryOutputArchive&) const;
template void Concatenate::load(cereal::BinaryInputArchive&);

}  // namespace lumora::tarn::nn::ops

// Registration under a fixed string lets cereal save and restore a `Concatenate` through an `Op`
// pointer.
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::nn::ops::Concatenate,
                               "lumora::tarn::nn::ops::Concatenate")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::nn::Op, lumora::tarn::nn::ops::Concatenate)

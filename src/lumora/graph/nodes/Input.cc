/*
 * Graph entry node that hands out the vectors of an externally owned batch instead of computing
 * outputs. setInputs validates the batch and stores a pointer to it, and getOutputVector indexes
 * into that batch. forward, backpropagate and updateParameters do nothing. Its state comes from
 * the compile flag and from whether a batch is held, with predecessors always counted as set.
 */
#include "lumora/graph/nodes/Input.h"

#include <cereal/archives/binary.hpp>
#include <cereal/archives/portable_binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/polymorphic.hpp>

#include <stdexcept>

#include "lumora/graph/batch_checks.h"
#include "lumora/graph/nodes/node_archive.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/TarnBatch.h"
#include "lumora/module/archive_utils.h"

namespace lumora::tarn {

Input::Input(uint32_t dim, std::optional<std::pair<uint32_t, uint32_t>> num_nonzeros_range)
    : dim_(dim), num_nonzeros_range_(num_nonzeros_range) {}

std::shared_ptr<Input> Input::make(uint32_t dim) { return std::make_shared<Input>(dim); }

std::shared_ptr<Input> Input::makeTokenInput(uint32_t dim,
                                             std::pair<uint32_t, uint32_t> num_tokens_range) {
  return std::make_shared<Input>(dim, num_tokens_range);
}

void Input::setInputs(TarnBatch& batch) {
  // Every vector is checked before the pointer is stored, so a failing batch leaves the previous
  // one in place.
  verifyBatchVectors(batch, dim_, num_nonzeros_range_,
                     "We found an Input TarnVector larger than the expected input dim");
  input_batch_ = &batch;
}

void Input::initOptimizer() {
  throw std::logic_error("Should not call initOptimizer() on Input node");
}

void Input::compile() {
  if (dim_ == 0) {
    throw GraphCompilationFailure("Cannot have input layer with dimension 0.");
  }
  compiled_ = true;
}

// Valid only after setInputs; the batch is not owned here and must outlive this use.
TarnVector& Input::getOutputVector(uint32_t vec_index) { return (*input_batch_)[vec_index]; }

void Input::summarize(std::ostream& summary, bool detailed) const {
  summary << summaryName() << " (Input): dim=" << dim_;
  if (num_nonzeros_range_) {
    summary << ", num_nonzeros_range=[" << num_nonzeros_range_->first << ","
            << num_nonzeros_range_->second << "]";
  }
  summary << "\n";
}

NodeState Input::getState() const {
  return deriveState(/* predecessors_set= */ true, compiled_, input_batch_ != nullptr,
                     "InputNode is in an invalid internal state");
}

uint32_t Input::numOutputVectors() const {
  return input_batch_ != nullptr ? input_batch_->getBatchSize() : 0;
}

void Input::prepareForBatchProcessingImpl(uint32_t batch_size, bool use_sparsity) {
  // Batches arrive through setInputs, so the generic preparation path is refused.
  throw NodeStateMachineError(
      "Should never call prepareForBatchProcessing on Input (instead should call setInputs).");
}

uint32_t Input::numNonzerosInOutputImpl() const {
  throw std::logic_error(
      "Cannot know ahead of time the number of nonzeros in the output of an Input layer.");
}

template <class Archive>
void Input::save(Archive& archive) const {
  saveBase(archive);
  archive(compiled_, dim_);
}

template <class Archive>
void Input::load(Archive& archive) {
  loadBase(archive);
  uint8_t compiled = 0;
  archive(compiled, dim_);
  // The compiled byte must be 0 or 1, and a compiled input must have a nonzero dim, matching the
  // check in compile.
  if (compiled > 1 || (compiled == 1 && dim_ == 0)) {
    throw std::runtime_error("Unable to load Input: a compiled input needs a nonzero dim.");
  }
  compiled_ = compiled == 1;
  registerLoadedNode(this, typeid(*this));
}

// The templates are defined in this file, so each archive kind used elsewhere needs an explicit
// instantiation here.
template void Input::save(cereal::BinaryOutputArchive&) const;
template void Input::load(cereal::BinaryInputArchive&);
template void Input::save(cereal::PortableBinaryOutputArchive&) const;
template void Input::load(cereal::PortableBinaryInputArchive&);

}  // namespace lumora::tarn

CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::Input, "lumora::tarn::Input")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::Node, lumora::tarn::Input)

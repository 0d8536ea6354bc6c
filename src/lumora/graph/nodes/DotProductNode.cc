/*
 * Computes the sigmoid of the dot product of two predecessors' outputs for each sample and passes
 * a scalar gradient back into both. `forward` and `backpropagate` choose one of four kernels by
 * the operands' density. When both are sparse, forward sorts both vectors by id in place and
 * backward walks them again without re-sorting, so backward relies on forward having run on the
 * same vectors. `compile` and `load` both enforce equal dimensions and non-input operands, and
 * `load` checks the operands before assigning any member.
 */
#include "lumora/graph/nodes/DotProductNode.h"

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/polymorphic.hpp>

#include <cmath>
#include <stdexcept>
#include <string>

#include "lumora/graph/nodes/node_archive.h"
#include "lumora/module/Check.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/archive_utils.h"

namespace lumora::tarn {

namespace {

constexpr const char* kClass = "DotProductNode";

float denseDenseDot(const TarnVector& a, const TarnVector& b) {
  float sum = 0.0F;
  const float* x = a.activations;
  const float* y = b.activations;
#pragma omp simd reduction(+ : sum)
  for (uint32_t k = 0; k < a.len; k++) {
    sum += x[k] * y[k];
  }
  return sum;
}

// The sparse ids index the dense vector directly, so each id must be below the dense length, which
// compile's equal-dimension check provides.
float denseSparseDot(const TarnVector& dense, const TarnVector& sparse) {
  float sum = 0.0F;
  for (uint32_t j = 0; j < sparse.len; j++) {
    sum += dense.activations[sparse.active_neurons[j]] * sparse.activations[j];
  }
  return sum;
}

/// Walks two id-sorted sparse vectors together, calling `visit(i, j)` on equal ids.
template <class Visit>
void walkCommonIds(const TarnVector& a, const TarnVector& b, Visit visit) {
  // A merge walk over both sorted id lists. Example: ids [1, 4, 7] and [4, 5, 7] visit (1, 0) and
  // (2, 2). Ids present in one side only contribute nothing.
  uint32_t i = 0;
  uint32_t j = 0;
  while (i < a.len && j < b.len) {
    const uint32_t id_a = a.active_neurons[i];
    const uint32_t id_b = b.active_neurons[j];
    if (id_a < id_b) {
      i++;
    } else if (id_b < id_a) {
      j++;
    } else {
      visit(i, j);
      i++;
      j++;
    }
  }
}

float sparseSparseDotProduct(TarnVector& a, TarnVector& b) {
  // Both operands are reordered in place, which changes the predecessors' vectors for every later
  // reader.
  a.sortActiveNeurons();
  b.sortActiveNeurons();
  float sum = 0.0F;
  walkCommonIds(a, b, [&](uint32_t i, uint32_t j) { sum += a.activations[i] * b.activations[j]; });
  return sum;
}

void sparseSparseDotProductBackward(float g, TarnVector& a, TarnVector& b) {
  // Not sorted again: this assumes the order left by `sparseSparseDotProduct` in forward.
  walkCommonIds(a, b, [&](uint32_t i, uint32_t j) {
    a.gradients[i] += g * b.activations[j];
    b.gradients[j] += g * a.activations[i];
  });
}

void denseSparseBackward(float g, TarnVector& dense, TarnVector& sparse) {
  for (uint32_t j = 0; j < sparse.len; j++) {
    const uint32_t n = sparse.active_neurons[j];
    // Sparse gradients are indexed by position j, dense ones by neuron id n.
    sparse.gradients[j] += g * dense.activations[n];
    dense.gradients[n] += g * sparse.activations[j];
  }
}

}  // namespace

std::shared_ptr<DotProductNode> DotProductNode::setPredecessors(std::shared_ptr<Node> lhs,
                                                                std::shared_ptr<Node> rhs) {
  LUMORA_CHECK_ARG(lhs != nullptr && rhs != nullptr, "DotProductNode cannot take a null operand.");
  // No state check, so operands can be replaced even after compile, and that compile's checks are
  // not repeated here.
  lhs_ = std::move(lhs);
  rhs_ = std::move(rhs);
  return shared_from_this();
}

void DotProductNode::compile() {
  if (lhs_ == nullptr || rhs_ == nullptr) {
    throw NodeStateMachineError("Cannot compile this dot product before both operands are set.");
  }
  // Gradients are written into both operands' vectors, which an input node cannot take.
  if (lhs_->isInputNode() || rhs_->isInputNode()) {
    throw GraphCompilationFailure(
        "A DotProduct node cannot take an input node as an operand, as its vectors carry no "
        "gradients.");
  }
  if (lhs_->outputDim() != rhs_->outputDim()) {
    throw GraphCompilationFailure("The operands of a DotProduct node must have equal dimensions, "
                                  "but found " +
                                  std::to_string(lhs_->outputDim()) + " and " +
                                  std::to_string(rhs_->outputDim()) + ".");
  }
  compiled_ = true;
}

void DotProductNode::prepareForBatchProcessingImpl(uint32_t batch_size, bool use_sparsity) {
  // One dense value per sample, whatever `use_sparsity` is.
  outputs_.emplace(batch_size, 1, /* dense= */ true);
}

void DotProductNode::forward(uint32_t vec_index, const TarnVector* labels) {
  TarnVector& a = lhs_->getOutputVector(vec_index);
  TarnVector& b = rhs_->getOutputVector(vec_index);
  float dot = 0.0F;
  if (a.isDense() && b.isDense()) {
    dot = denseDenseDot(a, b);
  } else if (a.isDense()) {
    dot = denseSparseDot(a, b);
  } else if (b.isDense()) {
    dot = denseSparseDot(b, a);
  } else {
    dot = sparseSparseDotProduct(a, b);
  }
  (*outputs_)[vec_index].activations[0] = 1.0F / (1.0F + std::exp(-dot));
}

void DotProductNode::backpropagate(uint32_t vec_index) {
  TarnVector& a = lhs_->getOutputVector(vec_index);
  TarnVector& b = rhs_->getOutputVector(vec_index);
  // The losses write (label − activation) / batch size, the gradient of the dot product itself.
  const float g = (*outputs_)[vec_index].gradients[0];
  // Gradients are added, so the predecessors must clear them between batches.
  if (a.isDense() && b.isDense()) {
    for (uint32_t k = 0; k < a.len; k++) {
      a.gradients[k] += g * b.activations[k];
      b.gradients[k] += g * a.activations[k];
    }
  } else if (a.isDense()) {
    denseSparseBackward(g, a, b);
  } else if (b.isDense()) {
    denseSparseBackward(g, b, a);
  } else {
    sparseSparseDotProductBackward(g, a, b);
  }
}

void DotProductNode::summarize(std::ostream& summary, bool detailed) const {
  summary << "(" << lhs_->summaryName() << ", " << rhs_->summaryName() << ") -> " << summaryName()
          << " (DotProduct)\n";
}

NodeState DotProductNode::getState() const {
  // Exactly one operand set is an invalid state, not a partial one.
  if ((lhs_ == nullptr) != (rhs_ == nullptr)) {
    throw NodeStateMachineError("DotProductNode is in an invalid internal state");
  }
  return deriveState(lhs_ != nullptr, compiled_, outputs_.has_value(),
                     "DotProductNode is in an invalid internal state");
}

void DotProductNode::save(cereal::BinaryOutputArchive& archive) const {
  saveBase(archive);
  // `load` reads lhs, rhs and compiled in this same order.
  archive(lhs_, rhs_, compiled_);
}

void DotProductNode::load(cereal::BinaryInputArchive& archive) {
  loadBase(archive);
  auto lhs = loadNodeOrNull(archive, kClass, "lhs");
  auto rhs = loadNodeOrNull(archive, kClass, "rhs");
  const bool compiled = archive::loadBool(archive, kClass, "compiled");
  // A compiled node must carry both operands. A half-set pair is never valid.
  if ((lhs == nullptr) != (rhs == nullptr) || (compiled && lhs == nullptr)) {
    throw std::runtime_error("Unable to load DotProductNode: inconsistent operands.");
  }
  // These repeat compile's checks, so a loaded compiled node cannot hold operands that forward
  // would misindex.
  if (compiled &&
      (lhs->isInputNode() || rhs->isInputNode() || lhs->outputDim() != rhs->outputDim())) {
    throw std::runtime_error("Unable to load DotProductNode: operands that cannot be multiplied.");
  }
  lhs_ = std::move(lhs);
  rhs_ = std::move(rhs);
  compiled_ = compiled;
  // Batch outputs are not stored. Prepare again before forward.
  outputs_.reset();
  registerLoadedNode(this, typeid(*this));
}

}  // namespace lumora::tarn

CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::DotProductNode, "lumora::tarn::DotProductNode")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::Node, lumora::tarn::DotProductNode)

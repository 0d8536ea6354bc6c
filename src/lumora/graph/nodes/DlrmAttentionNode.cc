/*
 * Builds the DLRM interaction for each sample from one fully connected node and one embedding
 * node. `setPredecessors` derives the chunk count, chunk width and output dimension, and `load`
 * checks them against the inputs. `prepareForBatchProcessingImpl` allocates one dense output per
 * sample, and `forward` and `backpropagate` then read those sizes on every call. The expected
 * order is setPredecessors (or load), compile, prepare, then forward before backpropagate for each
 * index. Gradients are added into both inputs' vectors and never cleared here.
 */
#include "lumora/graph/nodes/DlrmAttentionNode.h"

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/polymorphic.hpp>

#include <stdexcept>
#include <string>

#include "lumora/graph/nodes/EmbeddingNode.h"
#include "lumora/graph/nodes/FullyConnectedNode.h"
#include "lumora/graph/nodes/node_archive.h"
#include "lumora/module/Check.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/archive_utils.h"

namespace lumora::tarn {

namespace {

constexpr const char* kClass = "DlrmAttentionNode";
constexpr const char* kInvalidState = "DLRMFeatureInteractionNode is in an invalid internal state";

// OpenMP simd reduction: the sum's rounding can differ from a plain left-to-right loop.
float chunkDot(const float* a, const float* b, uint32_t len) {
  float sum = 0.0F;
#pragma omp simd reduction(+ : sum)
  for (uint32_t t = 0; t < len; t++) {
    sum += a[t] * b[t];
  }
  return sum;
}

}  // namespace

std::shared_ptr<DlrmAttentionNode> DlrmAttentionNode::setPredecessors(
    std::shared_ptr<FullyConnectedNode> fc_input, std::shared_ptr<EmbeddingNode> embedding_input) {
  LUMORA_CHECK_ARG(fc_input != nullptr && embedding_input != nullptr,
                   "DlrmAttentionNode cannot take a null input.");
  // The inputs are stored before the dimension checks, so a throw below leaves the new inputs with
  // the earlier `sizes_`.
  fc_input_ = std::move(fc_input);
  embedding_input_ = std::move(embedding_input);
  const uint64_t e = embedding_input_->outputDim();
  const uint64_t f = fc_input_->outputDim();
  if (f == 0 || e == 0) {
    throw GraphCompilationFailure(
        "The inputs of DLRMFeatureInteractionNode must have nonzero output dimensions.");
  }
  if (e % f != 0) {
    throw GraphCompilationFailure(
        "Output dimension of EmbeddingNode must be a multiple of the output dimension of "
        "FullyConnectedNode in DLRMFeatureInteractionNode");
  }
  // Example: fc dim 4, embedding dim 12 gives c = 3, output_dim = 3·4/2 = 6 and chunk_size = 12/3
  // = 4. The math is 64-bit so c(c + 1) cannot wrap before the bound check.
  const uint64_t c = e / f;
  const uint64_t output_dim = c * (c + 1) / 2;
  if (output_dim > UINT32_MAX) {
    throw GraphCompilationFailure(
        "DLRMFeatureInteractionNode with " + std::to_string(c) +
        " embedding chunks would have output dimension " + std::to_string(output_dim) +
        ", which exceeds " + std::to_string(UINT32_MAX) + ".");
  }
  // chunk_size is e / c, which equals the fc dimension f.
  sizes_ = InteractionSizes{static_cast<uint32_t>(c), static_cast<uint32_t>(output_dim),
                            static_cast<uint32_t>(e / c)};
  return shared_from_this();
}

uint32_t DlrmAttentionNode::outputDim() const {
  // Throws only when nothing at all is set. A partial state is rejected by `getState`, which also
  // guarantees that `sizes_` exists when the inputs do.
  if (!fc_input_ && !embedding_input_ && !sizes_ && !compiled_ && !outputs_) {
    throw NodeStateMachineError(
        "Cannot get the output dimension of DlrmAttentionNode before setting predecessors.");
  }
  getState();
  return sizes_->output_dim;
}

void DlrmAttentionNode::compile() {
  // Any state past Constructed is accepted, so compiling again only sets the flag again.
  if (getState() == NodeState::Constructed) {
    throw NodeStateMachineError(
        "Cannot compile DLRMFeatureInteractionNode before setting predecessors.");
  }
  compiled_ = true;
}

void DlrmAttentionNode::prepareForBatchProcessingImpl(uint32_t batch_size, bool use_sparsity) {
  // `use_sparsity` is ignored: the interactions are always dense.
  outputs_.emplace(batch_size, sizes_->output_dim, /* dense= */ true);
}

void DlrmAttentionNode::forward(uint32_t vec_index, const TarnVector* labels) {
  const TarnVector& u = fc_input_->getOutputVector(vec_index);
  const TarnVector& embedding = embedding_input_->getOutputVector(vec_index);
  float* out = (*outputs_)[vec_index].activations;
  const uint32_t c = sizes_->num_embedding_chunks;
  const uint32_t chunk = sizes_->chunk_size;
  const float* e = embedding.activations;
  // Outputs 0..c−1 are the dot products of chunk k with the fc vector.
  for (uint32_t k = 0; k < c; k++) {
    // 64-bit offset so k·chunk cannot overflow 32 bits.
    const float* chunk_k = e + static_cast<uint64_t>(k) * chunk;
    if (u.isDense()) {
      // For a dense fc vector, u.len equals chunk_size, checked by setPredecessors and load.
      out[k] = chunkDot(chunk_k, u.activations, u.len);
    } else {
      float sum = 0.0F;
      for (uint32_t j = 0; j < u.len; j++) {
        // A sparse fc vector's neuron ids index within the chunk.
        sum += chunk_k[u.active_neurons[j]] * u.activations[j];
      }
      out[k] = sum;
    }
  }
  // Pair products follow row by row from output c. For c = 3: out[3] = (0,1), out[4] = (0,2),
  // out[5] = (1,2), for 6 outputs in total.
  uint64_t position = c;
  for (uint32_t k = 0; k < c; k++) {
    const float* chunk_k = e + static_cast<uint64_t>(k) * chunk;
    for (uint32_t l = k + 1; l < c; l++) {
      out[position++] = chunkDot(chunk_k, e + static_cast<uint64_t>(l) * chunk, chunk);
    }
  }
}

void DlrmAttentionNode::backpropagate(uint32_t vec_index) {
  TarnVector& u = fc_input_->getOutputVector(vec_index);
  TarnVector& embedding = embedding_input_->getOutputVector(vec_index);
  const float* g = (*outputs_)[vec_index].gradients;
  const uint32_t c = sizes_->num_embedding_chunks;
  const uint32_t chunk = sizes_->chunk_size;
  const float* e = embedding.activations;
  float* e_gradients = embedding.gradients;
  // Mirrors the first loop of `forward`. Gradients are added, not assigned. A sparse fc vector's
  // gradient goes to slot j and the embedding's to id n inside chunk k.
  for (uint32_t k = 0; k < c; k++) {
    const uint64_t base = static_cast<uint64_t>(k) * chunk;
    const float gk = g[k];
    for (uint32_t j = 0; j < u.len; j++) {
      const uint32_t n = u.isDense() ? j : u.active_neurons[j];
      u.gradients[j] += gk * e[base + n];
      e_gradients[base + n] += gk * u.activations[j];
    }
  }
  // `position` must advance in the same order as `forward` so each g entry matches its pair.
  uint64_t position = c;
  for (uint32_t k = 0; k < c; k++) {
    const uint64_t base_k = static_cast<uint64_t>(k) * chunk;
    for (uint32_t l = k + 1; l < c; l++) {
      const uint64_t base_l = static_cast<uint64_t>(l) * chunk;
      const float gp = g[position++];
#pragma omp simd
      // Each pair product sends its gradient into both chunks symmetrically.
      for (uint32_t t = 0; t < chunk; t++) {
        e_gradients[base_k + t] += gp * e[base_l + t];
        e_gradients[base_l + t] += gp * e[base_k + t];
      }
    }
  }
}

void DlrmAttentionNode::summarize(std::ostream& summary, bool detailed) const {
  summary << "(" << fc_input_->summaryName() << ", " << embedding_input_->summaryName() << ") -> "
          << summaryName() << "(DLRMDotProductFeatureInteraction): output_dim="
          << sizes_->output_dim << " num_embedding_chunks=" << sizes_->num_embedding_chunks
          << "\n";
}

NodeState DlrmAttentionNode::getState() const {
  const bool inputs = fc_input_ != nullptr && embedding_input_ != nullptr;
  const bool any_input = fc_input_ != nullptr || embedding_input_ != nullptr;
  // Both inputs or neither must be set, and sizes exist exactly when the inputs do.
  if (inputs != any_input || inputs != sizes_.has_value()) {
    throw NodeStateMachineError(kInvalidState);
  }
  return deriveState(inputs, compiled_, outputs_.has_value(), kInvalidState);
}

std::vector<std::shared_ptr<Node>> DlrmAttentionNode::getPredecessorsImpl() const {
  return {fc_input_, embedding_input_};
}

void DlrmAttentionNode::save(cereal::BinaryOutputArchive& archive) const {
  saveBase(archive);
  archive(fc_input_, embedding_input_);
  // The flag is written as 1 when sizes are absent, and `load` reads it as "sizes_absent". The
  // three sizes follow in the order that load reads them back.
  uint8_t absent = sizes_ ? 0 : 1;
  archive(absent);
  if (sizes_) {
    archive(sizes_->num_embedding_chunks, sizes_->output_dim, sizes_->chunk_size);
  }
  archive(compiled_);
}

void DlrmAttentionNode::load(cereal::BinaryInputArchive& archive) {
  loadBase(archive);
  auto fc_input = loadNodeOfKindOrNull<FullyConnectedNode>(archive, kClass, "fc_input");
  auto embedding_input = loadNodeOfKindOrNull<EmbeddingNode>(archive, kClass, "embedding_input");
  std::optional<InteractionSizes> sizes;
  if (!archive::loadBool(archive, kClass, "sizes_absent")) {
    InteractionSizes loaded{};
    archive(loaded.num_embedding_chunks, loaded.output_dim, loaded.chunk_size);
    sizes = loaded;
  }
  const bool compiled = archive::loadBool(archive, kClass, "compiled");
  const bool inputs = fc_input != nullptr && embedding_input != nullptr;
  // Everything is validated on locals before any member changes, so a failed load leaves the node
  // untouched.
  bool consistent = inputs == (fc_input != nullptr || embedding_input != nullptr) &&
                    inputs == sizes.has_value() && (!compiled || inputs);
  if (consistent && sizes) {
    // The kernels index the embedding output by chunk and the fc output within a chunk.
    const uint64_t c = sizes->num_embedding_chunks;
    // Example of a passing check: c = 3 needs output_dim 6, fc dim equal to chunk_size, and
    // embedding dim 3·chunk_size.
    consistent = c > 0 && sizes->output_dim == c * (c + 1) / 2 &&
                 fc_input->outputDim() == sizes->chunk_size &&
                 embedding_input->outputDim() == c * sizes->chunk_size;
  }
  if (!consistent) {
    throw std::runtime_error(
        "Unable to load DlrmAttentionNode: the interaction sizes do not match the inputs.");
  }
  fc_input_ = std::move(fc_input);
  embedding_input_ = std::move(embedding_input);
  sizes_ = sizes;
  compiled_ = compiled;
  // Outputs are not serialized. Batch preparation must run again before forward.
  outputs_.reset();
  registerLoadedNode(this, typeid(*this));
}

}  // namespace lumora::tarn

CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::DlrmAttentionNode, "lumora::tarn::DlrmAttentionNode")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::Node, lumora::tarn::DlrmAttentionNode)

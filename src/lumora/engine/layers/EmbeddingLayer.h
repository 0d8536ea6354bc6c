#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "lumora/engine/layers/AdamOptimizer.h"
#include "lumora/engine/layers/LayerConfig.h"
#include "lumora/engine/nn/StripeLocks.h"
#include "lumora/engine/nn/atomic_utils.h"
#include "lumora/module/TabulationHash.h"
#include "lumora/module/TarnVector.h"

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

namespace lumora::tarn {

/**
 * A hashed embedding: maps the tokens of one sample (the ids of a sparse `TarnVector`) to a
 * dense vector of `totalEmbeddingDim()` floats without a table row per token.
 *
 * Every token makes `numEmbeddingLookups()` lookups; lookup i of token t reads `lookupSize()`
 * consecutive floats of one shared `embedding_block` at the offset given by the top
 * `logEmbeddingBlockSize()` bits of a seeded tabulation hash of t × lookups + i. The slices are
 * summed, averaged or concatenated (token-major) into the output. The block holds
 * 2^log + lookup_size floats rounded up to whole update chunks, so every slice lies inside it:
 * memory is fixed whatever the vocabulary.
 *
 * Training adds gradients into an array as long as the block and marks the update chunks a
 * slice overlaps; the chunked Adam step (`updateParameters`) then visits only marked chunks.
 *
 * Thread safety: `forward` and `backpropagate` run concurrently for the samples of a batch.
 * Marks are set atomically; a slice's gradients are added under the spin locks of the block
 * stripes it overlaps (at most two, taken in index order), so its adds vectorise instead of
 * paying one atomic read-modify-write per float. Every other operation runs alone, between
 * batches. Gradients hold the change that lowers the loss, so the Adam steps add to the block.
 */
class EmbeddingLayer {
 public:
  /**
   * Builds the layer from `config` and fills the block from N(0, 0.01) with a 32-bit Mersenne
   * Twister seeded with `seed`, which also seeds the hash: equal seeds give equal layers.
   * @throws std::invalid_argument "Must specify a number of tokens per input with a
   *         concatenation reduction." and for a geometry the configuration would refuse (zero
   *         lookups, lookup_size or update_chunk_size, log_embedding_block_size outside 1..63,
   *         an output dimension outside 1..2^32 − 1, a block size that overflows)
   */
  EmbeddingLayer(const EmbeddingLayerConfig& config, uint32_t seed);

  /// An empty layer, only meant as the target of `load`.
  EmbeddingLayer() = default;

  EmbeddingLayer(const EmbeddingLayer&) = delete;
  EmbeddingLayer& operator=(const EmbeddingLayer&) = delete;

  /**
   * One sample. `tokens` must be sparse (its values are ignored: every occurrence of an id
   * counts once); `output` is dense with `totalEmbeddingDim()` values. The output's gradients,
   * when it has them, are set to 0. Averaging an empty token vector divides by 0 and yields NaN.
   * With concatenation, fewer than `num_tokens_per_input` tokens leave the remaining slices 0.
   * @throws std::invalid_argument "Cannot pass dense TarnVector as tokens in EmbeddingLayer."
   *         (the output's activations already cleared for sum and average), and for more tokens
   *         than `num_tokens_per_input` with concatenation (before anything is written)
   */
  void forward(const TarnVector& tokens, TarnVector& output) const;

  /**
   * Adds the output's gradients into the block gradients at every slice `forward` read (divided
   * by the token count for average) and marks the chunks the slices overlap. Nothing goes back
   * to `tokens`. Requires the optimizer state.
   * @throws std::invalid_argument as `forward` for dense or too many tokens
   */
  void backpropagate(const TarnVector& tokens, const TarnVector& output);

  /**
   * One Adam step. With sparse updates disabled, `denseAdamUpdate` of the whole block (the
   * betas and epsilon are not used; marks stay). Otherwise every marked chunk is cleared and
   * its elements with a non-zero gradient are stepped with these constants and bias corrections
   * 1 − beta^train_steps; elements with a zero gradient keep their value and moments.
   */
  void updateParameters(float learning_rate, uint32_t train_steps, float beta1, float beta2,
                        float eps);

  /**
   * Appends " num_embedding_lookups=<n>, lookup_size=<n>, log_embedding_block_size=<n>,
   * reduction=<sum|concat|avg>" and ", num_tokens_per_input=<n>" whenever that is present.
   */
  void buildLayerSummary(std::ostream& summary) const;

  uint64_t totalEmbeddingDim() const { return total_embedding_dim_; }
  uint64_t numEmbeddingLookups() const { return num_embedding_lookups_; }
  uint64_t lookupSize() const { return lookup_size_; }
  uint64_t logEmbeddingBlockSize() const { return log_embedding_block_size_; }
  uint64_t updateChunkSize() const { return update_chunk_size_; }
  uint64_t embeddingBlockSize() const { return embedding_block_size_; }
  EmbeddingReduction reduction() const { return reduction_; }
  std::optional<uint64_t> numTokensPerInput() const { return num_tokens_per_input_; }
  const TabulationHash& embeddingHash() const { return embedding_hash_; }

  /// The block offset of lookup `lookup_index` of `token`: below 2^logEmbeddingBlockSize().
  uint64_t lookupOffset(uint32_t token, uint64_t lookup_index) const {
    return embedding_hash_.hash(static_cast<uint64_t>(token) * num_embedding_lookups_ +
                                lookup_index) >>
           (64 - log_embedding_block_size_);
  }

  /// The trainable block (the parameters), `embeddingBlockSize()` floats.
  std::vector<float>& getRawEmbeddingBlock() { return *embedding_block_; }
  const std::vector<float>& getRawEmbeddingBlock() const { return *embedding_block_; }
  /// The block, shared with every layer loaded from records of one archive that name it.
  const std::shared_ptr<std::vector<float>>& embeddingBlockPtr() const { return embedding_block_; }

  /// The block gradients (the optimizer's); requires the optimizer state.
  std::vector<float>& getRawEmbeddingBlockGradient() { return optimizer_->gradients; }

  const std::optional<AdamOptimizer>& optimizer() const { return optimizer_; }
  std::optional<AdamOptimizer>& optimizer() { return optimizer_; }
  bool hasOptimizer() const { return optimizer_.has_value(); }
  /// Creates zeroed optimizer state of the block's length unless there is some.
  void initOptimizer();

  /// One mark per update chunk: chunks that received gradients since the last chunked step.
  const nn::MarkBitArray& touchedChunks() const { return touched_chunks_; }

  bool sparseUpdatesDisabled() const { return disable_sparse_updates_; }
  void setDisableSparseUpdates(bool disable) { disable_sparse_updates_ = disable; }
  bool shouldSaveOptimizer() const { return should_save_optimizer_; }
  void setSaveOptimizer(bool should_save) { should_save_optimizer_ = should_save; }

  /**
   * Writes the body: the geometry (lookups, lookup_size, total dim, log, chunk size as u64;
   * reduction as u32; num_tokens_per_input as an optional u64; block size as u64), the hash
   * (seed, then the eight tables without a count), the block as a shared pointer, the marks
   * (u64 count, one byte per mark), both flags, and the optimizer only when the save flag is set.
   */
  void save(cereal::BinaryOutputArchive& archive) const;

  /**
   * Reads what `save` wrote. Counts are checked against the bytes left before allocating; the
   * stored total dim and block size must equal those the geometry implies, and the block, marks
   * and optimizer must have their lengths. A block named earlier in the archive is shared.
   * Without a saved optimizer the layer has none. A bad body raises std::runtime_error and
   * leaves the layer unchanged.
   */
  void load(cereal::BinaryInputArchive& archive);

  /**
   * Refuses dense tokens, and more tokens than the output has slices for with concatenation
   * (std::invalid_argument). Callers may run it over a batch before a parallel loop.
   */
  void checkTokens(const TarnVector& tokens) const;

 private:
  /// Sizes implied by a layer's configuration.
  struct Geometry {
    uint64_t total_embedding_dim;   ///< output floats
    uint64_t num_chunks;            ///< update chunks covering 2^log + lookup_size floats
    uint64_t embedding_block_size;  ///< num_chunks × update_chunk_size
  };

  /**
   * The sizes of a geometry, or nothing when it is invalid: zero lookups, lookup_size or chunk
   * size, a log outside 1..63, concatenation without a token count, an output dimension outside
   * 1..2^32 − 1, or a block size that overflows 64 bits.
   */
  static std::optional<Geometry> computeGeometry(uint64_t num_embedding_lookups,
                                                 uint64_t lookup_size,
                                                 uint64_t log_embedding_block_size,
                                                 uint64_t update_chunk_size,
                                                 EmbeddingReduction reduction,
                                                 std::optional<uint64_t> num_tokens_per_input);

  /// Sizes the stripes: the smallest power of two not below lookup_size.
  void initStripes();

  /**
   * Adds gradients[k], divided by `num_tokens` with average, to the block gradient at
   * offset + k for k < lookup_size, holding the locks of the stripes the slice overlaps.
   */
  void addSliceGradients(uint64_t offset, const float* gradients, float num_tokens);

  /// A new block registered as live (see `isLiveBlock`).
  static std::shared_ptr<std::vector<float>> makeBlock(std::vector<float>&& values);

  /**
   * Whether `address` is a block made by `makeBlock` and alive. Loading uses it to refuse a
   * pointer record that names an object of another type.
   */
  static bool isLiveBlock(const void* address);

  uint64_t num_embedding_lookups_ = 0;
  uint64_t lookup_size_ = 0;
  uint64_t total_embedding_dim_ = 0;
  uint64_t log_embedding_block_size_ = 0;
  uint64_t update_chunk_size_ = 0;
  uint64_t embedding_block_size_ = 0;
  EmbeddingReduction reduction_ = EmbeddingReduction::Sum;
  std::optional<uint64_t> num_tokens_per_input_;
  TabulationHash embedding_hash_;
  std::shared_ptr<std::vector<float>> embedding_block_;
  nn::MarkBitArray touched_chunks_;
  std::optional<AdamOptimizer> optimizer_;
  bool disable_sparse_updates_ = false;
  bool should_save_optimizer_ = false;
  // Indices of the marked chunks, reused by every chunked step.
  std::vector<uint64_t> marked_chunks_;
  nn::StripeLocks stripe_locks_;
  uint64_t stripe_shift_ = 0;  ///< log2 of the stripe length
};

/**
 * The dense Adam step shared by the embedding layer and ops: beta1 0.9, beta2 0.999, epsilon
 * 1e-7, bias corrections 1 − beta^train_steps. Every element of `parameters` is stepped,
 * whatever its gradient, and its gradient set to 0; parallel over elements (on the calling
 * thread for short arrays, where a thread team costs more than the work).
 * @throws std::invalid_argument when an array of `state` is not as long as `parameters`
 */
void denseAdamUpdate(AdamOptimizer& state, std::vector<float>& parameters, float learning_rate,
                     uint32_t train_steps);

}  // namespace lumora::tarn

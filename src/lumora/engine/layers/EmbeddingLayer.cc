/*
 * Builds the hashed embedding and runs its forward pass, and manages the block and the optimizer
 * state the training path needs. The constructor checks the configuration, sizes everything
 * through computeGeometry, and fills one Gaussian block. Every block is created by makeBlock,
 * which records its address in a process-wide set until the last owner drops it, so loading can
 * check a pointer record. forward only reads the block at hashed offsets and writes the caller's
 * output row. Optimizer state is created lazily under optimizer_mutex_, and the atomic
 * optimizer_ready_ flag lets later calls skip the lock once the state exists.
 */
#include "lumora/engine/layers/EmbeddingLayer.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "lumora/module/Check.h"

namespace lumora::tarn {

namespace {

constexpr float kInitStdDev = 0.01F;

// Addresses of the blocks alive in the process. Blocks are made only when layers are built or
// loaded, so one lock costs nothing measurable.
struct LiveBlocks {
  std::mutex mutex;
  std::unordered_set<const void*> addresses;
};

LiveBlocks& liveBlocks() {
  // Function-local static initialisation runs once even when several threads arrive together; the
  // object is heap-allocated so no exit-time destructor runs before a block's deleter.
  static LiveBlocks* live_blocks = new LiveBlocks();  // never destroyed: blocks may outlive it
  return *live_blocks;
}

}  // namespace

// The address is registered before the shared_ptr exists. If building the control block throws,
// shared_ptr calls the deleter, which unregisters and frees it, so the set never keeps a freed
// address.
std::shared_ptr<std::vector<float>> EmbeddingLayer::makeBlock(std::vector<float>&& values) {
  auto* block = new std::vector<float>(std::move(values));
  {
    LiveBlocks& live = liveBlocks();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.addresses.insert(block);
  }
  return std::shared_ptr<std::vector<float>>(block, [](std::vector<float>* dead) {
    {
      LiveBlocks& live = liveBlocks();
      std::lock_guard<std::mutex> lock(live.mutex);
      live.addresses.erase(dead);
    }
    delete dead;
  });
}

bool EmbeddingLayer::isLiveBlock(const void* address) {
  LiveBlocks& live = liveBlocks();
  std::lock_guard<std::mutex> lock(live.mutex);
  return live.addresses.contains(address);
}

std::optional<EmbeddingLayer::Geometry> EmbeddingLayer::computeGeometry(
    uint64_t num_embedding_lookups, uint64_t lookup_size, uint64_t log_embedding_block_size,
    uint64_t update_chunk_size, EmbeddingReduction reduction,
    std::optional<uint64_t> num_tokens_per_input) {
  // These are the same limits the constructor checks, repeated here so load can rely on this
  // function alone for untrusted values.
  if (num_embedding_lookups == 0 || lookup_size == 0 || update_chunk_size == 0 ||
      log_embedding_block_size < 1 || log_embedding_block_size > 63) {
    return std::nullopt;
  }
  Geometry geometry{};
  // On overflow the builtin returns true; the wrapped product left in the field is discarded with
  // the whole Geometry.
  if (__builtin_mul_overflow(num_embedding_lookups, lookup_size, &geometry.total_embedding_dim)) {
    return std::nullopt;
  }
  if (reduction == EmbeddingReduction::Concatenation) {
    // Concatenation multiplies by the token count: 4 lookups × 16 floats × 10 tokens gives 640
    // output floats; sum and average keep 64.
    if (!num_tokens_per_input ||
        __builtin_mul_overflow(geometry.total_embedding_dim, *num_tokens_per_input,
                               &geometry.total_embedding_dim)) {
      return std::nullopt;
    }
  }
  // Output rows are TarnVectors, whose length is a u32.
  if (geometry.total_embedding_dim == 0 ||
      geometry.total_embedding_dim > std::numeric_limits<uint32_t>::max()) {
    return std::nullopt;
  }
  // ceil((2^log + lookup_size) / chunk), as (chunk + 2^log + lookup_size − 1) / chunk.
  uint64_t span = 0;
  // Worked example: log 3, lookup_size 4, chunk 5 gives span 8 + 4 + 4 = 16, so 3 chunks and a
  // 15-float block. The largest offset 7 plus 4 floats ends at 11, inside it.
  if (__builtin_add_overflow(uint64_t{1} << log_embedding_block_size, lookup_size, &span) ||
      __builtin_add_overflow(span, update_chunk_size - 1, &span)) {
    return std::nullopt;
  }
  geometry.num_chunks = span / update_chunk_size;
  geometry.embedding_block_size = geometry.num_chunks * update_chunk_size;
  return geometry;
}

EmbeddingLayer::EmbeddingLayer(const EmbeddingLayerConfig& config, uint32_t seed)
    : num_embedding_lookups_(config.numEmbeddingLookups()),
      lookup_size_(config.lookupSize()),
      log_embedding_block_size_(config.logEmbeddingBlockSize()),
      update_chunk_size_(config.updateChunkSize()),
      reduction_(config.reduction()),
      num_tokens_per_input_(config.numTokensPerInput()),
      embedding_hash_(seed) {
  // This check comes before computeGeometry, which would also refuse the case but only with its
  // generic message.
  LUMORA_CHECK_ARG(reduction_ != EmbeddingReduction::Concatenation || num_tokens_per_input_,
                   "Must specify a number of tokens per input with a concatenation reduction.");
  // The configuration refuses these already; the layer checks again because a zero chunk size
  // divides by zero and a log of 0 or 64 shifts by 64.
  LUMORA_CHECK_ARG(num_embedding_lookups_ > 0 && lookup_size_ > 0 && update_chunk_size_ > 0,
                   fmt::format("Cannot construct EmbeddingLayer with num_embedding_lookups={}, "
                               "lookup_size={} and update_chunk_size={}: each must be at least 1.",
                               num_embedding_lookups_, lookup_size_, update_chunk_size_));
  LUMORA_CHECK_ARG(log_embedding_block_size_ >= 1 && log_embedding_block_size_ <= 63,
                   fmt::format("Cannot construct EmbeddingLayer with log_embedding_block_size={}: "
                               "it must be between 1 and 63.",
                               log_embedding_block_size_));
  std::optional<Geometry> geometry =
      computeGeometry(num_embedding_lookups_, lookup_size_, log_embedding_block_size_,
                      update_chunk_size_, reduction_, num_tokens_per_input_);
  LUMORA_CHECK_ARG(
      geometry.has_value(),
      fmt::format("Cannot construct EmbeddingLayer with num_embedding_lookups={}, "
                  "lookup_size={}, log_embedding_block_size={} and "
                  "num_tokens_per_input={}: the output dimension must be between 1 "
                  "and {} and the block size must fit in 64 bits.",
                  num_embedding_lookups_, lookup_size_, log_embedding_block_size_,
                  num_tokens_per_input_.value_or(1), std::numeric_limits<uint32_t>::max()));
  total_embedding_dim_ = geometry->total_embedding_dim;
  embedding_block_size_ = geometry->embedding_block_size;

  // The values are drawn in block order from a generator seeded only by `seed`, so the same seed
  // and geometry reproduce the block exactly.
  std::vector<float> block(embedding_block_size_);
  std::mt19937 generator(seed);
  std::normal_distribution<float> distribution(0.0F, kInitStdDev);
  for (float& value : block) {
    value = distribution(generator);
  }
  embedding_block_ = makeBlock(std::move(block));
  // Allocated by the first training step: a layer that only predicts never holds it.
  optimizer_deferred_ = true;
  // One mark per update chunk, all clear; backpropagate sets them and the chunked step consumes
  // them.
  touched_chunks_.resize(geometry->num_chunks);
  initStripes();
}

// Both checks only read `tokens`, so a refused call writes nothing itself; callers decide what was
// already cleared.
void EmbeddingLayer::checkTokens(const TarnVector& tokens) const {
  if (tokens.isDense()) {
    throw std::invalid_argument("Cannot pass dense TarnVector as tokens in EmbeddingLayer.");
  }
  // With concatenation the output has one slice per expected token; extra tokens would write
  // past the sample's row.
  if (reduction_ == EmbeddingReduction::Concatenation && tokens.len > *num_tokens_per_input_) {
    throw std::invalid_argument(
        fmt::format("Cannot concatenate the embeddings of {} tokens in EmbeddingLayer with "
                    "num_tokens_per_input={}.",
                    tokens.len, *num_tokens_per_input_));
  }
}

void EmbeddingLayer::forward(const TarnVector& tokens, TarnVector& output) const {
  const uint64_t dim = total_embedding_dim_;
  float* out = output.activations;
  // Concatenation writes every float of the row below, either as copied slices or as the zero
  // tail, so it needs no clearing pass first.
  if (reduction_ != EmbeddingReduction::Concatenation) {
    std::fill_n(out, dim, 0.0F);
  }
  checkTokens(tokens);
  // Cleared after checkTokens, so a refused call leaves the output's gradients untouched.
  if (output.gradients != nullptr) {
    std::fill_n(output.gradients, dim, 0.0F);
  }

  const float* block = embedding_block_->data();
  const uint32_t* ids = tokens.active_neurons;
  const uint32_t num_tokens = tokens.len;
  const uint64_t lookup_size = lookup_size_;
  const uint64_t num_lookups = num_embedding_lookups_;

  if (reduction_ == EmbeddingReduction::Concatenation) {
    // Token j's lookups sit together: with 2 lookups of 4 floats the stride is 8, and lookup 1 of
    // token 2 starts at 2 × 8 + 4 = 20.
    const uint64_t token_stride = num_lookups * lookup_size;
    for (uint64_t i = 0; i < num_lookups; i++) {
      for (uint32_t j = 0; j < num_tokens; j++) {
        const float* slice = block + lookupOffset(ids[j], i);
        std::copy_n(slice, lookup_size, out + j * token_stride + i * lookup_size);
      }
    }
    // Slices of absent tokens would otherwise keep what an earlier sample left in the row.
    std::fill(out + num_tokens * token_stride, out + dim, 0.0F);
    return;
  }
  if (reduction_ != EmbeddingReduction::Sum && reduction_ != EmbeddingReduction::Average) {
    return;
  }
  // Lookup i of every token accumulates into the same output slice i; the row was zeroed at the
  // top, so the sum starts from 0.
  for (uint64_t i = 0; i < num_lookups; i++) {
    float* target = out + i * lookup_size;
    for (uint32_t j = 0; j < num_tokens; j++) {
      const float* slice = block + lookupOffset(ids[j], i);
#pragma omp simd
      for (uint64_t k = 0; k < lookup_size; k++) {
        target[k] += slice[k];
      }
    }
    // The division runs once per slice after all tokens are added, so each value is the mean of
    // the token slices at that position.
    if (reduction_ == EmbeddingReduction::Average) {
      const auto count = static_cast<float>(num_tokens);
#pragma omp simd
      for (uint64_t k = 0; k < lookup_size; k++) {
        target[k] /= count;
      }
    }
  }
}

void EmbeddingLayer::buildLayerSummary(std::ostream& summary) const {
  summary << " num_embedding_lookups=" << num_embedding_lookups_ << ", lookup_size=" << lookup_size_
          << ", log_embedding_block_size=" << log_embedding_block_size_ << ", reduction=";
  switch (reduction_) {
    case EmbeddingReduction::Sum:
      summary << "sum";
      break;
    case EmbeddingReduction::Concatenation:
      summary << "concat";
      break;
    case EmbeddingReduction::Average:
      summary << "avg";
      break;
  }
  if (num_tokens_per_input_) {
    summary << ", num_tokens_per_input=" << *num_tokens_per_input_;
  }
}

// Holding the mutex keeps this from racing allocateDeferredOptimizer. The release store publishes
// the new arrays to any thread whose acquire load then sees true.
void EmbeddingLayer::initOptimizer() {
  std::lock_guard<std::mutex> lock(optimizer_mutex_);
  if (!optimizer_) {
    optimizer_.emplace(embedding_block_size_);
  }
  optimizer_deferred_ = false;
  optimizer_ready_.store(true, std::memory_order_release);
}

void EmbeddingLayer::deferOptimizer() {
  // Existing state is kept; only a layer without state returns to the deferred mode, and clearing
  // ready sends the next allocation call through the locked path.
  if (!optimizer_) {
    optimizer_deferred_ = true;
    optimizer_ready_.store(false, std::memory_order_release);
  }
}

void EmbeddingLayer::allocateDeferredOptimizer() {
  // Fast path: once ready is true, the arrays are already visible to this thread through the
  // acquire/release pair and no lock is taken.
  if (optimizer_ready_.load(std::memory_order_acquire)) {
    return;
  }
  std::lock_guard<std::mutex> lock(optimizer_mutex_);
  // Checked again under the lock, because another thread may have created the state between the
  // load above and taking the lock.
  if (optimizer_deferred_ && !optimizer_) {
    optimizer_.emplace(embedding_block_size_);
    optimizer_deferred_ = false;
  }
  // A layer that is neither deferred nor holding state stays not ready, so each call on it takes
  // the lock and creates nothing.
  optimizer_ready_.store(optimizer_.has_value(), std::memory_order_release);
}

}  // namespace lumora::tarn

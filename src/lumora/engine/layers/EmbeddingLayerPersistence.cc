/*
 * Writes and reads the layer's archive body. save emits fields in one fixed order, and load reads
 * them in the same order into locals. load recomputes the geometry from the stored configuration,
 * checks every stored size and count against it, and assigns the members only after every read and
 * check has passed. A failure throws through `corrupt` and leaves the layer unchanged. The block
 * goes through cereal's shared-pointer ids, so records of one archive that name the same block
 * share a single copy.
 */
#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/vector.hpp>
#include <stdexcept>
#include <string>

#include "lumora/engine/layers/EmbeddingLayer.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::tarn {

namespace {

constexpr const char* kClass = "EmbeddingLayer";
// Stored reduction codes are the enum's underlying values cast to u32 by save; load refuses any
// code above this.
constexpr uint32_t kMaxReduction = 2;

// Every refusal raised here carries the same prefix, as a std::runtime_error.
[[noreturn]] void corrupt(const std::string& what) {
  throw std::runtime_error("Unable to load EmbeddingLayer: " + what);
}

// Marks are saved one byte per mark, as the archive layer writes a list of bools.
void saveMarks(cereal::BinaryOutputArchive& archive, const nn::MarkBitArray& marks) {
  std::vector<uint8_t> bytes(marks.size());
  for (uint64_t i = 0; i < marks.size(); i++) {
    bytes[i] = marks.isSet(i) ? 1 : 0;
  }
  // The count goes out as a size tag and the marks as raw bytes, so loadMarks can check the count
  // before allocating.
  archive(cereal::make_size_tag(static_cast<uint64_t>(bytes.size())));
  archive(cereal::binary_data(bytes.data(), bytes.size()));
}

nn::MarkBitArray loadMarks(cereal::BinaryInputArchive& archive, uint64_t expected_size,
                           const char* field) {
  uint64_t count = 0;
  archive(cereal::make_size_tag(count));
  // One byte per mark, so the count is checked against the bytes left before `bytes` is allocated
  // for it.
  archive::checkCount(count, 1, kClass, field);
  if (count != expected_size) {
    corrupt(fmt::format("'{}' holds {} marks, expected {}.", field, count, expected_size));
  }
  std::vector<uint8_t> bytes(count);
  archive(cereal::binary_data(bytes.data(), bytes.size()));
  nn::MarkBitArray marks(count);
  for (uint64_t i = 0; i < count; i++) {
    // Only 0 and 1 are accepted; any other byte means the record is not a mark list.
    if (bytes[i] > 1) {
      corrupt(fmt::format("'{}' holds {} at position {}, not a bool.", field, bytes[i], i));
    }
    if (bytes[i] == 1) {
      marks.set(i);
    }
  }
  return marks;
}

}  // namespace

void EmbeddingLayer::save(cereal::BinaryOutputArchive& archive) const {
  archive(num_embedding_lookups_, lookup_size_, total_embedding_dim_, log_embedding_block_size_,
          update_chunk_size_, static_cast<uint32_t>(reduction_));
  // Same convention as AdamOptimizer::save: byte 0 means a value follows, byte 1 means none.
  const uint8_t tokens_absent = num_tokens_per_input_ ? 0 : 1;
  archive(tokens_absent);
  if (num_tokens_per_input_) {
    archive(*num_tokens_per_input_);
  }
  // cereal writes the block's data only the first time this pointer appears in the archive; later
  // layers sharing it write just its id.
  archive(embedding_block_size_, embedding_hash_, embedding_block_);
  saveMarks(archive, touched_chunks_);
  archive(disable_sparse_updates_, should_save_optimizer_);
  if (should_save_optimizer_) {
    // Deferred state that was never allocated is written as zeros, byte for byte what an allocated
    // zero state gives, without allocating the arrays. It loads back as real state.
    if (optimizer_deferred_ && !optimizer_) {
      AdamOptimizer::saveZeros(archive, embedding_block_size_);
    } else {
      AdamOptimizer::save(archive, optimizer_);
    }
  }
}

void EmbeddingLayer::load(cereal::BinaryInputArchive& archive) {
  uint64_t num_lookups = 0;
  uint64_t lookup_size = 0;
  uint64_t total_dim = 0;
  uint64_t log_block_size = 0;
  uint64_t chunk_size = 0;
  uint32_t reduction = 0;
  archive(num_lookups, lookup_size, total_dim, log_block_size, chunk_size, reduction);
  if (reduction > kMaxReduction) {
    corrupt(fmt::format("unknown reduction {}.", reduction));
  }
  uint8_t tokens_absent = 0;
  archive(tokens_absent);
  std::optional<uint64_t> num_tokens;
  if (tokens_absent == 0) {
    uint64_t value = 0;
    archive(value);
    num_tokens = value;
  } else if (tokens_absent != 1) {
    corrupt("bad optional flag in 'num_tokens_per_input'.");
  }
  uint64_t block_size = 0;
  archive(block_size);

  // Sizes are stored, not recomputed; anything but what the geometry implies would let a
  // lookup read past the block or a chunk step past its arrays.
  const auto reduction_value = static_cast<EmbeddingReduction>(reduction);
  // Only the stored configuration is trusted as input; every size below must match what this
  // recomputation derives from it.
  std::optional<Geometry> geometry = computeGeometry(num_lookups, lookup_size, log_block_size,
                                                     chunk_size, reduction_value, num_tokens);
  if (!geometry) {
    corrupt(
        fmt::format("invalid geometry: {} lookups of {} floats, log block size {}, chunk "
                    "size {}.",
                    num_lookups, lookup_size, log_block_size, chunk_size));
  }
  if (total_dim != geometry->total_embedding_dim || block_size != geometry->embedding_block_size) {
    corrupt(fmt::format(
        "stored output dimension {} and block size {} differ from the {} and {} "
        "its geometry implies.",
        total_dim, block_size, geometry->total_embedding_dim, geometry->embedding_block_size));
  }

  TabulationHash hash;
  archive(hash);

  // The block is read by hand: its count is checked before allocating, and a reference to an
  // object met earlier in the archive is accepted only when that object is a live block.
  uint32_t block_id = 0;
  archive(block_id);
  // In cereal's pointer records, id 0 stands for a null pointer, and a layer cannot run without a
  // block.
  if (block_id == 0) {
    corrupt("the record holds no embedding block.");
  }
  std::shared_ptr<std::vector<float>> block;
  // cereal sets the top bit on an id's first appearance, and the data follows it. Without the bit,
  // the id refers to an object read earlier in this archive.
  if ((block_id & cereal::detail::msb_32bit) != 0) {
    std::vector<float> values;
    archive::loadVector(archive, values, kClass, "embedding_block");
    if (values.size() != block_size) {
      corrupt(fmt::format("the block holds {} floats, expected {}.", values.size(), block_size));
    }
    block = makeBlock(std::move(values));
    // Registered under its id so later records naming the same id resolve to this block.
    archive.registerSharedPointer(block_id, block);
  } else {
    std::shared_ptr<void> earlier = archive.getSharedPointer(block_id);
    // The cast below is only valid for a block; any other object registered earlier under this id
    // is refused here.
    if (!isLiveBlock(earlier.get())) {
      corrupt("the block record refers to an object that is not an embedding block.");
    }
    block = std::static_pointer_cast<std::vector<float>>(earlier);
    if (block->size() != block_size) {
      corrupt(
          fmt::format("the shared block holds {} floats, expected {}.", block->size(), block_size));
    }
  }

  // There must be exactly one mark per update chunk of the recomputed geometry.
  nn::MarkBitArray marks = loadMarks(archive, geometry->num_chunks, "touched_chunks");
  const bool disable_sparse_updates = archive::loadBool(archive, kClass, "disable_sparse_updates");
  const bool should_save_optimizer = archive::loadBool(archive, kClass, "save_optimizer");
  std::optional<AdamOptimizer> optimizer;
  if (should_save_optimizer) {
    // Each optimizer array must hold block_size floats; a flagged-absent optimizer resets
    // `optimizer` to empty.
    AdamOptimizer::load(archive, optimizer, block_size);
  }

  // Commit point: nothing above has touched the layer, so an exception before here leaves it as it
  // was.
  num_embedding_lookups_ = num_lookups;
  lookup_size_ = lookup_size;
  total_embedding_dim_ = total_dim;
  log_embedding_block_size_ = log_block_size;
  update_chunk_size_ = chunk_size;
  embedding_block_size_ = block_size;
  reduction_ = reduction_value;
  num_tokens_per_input_ = num_tokens;
  embedding_hash_ = hash;
  embedding_block_ = std::move(block);
  touched_chunks_ = std::move(marks);
  optimizer_ = std::move(optimizer);
  // A loaded layer is never deferred: it either has the saved state or none, and the ready flag
  // follows that.
  optimizer_deferred_ = false;
  optimizer_ready_.store(optimizer_.has_value(), std::memory_order_release);
  disable_sparse_updates_ = disable_sparse_updates;
  should_save_optimizer_ = should_save_optimizer;
  marked_chunks_.clear();
  // The stripes are resized for the loaded lookup_size and the scratch list of marked chunks is
  // reset.
  initStripes();
}

}  // namespace lumora::tarn

/*
 * Builds a count sketch of a float vector, answers queries from it, merges it with others and
 * converts it to and from bytes. The constructor adds each entry, signed, into one cell per
 * sketch; get and decompressInto average those signed cells back, and set adds further values into
 * the same cells. The j-th entries of sketches_, index_hashes_ and sign_hashes_ belong together,
 * so every method that adds or removes sketches changes all three in the same order. deserialize
 * rebuilds both hash lists from the stored seeds.
 */
#include "lumora/engine/compression/CountSketch.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "lumora/engine/compression/byte_io.h"
#include "lumora/module/Check.h"
#include "lumora/module/parallel.h"

namespace lumora::compression {

namespace {

// Names the type in every deserialize failure message, as in "Invalid serialized CountSketch: the
// buffer ends early."
constexpr const char* kWhat = "CountSketch";

/// Per-thread partial sketches are used while they take at most this many bytes in all;
/// beyond it the threads add into the shared sketches atomically.
constexpr uint64_t kMaxPartialBytes = uint64_t{256} << 20;

// An odd hash keeps the value and an even one negates it, so each index gets a fixed ±1 per sign
// seed; compression, get, set and decompression all use this same rule.
template <class T>
inline T signOf(const TabulationHash& sign_hash, uint64_t index, T value) {
  return (sign_hash.hash(index) & 1) != 0 ? value : -value;
}

}  // namespace

template <class T>
CountSketch<T>::CountSketch(const T* values, uint32_t size, float compression_density,
                            uint32_t num_sketches, const std::vector<uint32_t>& hash_seeds,
                            const std::vector<uint32_t>& sign_seeds)
    : uncompressed_size_(size) {
  LUMORA_CHECK_ARG(size > 0, "Cannot compress a vector of size 0.");
  LUMORA_CHECK_ARG(num_sketches > 0, "The number of sketches must be greater than 0.");
  LUMORA_CHECK_ARG(hash_seeds.size() >= num_sketches && sign_seeds.size() >= num_sketches,
                   "A count sketch needs one hash seed and one sign seed per sketch.");
  // The density check happens in scaledCount. A zero product is raised to 1 and an even one is
  // made odd: size 1000 at density 0.1 gives 100, then 101, while size 5 at 0.1 gives 0, then 1.
  uint64_t length = std::max<uint64_t>(detail::scaledCount(size, compression_density), 1);
  if (length % 2 == 0) {
    length += 1;
  }
  LUMORA_CHECK_ARG(length <= UINT32_MAX, "The count sketch length does not fit in 32 bits.");

  sketches_.assign(num_sketches, std::vector<T>(length, T(0)));
  index_hashes_.reserve(num_sketches);
  sign_hashes_.reserve(num_sketches);
  // Only the first num_sketches seeds of each list are used, and hash j and sign j stay paired
  // with sketch j.
  for (uint32_t j = 0; j < num_sketches; ++j) {
    index_hashes_.emplace_back(hash_seeds[j]);
    sign_hashes_.emplace_back(sign_seeds[j]);
  }

  const uint64_t cells = num_sketches * length;
  const int num_threads = parallelRegionThreads();
  // Private per-thread copies are used only with several threads and when all copies fit
  // kMaxPartialBytes; for example, 4 threads with 2 sketches of 101 floats need 2 × 101 × 4 × 4 =
  // 3232 bytes.
  const bool use_partials =
      num_threads > 1 && cells * sizeof(T) * static_cast<uint64_t>(num_threads) <= kMaxPartialBytes;
  // Laid out as [thread][sketch][cell], so thread t's copy of sketch j starts at t × cells + j ×
  // length.
  std::vector<T> partials(use_partials ? cells * num_threads : 0, T(0));

  // Sketch by sketch, so that only one pair of 16 KiB hash tables is hot at a time.
#pragma omp parallel num_threads(num_threads)
  {
    const int thread = omp_get_thread_num();
    for (uint32_t j = 0; j < num_sketches; ++j) {
      const TabulationHash& index_hash = index_hashes_[j];
      const TabulationHash& sign_hash = sign_hashes_[j];
      T* target =
          use_partials ? partials.data() + thread * cells + j * length : sketches_[j].data();
#pragma omp for schedule(static) nowait
      // nowait is possible because each thread writes only its own partials or adds atomically;
      // the barrier that closes the parallel region orders all adds before the reduction below.
      for (int64_t i = 0; i < static_cast<int64_t>(size); ++i) {
        const uint64_t key = static_cast<uint64_t>(i);
        const T signed_value = signOf(sign_hash, key, values[i]);
        // The cell is the index hash modulo the odd length, the same rule that get, set and
        // decompressInto apply.
        T& cell = target[index_hash.hash(key) % length];
        if (use_partials) {
          cell += signed_value;
        } else {
          std::atomic_ref<T>(cell).fetch_add(signed_value, std::memory_order_relaxed);
        }
      }
    }
  }

  if (use_partials) {
#pragma omp parallel for schedule(static) num_threads(parallelRegionThreads())
    // Each cell sums the thread copies in thread order, which fixes the order of the additions.
    // cell / length picks the sketch and cell % length the slot: with length 101, flat cell 150 is
    // sketch 1, slot 49.
    for (int64_t cell = 0; cell < static_cast<int64_t>(cells); ++cell) {
      T sum = 0;
      for (int thread = 0; thread < num_threads; ++thread) {
        sum += partials[thread * cells + cell];
      }
      sketches_[cell / length][cell % length] = sum;
    }
  }
}

template <class T>
CountSketch<T> CountSketch<T>::deserialize(const char* buffer, uint64_t num_bytes) {
  detail::ByteReader reader(buffer, num_bytes, kWhat);
  reader.require(4, 4);
  if (reader.readU32() != static_cast<uint32_t>(CompressionKind::CountSketch)) {
    reader.fail("the kind word is not 1");
  }
  CountSketch sketch;
  sketch.uncompressed_size_ = reader.readU32();
  uint32_t num_sketches = reader.readU32();
  if (num_sketches == 0 || sketch.uncompressed_size_ == 0) {
    reader.fail("it holds no sketch or has size 0");
  }
  // Each sketch takes a seed pair and at least two words, so a count that the buffer cannot
  // hold is rejected before any allocation.
  reader.require(num_sketches, 16);
  std::vector<uint32_t> hash_seeds(num_sketches);
  std::vector<uint32_t> sign_seeds(num_sketches);
  if (reader.readU32() != num_sketches) {
    reader.fail("the number of index-hash seeds differs from the number of sketches");
  }
  reader.readArray(hash_seeds.data(), num_sketches);
  if (reader.readU32() != num_sketches) {
    reader.fail("the number of sign-hash seeds differs from the number of sketches");
  }
  reader.readArray(sign_seeds.data(), num_sketches);

  uint32_t length = 0;
  sketch.sketches_.reserve(num_sketches);
  for (uint32_t j = 0; j < num_sketches; ++j) {
    uint32_t this_length = reader.readU32();
    // Every length must equal the first, since get and decompressInto index all sketches modulo
    // size(), which is the length of sketch 0.
    if (this_length == 0 || (j > 0 && this_length != length)) {
      reader.fail("the sketch lengths are 0 or unequal");
    }
    length = this_length;
    // The cell count is checked against the bytes left before the sketch is allocated.
    reader.require(length, 4);
    sketch.sketches_.emplace_back(length);
    reader.readArray(sketch.sketches_.back().data(), length);
  }
  reader.expectEnd();

  sketch.index_hashes_.reserve(num_sketches);
  sketch.sign_hashes_.reserve(num_sketches);
  for (uint32_t j = 0; j < num_sketches; ++j) {
    sketch.index_hashes_.emplace_back(hash_seeds[j]);
    sketch.sign_hashes_.emplace_back(sign_seeds[j]);
  }
  return sketch;
}

template <class T>
void CountSketch<T>::extend(const CountSketch& other) {
  // Equal lengths keep size() valid for every sketch, and after the append get and decompressInto
  // average over the sketches of both.
  if (size() != other.size()) {
    throw std::length_error(
        "Cannot extend a count sketch with another count sketch of different size.");
  }
  LUMORA_CHECK_ARG(other.uncompressed_size_ == uncompressed_size_,
                   "Cannot extend a count sketch with one of a different uncompressed size.");
  sketches_.insert(sketches_.end(), other.sketches_.begin(), other.sketches_.end());
  index_hashes_.insert(index_hashes_.end(), other.index_hashes_.begin(), other.index_hashes_.end());
  sign_hashes_.insert(sign_hashes_.end(), other.sign_hashes_.begin(), other.sign_hashes_.end());
}

template <class T>
void CountSketch<T>::checkAccess(uint32_t index) const {
  LUMORA_CHECK_STATE(!sketches_.empty(), "Cannot access a count sketch that has no sketches.");
  if (index >= uncompressed_size_) {
    throw std::out_of_range("Index out of range for this count sketch.");
  }
}

template <class T>
T CountSketch<T>::get(uint32_t index) const {
  checkAccess(index);
  const uint64_t length = size();
  T sum = 0;
  for (size_t j = 0; j < sketches_.size(); ++j) {
    sum += signOf(sign_hashes_[j], index, sketches_[j][index_hashes_[j].hash(index) % length]);
  }
  // The estimate is the mean of the signed cells, not their median.
  return sum / static_cast<T>(sketches_.size());
}

template <class T>
void CountSketch<T>::set(uint32_t index, T value) {
  checkAccess(index);
  const uint64_t length = size();
  for (size_t j = 0; j < sketches_.size(); ++j) {
    // This adds rather than overwrites: in sketches whose cells hold nothing else, setting one
    // index to v twice makes get return 2v.
    sketches_[j][index_hashes_[j].hash(index) % length] += signOf(sign_hashes_[j], index, value);
  }
}

template <class T>
void CountSketch<T>::clear() {
  sketches_.clear();
  index_hashes_.clear();
  sign_hashes_.clear();
  uncompressed_size_ = 0;
}

template <class T>
std::vector<T> CountSketch<T>::decompress() const {
  std::vector<T> dense(uncompressed_size_);
  decompressInto(dense.data());
  return dense;
}

template <class T>
void CountSketch<T>::decompressInto(T* out) const {
  // A cleared sketch has size 0 and writes nothing; this return comes before the no-sketch check.
  if (uncompressed_size_ == 0) {
    return;
  }
  LUMORA_CHECK_STATE(!sketches_.empty(), "Cannot access a count sketch that has no sketches.");
  const uint64_t length = size();
  const T num_sketches = static_cast<T>(sketches_.size());
  // Sketch by sketch over the same static partition: every thread adds into its own range in
  // sketch order, the same f32 additions as `get`, with one sketch's tables hot at a time. Small
  // vectors stay serial: starting threads would cost more than the work.
#pragma omp parallel if (uncompressed_size_ >= (1U << 15)) num_threads(parallelRegionThreads())
  {
#pragma omp for schedule(static) nowait
    for (int64_t i = 0; i < static_cast<int64_t>(uncompressed_size_); ++i) {
      out[i] = T(0);
    }
    for (size_t j = 0; j < sketches_.size(); ++j) {
      const TabulationHash& index_hash = index_hashes_[j];
      const TabulationHash& sign_hash = sign_hashes_[j];
      const T* sketch = sketches_[j].data();
#pragma omp for schedule(static) nowait
      for (int64_t i = 0; i < static_cast<int64_t>(uncompressed_size_); ++i) {
        const uint64_t key = static_cast<uint64_t>(i);
        out[i] += signOf(sign_hash, key, sketch[index_hash.hash(key) % length]);
      }
    }
#pragma omp for schedule(static)
    for (int64_t i = 0; i < static_cast<int64_t>(uncompressed_size_); ++i) {
      out[i] /= num_sketches;
    }
  }
}

template <class T>
uint32_t CountSketch<T>::serializedSize() const {
  const uint64_t s = sketches_.size();
  // The five header words take 20 bytes, and each sketch adds two seeds (8 bytes) plus a length
  // word and L floats. For example, 2 sketches of length 101 need 20 + 16 + 8 × 102 = 852 bytes.
  return detail::checkedSerializedSize(20 + 8 * s + 4 * s * (uint64_t{size()} + 1));
}

template <class T>
void CountSketch<T>::serialize(char* buffer) const {
  detail::ByteWriter writer(buffer);
  const auto num_sketches = static_cast<uint32_t>(sketches_.size());
  writer.writeU32(static_cast<uint32_t>(CompressionKind::CountSketch));
  writer.writeU32(uncompressed_size_);
  writer.writeU32(num_sketches);
  // The sketch count is written again as the count of each seed list, and deserialize requires
  // both counts to match it.
  writer.writeU32(num_sketches);
  for (const TabulationHash& hash : index_hashes_) {
    writer.writeU32(hash.seed());
  }
  writer.writeU32(num_sketches);
  for (const TabulationHash& hash : sign_hashes_) {
    writer.writeU32(hash.seed());
  }
  for (const std::vector<T>& sketch : sketches_) {
    writer.writeU32(static_cast<uint32_t>(sketch.size()));
    writer.writeArray(sketch.data(), sketch.size());
  }
}

// Only float is instantiated, matching the f32 cells of the byte format and the 4-byte elements
// that ByteReader and ByteWriter accept.
template class CountSketch<float>;

}  // namespace lumora::compression

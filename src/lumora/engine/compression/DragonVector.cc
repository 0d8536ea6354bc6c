#include "lumora/engine/compression/DragonVector.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <stdexcept>
#include <utility>

#include "lumora/engine/compression/byte_io.h"
#include "lumora/module/Check.h"
#include "lumora/module/TabulationHash.h"
#include "lumora/module/parallel.h"

namespace lumora::compression {

namespace {

constexpr const char* kWhat = "DragonVector";

/// Below this many values, starting threads costs more than decompressing serially.
constexpr uint32_t kParallelDecompressSize = 1U << 15;

/// Raises the slot's index to `index` unless it already holds a larger one.
inline void atomicMax(uint32_t& slot, uint32_t index) {
  std::atomic_ref<uint32_t> ref(slot);
  uint32_t current = ref.load(std::memory_order_relaxed);
  while (current < index && !ref.compare_exchange_weak(current, index, std::memory_order_relaxed)) {
  }
}

}  // namespace

template <class T>
DragonVector<T>::DragonVector(const T* values, uint32_t size, float compression_density,
                              uint32_t seed_for_hashing, uint32_t sample_population_size)
    : uncompressed_size_(size), seed_(seed_for_hashing) {
  LUMORA_CHECK_ARG(size > 0, "Cannot compress a vector of size 0.");
  LUMORA_CHECK_ARG(sample_population_size > 0,
                   "The sample population size for compression must be greater than 0.");
  uint64_t product = detail::scaledCount(size, compression_density);
  uint64_t num_slots = std::max<uint64_t>(product, std::min<uint32_t>(size, min_sketch_size_));
  // f32 rounding can lift the product just past u32 for sizes near 2^32.
  num_slots = std::min<uint64_t>(num_slots, UINT32_MAX);
  indices_.assign(num_slots, 0);
  values_.assign(num_slots, 0);

  // The threshold is the k-th largest sampled magnitude; k is clamped to the sample so that a
  // small sample or density still yields a threshold.
  std::vector<T> sample(sample_population_size);
  std::mt19937 generator(seed_for_hashing);
  std::uniform_int_distribution<uint32_t> position(0, size - 1);
  for (T& sampled : sample) {
    sampled = std::abs(values[position(generator)]);
  }
  uint64_t k = detail::scaledCount(sample_population_size, compression_density);
  k = std::clamp<uint64_t>(k, 1, sample_population_size);
  auto nth = sample.begin() + static_cast<int64_t>(sample_population_size - k);
  std::nth_element(sample.begin(), nth, sample.end());
  const T threshold = *nth;

  const TabulationHash hash(seed_);
  const uint64_t slots = num_slots;
  uint32_t* slot_indices = indices_.data();
  T* slot_values = values_.data();
  // Two passes leave every slot exactly as a serial pass in increasing index order would: the
  // first raises each slot to its largest qualifying index, the second writes only the value of
  // that index, so no slot ever pairs one index with another's value.
#pragma omp parallel num_threads(parallelRegionThreads())
  {
#pragma omp for schedule(static)
    for (int64_t i = 0; i < static_cast<int64_t>(size); ++i) {
      if (std::abs(values[i]) > threshold) {
        atomicMax(slot_indices[hash.hash(static_cast<uint64_t>(i)) % slots],
                  static_cast<uint32_t>(i));
      }
    }
#pragma omp for schedule(static)
    for (int64_t i = 0; i < static_cast<int64_t>(size); ++i) {
      if (std::abs(values[i]) > threshold) {
        uint64_t slot = hash.hash(static_cast<uint64_t>(i)) % slots;
        if (slot_indices[slot] == static_cast<uint32_t>(i)) {
          slot_values[slot] = values[i];
        }
      }
    }
  }
}

template <class T>
DragonVector<T>::DragonVector(std::vector<uint32_t> indices, std::vector<T> values,
                              uint32_t uncompressed_size, uint32_t seed)
    : indices_(std::move(indices)),
      values_(std::move(values)),
      uncompressed_size_(uncompressed_size),
      seed_(seed) {
  LUMORA_CHECK_ARG(indices_.size() == values_.size(),
                   "A DragonVector needs as many values as indices.");
  LUMORA_CHECK_ARG(!indices_.empty() && uncompressed_size_ > 0,
                   "A DragonVector needs at least one slot and a size greater than 0.");
  for (uint32_t index : indices_) {
    LUMORA_CHECK_ARG(index < uncompressed_size_,
                     "A DragonVector index must be smaller than its uncompressed size.");
  }
}

template <class T>
DragonVector<T> DragonVector<T>::deserialize(const char* buffer, uint64_t num_bytes) {
  detail::ByteReader reader(buffer, num_bytes, kWhat);
  reader.require(4, 4);
  if (reader.readU32() != static_cast<uint32_t>(CompressionKind::Dragon)) {
    reader.fail("the kind word is not 0");
  }
  DragonVector vector;
  vector.uncompressed_size_ = reader.readU32();
  vector.seed_ = reader.readU32();
  uint32_t n = reader.readU32();
  // The count is checked against the bytes present before anything is allocated.
  reader.require(static_cast<uint64_t>(n) + 1, 4);
  vector.indices_.resize(n);
  reader.readArray(vector.indices_.data(), n);
  uint32_t m = reader.readU32();
  if (m != n) {
    reader.fail("the numbers of indices and values differ");
  }
  reader.require(m, 4);
  vector.values_.resize(m);
  reader.readArray(vector.values_.data(), m);
  reader.expectEnd();
  if (n == 0 || vector.uncompressed_size_ == 0) {
    reader.fail("it holds no slot or has size 0");
  }
  for (uint32_t index : vector.indices_) {
    if (index >= vector.uncompressed_size_) {
      reader.fail("an index is not below the uncompressed size");
    }
  }
  return vector;
}

template <class T>
void DragonVector<T>::extend(const DragonVector& other) {
  LUMORA_CHECK_ARG(other.uncompressed_size_ == uncompressed_size_,
                   "Cannot extend a DragonVector with one of a different uncompressed size.");
  indices_.insert(indices_.end(), other.indices_.begin(), other.indices_.end());
  values_.insert(values_.end(), other.values_.begin(), other.values_.end());
}

template <class T>
uint32_t DragonVector<T>::slotOf(uint32_t index) const {
  LUMORA_CHECK_STATE(!indices_.empty(), "Cannot access a DragonVector that has no slots.");
  if (index >= uncompressed_size_) {
    throw std::out_of_range("Index out of range for this DragonVector.");
  }
  return static_cast<uint32_t>(TabulationHash(seed_).hash(index) % indices_.size());
}

template <class T>
T DragonVector<T>::get(uint32_t index) const {
  uint32_t slot = slotOf(index);
  return indices_[slot] == index ? values_[slot] : T(0);
}

template <class T>
void DragonVector<T>::set(uint32_t index, T value) {
  uint32_t slot = slotOf(index);
  indices_[slot] = index;
  values_[slot] = value;
}

template <class T>
void DragonVector<T>::clear() {
  indices_.clear();
  values_.clear();
  uncompressed_size_ = 0;
}

template <class T>
std::vector<T> DragonVector<T>::decompress() const {
  std::vector<T> dense(uncompressed_size_);
  decompressInto(dense.data());
  return dense;
}

template <class T>
void DragonVector<T>::decompressInto(T* out) const {
  // Checked before anything is written, so a bad vector leaves `out` as it was.
  for (uint32_t index : indices_) {
    LUMORA_CHECK_STATE(index < uncompressed_size_,
                       "A DragonVector index is not below its uncompressed size.");
  }
#pragma omp parallel for schedule(static) if (uncompressed_size_ >= kParallelDecompressSize) \
    num_threads(parallelRegionThreads())
  for (int64_t i = 0; i < static_cast<int64_t>(uncompressed_size_); ++i) {
    out[i] = T(0);
  }
  // Serial: after `extend` several slots may name one index and must add up in slot order.
  for (size_t slot = 0; slot < indices_.size(); ++slot) {
    out[indices_[slot]] += values_[slot];
  }
}

template <class T>
void DragonVector<T>::reserve(uint64_t num_slots) {
  indices_.reserve(num_slots);
  values_.reserve(num_slots);
}

template <class T>
uint32_t DragonVector<T>::serializedSize() const {
  return detail::checkedSerializedSize(20 + 4 * static_cast<uint64_t>(indices_.size()) +
                                       4 * static_cast<uint64_t>(values_.size()));
}

template <class T>
void DragonVector<T>::serialize(char* buffer) const {
  detail::ByteWriter writer(buffer);
  writer.writeU32(static_cast<uint32_t>(CompressionKind::Dragon));
  writer.writeU32(uncompressed_size_);
  writer.writeU32(seed_);
  writer.writeU32(static_cast<uint32_t>(indices_.size()));
  writer.writeArray(indices_.data(), indices_.size());
  writer.writeU32(static_cast<uint32_t>(values_.size()));
  writer.writeArray(values_.data(), values_.size());
}

template class DragonVector<float>;

}  // namespace lumora::compression

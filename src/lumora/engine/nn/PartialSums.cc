#include "lumora/engine/nn/PartialSums.h"

#include <algorithm>
#include <utility>

#include "lumora/module/parallel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace lumora::tarn::nn {

namespace {

constexpr uint64_t kFloatsPerLine = 64 / sizeof(float);

}  // namespace

PartialSums::Lease::Lease(Lease&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), lock_(std::exchange(other.lock_, nullptr)) {}

PartialSums::Lease& PartialSums::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (lock_ != nullptr) {
      lock_->store(false, std::memory_order_release);
    }
    data_ = std::exchange(other.data_, nullptr);
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

PartialSums::Lease::~Lease() {
  if (lock_ != nullptr) {
    lock_->store(false, std::memory_order_release);
  }
}

void PartialSums::resize(uint64_t size) {
  size_ = size;
  stride_ = (size + kFloatsPerLine - 1) / kFloatsPerLine * kFloatsPerLine;
  if (size == 0) {
    sums_.reset();
    shards_.reset();
    return;
  }
  sums_ = std::make_unique<float[]>(stride_ * kShards);  // value-initialised: zeros
  shards_ = std::make_unique<Shard[]>(kShards);
}

PartialSums::Lease PartialSums::lease() {
  const uint32_t index = static_cast<uint32_t>(parallelThreadIndex()) % kShards;
  Shard& shard = shards_[index];
  // Only a thread sharing the shard (more threads than shards) ever waits here.
  while (shard.locked.exchange(true, std::memory_order_acquire)) {
    while (shard.locked.load(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#endif
    }
  }
  shard.written = true;
  return Lease(sums_.get() + index * stride_, &shard.locked);
}

void PartialSums::add(const float* values) {
  const Lease lease = this->lease();
  float* sums = lease.data();
  const uint64_t size = size_;
#pragma omp simd
  for (uint64_t i = 0; i < size; i++) {
    sums[i] += values[i];
  }
}

void PartialSums::drainInto(float* target) {
  if (sums_ == nullptr) {
    return;
  }
  const uint64_t size = size_;
  for (uint32_t s = 0; s < kShards; s++) {
    if (!shards_[s].written) {
      continue;
    }
    float* sums = sums_.get() + s * stride_;
#pragma omp simd
    for (uint64_t i = 0; i < size; i++) {
      target[i] += sums[i];
    }
    std::fill(sums, sums + size, 0.0F);
    shards_[s].written = false;
  }
}

}  // namespace lumora::tarn::nn

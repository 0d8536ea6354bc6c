/*
 * Gives each thread its own shard of a float array to sum into during a batch, then folds the
 * shards into the target array afterwards. resize lays out kShards shards back to back. lease
 * locks and marks the caller's shard, add sums one vector into it through a lease, and drainInto
 * adds and clears only the marked shards.
 */
#include "lumora/engine/nn/PartialSums.h"

#include <algorithm>
#include <utility>

#include "lumora/module/parallel.h"

namespace lumora::tarn::nn {

namespace {

constexpr uint64_t kFloatsPerLine = 64 / sizeof(float);

}  // namespace

PartialSums::Lease::Lease(Lease&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      locks_(std::exchange(other.locks_, nullptr)),
      shard_(other.shard_) {}

PartialSums::Lease& PartialSums::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The lease being overwritten unlocks its own shard before taking over the other's.
    release();
    data_ = std::exchange(other.data_, nullptr);
    locks_ = std::exchange(other.locks_, nullptr);
    shard_ = other.shard_;
  }
  return *this;
}

PartialSums::Lease::~Lease() { release(); }

void PartialSums::Lease::release() {
  if (locks_ != nullptr) {
    locks_->unlock(shard_);
    locks_ = nullptr;
  }
}

void PartialSums::resize(uint64_t size) {
  size_ = size;
  // Rounds size up to whole lines of 16 floats. For example, size 10 gives stride 16, and size 17
  // gives stride 32.
  stride_ = (size + kFloatsPerLine - 1) / kFloatsPerLine * kFloatsPerLine;
  if (size == 0) {
    sums_.reset();
    written_.reset();
    locks_.reset();
    return;
  }
  sums_ = std::make_unique<float[]>(stride_ * kShards);  // value-initialised: zeros
  written_ = std::make_unique<bool[]>(kShards);
  locks_ = std::make_unique<StripeLocks>();
}

PartialSums::Lease PartialSums::lease() {
  const uint32_t shard = static_cast<uint32_t>(parallelThreadIndex()) % kShards;
  // Only a thread sharing the shard (more threads than shards) ever waits here.
  locks_->lock(shard);
  written_[shard] = true;
  return Lease(sums_.get() + shard * stride_, locks_.get(), shard);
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
    if (!written_[s]) {
      continue;
    }
    float* sums = sums_.get() + s * stride_;
#pragma omp simd
    for (uint64_t i = 0; i < size; i++) {
      target[i] += sums[i];
    }
    // Only the first size floats are zeroed, because add never writes the padding between size and
    // stride.
    std::fill(sums, sums + size, 0.0F);
    written_[s] = false;
  }
}

}  // namespace lumora::tarn::nn

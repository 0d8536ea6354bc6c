#pragma once

#include <cstdint>
#include <vector>

#include "lumora/module/TarnVector.h"

namespace lumora {

/**
 * One batch: an ordered list of `TarnVector`s, one per sample. Copying deep-copies every vector
 * (views included, which come out owning); moving takes the list over. Not synchronised.
 */
class TarnBatch {
 public:
  TarnBatch() = default;

  /// Takes over `vectors`, keeping their order.
  explicit TarnBatch(std::vector<TarnVector> vectors);

  TarnBatch(const TarnBatch&) = default;
  TarnBatch(TarnBatch&&) noexcept = default;
  TarnBatch& operator=(const TarnBatch&) = default;
  TarnBatch& operator=(TarnBatch&&) noexcept = default;
  ~TarnBatch() = default;

  /// Number of vectors in the batch.
  uint32_t getBatchSize() const;

  /// The vector of sample `i`; `i` must be below `getBatchSize()`.
  TarnVector& operator[](size_t i) { return vectors_[i]; }
  const TarnVector& operator[](size_t i) const { return vectors_[i]; }

  std::vector<TarnVector>::iterator begin() { return vectors_.begin(); }
  std::vector<TarnVector>::iterator end() { return vectors_.end(); }
  std::vector<TarnVector>::const_iterator begin() const { return vectors_.begin(); }
  std::vector<TarnVector>::const_iterator end() const { return vectors_.end(); }

 private:
  std::vector<TarnVector> vectors_;
};

}  // namespace lumora

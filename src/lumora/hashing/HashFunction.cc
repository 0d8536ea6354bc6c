/*
 * Holds the machinery the hash families share. It has batch and multi-row drivers that call each
 * family's single-vector hash, argument checks, densification of empty bins, a seeded shuffle that
 * gives the same result with every standard library, and per-thread scratch buffers that the
 * single-vector hashes reuse.
 */
#include "lumora/hashing/HashFunction.h"

#include <fmt/format.h>

#include <bit>
#include <utility>
#include <vector>

#include "lumora/module/Check.h"
#include "lumora/module/TarnBatch.h"
#include "lumora/module/parallel.h"

namespace lumora::hashing {

void HashFunction::hashBatchParallel(const TarnBatch& batch, uint32_t* output) const {
  // Widened so that the row offsets i × num_tables are computed in 64 bits for large batches.
  const uint64_t num_tables = num_tables_;
  // Each iteration writes only its own output row, so the rows need no synchronisation.
  parallelFor(0, batch.getBatchSize(), [&](int64_t i) {
    const TarnVector& vector = batch[i];
    uint32_t* row_output = output + static_cast<uint64_t>(i) * num_tables;
    if (vector.isDense()) {
      hashSingleDense(vector.activations, vector.len, row_output);
    } else {
      hashSingleSparse(vector.active_neurons, vector.activations, vector.len, row_output);
    }
  });
}

void HashFunction::hashDenseRows(const float* values, uint64_t num_rows, uint32_t dim,
                                 uint32_t* output) const {
  for (uint64_t r = 0; r < num_rows; r++) {
    hashSingleDense(values + r * dim, dim, output + r * num_tables_);
  }
}

void HashFunction::hashDenseRowsByTable(const float* values, uint64_t num_rows, uint32_t dim,
                                        uint32_t* output, uint64_t table_stride) const {
  // Reused across rows and calls on the same thread, so it allocates only when a larger table
  // count first appears.
  thread_local std::vector<uint32_t> row_hashes;
  row_hashes.resize(num_tables_);
  for (uint64_t r = 0; r < num_rows; r++) {
    hashSingleDense(values + r * dim, dim, row_hashes.data());
    for (uint64_t t = 0; t < num_tables_; t++) {
      // Transposes this row's hashes into table-major order.
      output[t * table_stride + r] = row_hashes[t];
    }
  }
}

void HashFunction::checkSparseIndices(const uint32_t* indices, uint32_t length,
                                      uint32_t input_dim) {
  for (uint32_t j = 0; j < length; j++) {
    LUMORA_CHECK_ARG(indices[j] < input_dim,
                     fmt::format("Sparse index {} is out of range for a hash function of input "
                                 "dimension {}.",
                                 indices[j], input_dim));
  }
}

void HashFunction::checkDenseDim(uint32_t dim, uint32_t input_dim) {
  LUMORA_CHECK_ARG(dim <= input_dim,
                   fmt::format("Dense input of dimension {} is longer than the input dimension {} "
                               "of the hash function.",
                               dim, input_dim));
}

void densifyBins(int32_t* bins, uint32_t log_bins, uint32_t first_bin, uint32_t max_attempts,
                 int32_t default_value) {
  // Bins past the window are never read or written by this pass, since both b and every probe stay
  // below 2^log_bins.
  const uint64_t window = uint64_t{1} << log_bins;
  // The probe is the 32-bit hash widened to 64 bits before the shift, so that log_bins 0 shifts
  // by 32 and always probes bin 0.
  const uint32_t shift = 32 - log_bins;
  for (uint64_t b = first_bin; b < window; b++) {
    if (bins[b] != kEmptyBin) {
      continue;
    }
    int32_t value = default_value;
    for (uint32_t attempt = 1; attempt <= max_attempts; attempt++) {
      // The probe mixes the attempt number with the bin number, so each empty bin follows its own
      // fixed probe sequence, the same on every call.
      uint32_t probe_hash = attempt * 92821U + static_cast<uint32_t>(b) * 25803449U;
      uint64_t probe = static_cast<uint64_t>(probe_hash) >> shift;
      if (bins[probe] != kEmptyBin) {
        value = bins[probe];
        break;
      }
    }
    bins[b] = value;
  }
}

void densifyAllBins(int32_t* bins, uint32_t num_bins) {
  if (num_bins == 0) {
    return;
  }
  // With 12 bins, log_bins is 3 and window is 8. The first pass covers bins 0 to 7; the second
  // works on bins 4 to 11 with first_bin 16 − 12 = 4, filling bins 8 to 11 from probes into bins 4
  // to 11.
  const uint32_t log_bins = std::bit_width(num_bins) - 1;
  const uint32_t window = uint32_t{1} << log_bins;
  densifyBins(bins, log_bins, 0, kDensifyMaxAttempts, 0);
  // The bins past the largest power of two are filled from probes into the last `window` bins;
  // with num_bins a power of two first_bin equals the window and nothing happens.
  densifyBins(bins + (num_bins - window), log_bins, 2 * window - num_bins, kDensifyMaxAttempts, 0);
}

void shuffleWithSeededGenerator(uint32_t* values, size_t n, std::mt19937& generator) {
  constexpr uint32_t kMaxDraw = 4294967295U;
  for (size_t t = 1; t < n; t++) {
    const uint64_t k = t + 1;
    uint32_t r = static_cast<uint32_t>(generator());
    // Rejecting the top partial stripe of the 32-bit range keeps r mod k unbiased; when k
    // divides 2^32 there is no partial stripe.
    if (kMaxDraw % k != t) {
      // For example with k = 3, 4294967295 mod 3 is 0, not 2, so only r = 4294967295 is redrawn,
      // leaving a multiple of 3 equally likely values. With k = 2 the remainder equals t, so no
      // draw is ever rejected.
      while (r / k >= kMaxDraw / k) {
        r = static_cast<uint32_t>(generator());
      }
    }
    const uint64_t j = r % k;
    if (j != t) {
      std::swap(values[t], values[j]);
    }
  }
}

int32_t* threadLocalBins(size_t n) {
  thread_local std::vector<int32_t> bins;
  // Only grows, never shrinks; a larger request reallocates and invalidates pointers returned
  // earlier.
  if (bins.size() < n) {
    bins.resize(n);
  }
  return bins.data();
}

float* threadLocalScores(size_t n) {
  thread_local std::vector<float> scores;
  if (scores.size() < n) {
    scores.resize(n);
  }
  return scores.data();
}

}  // namespace lumora::hashing

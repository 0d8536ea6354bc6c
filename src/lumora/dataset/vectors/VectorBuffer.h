#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "lumora/module/TarnVector.h"

namespace lumora::dataset {

/**
 * The buffer between featurization and batching in the dataset loader. Holds featurized rows,
 * one `TarnVector` per dataset per row, and hands them out oldest first. With shuffling on,
 * every inserted row is swapped with a uniformly drawn position (its own included), so rows
 * leave in random order while the buffer stays bounded; the draws come from an mt19937 seeded
 * with the given seed, so a seed fixes the order on every platform.
 *
 * Rows are moved in and out, never copied. Not synchronised: the loader uses it on one thread.
 */
class VectorBuffer {
 public:
  /**
   * @param shuffle      mix every inserted row into a random position
   * @param seed         seed of the shuffling generator
   * @param num_datasets vectors per row
   * @throws std::invalid_argument when `num_datasets` is 0
   */
  VectorBuffer(bool shuffle, uint32_t seed, size_t num_datasets);

  /**
   * Appends `row` (one vector per dataset, moved in) and, when shuffling, swaps it with a random row.
   * @throws std::runtime_error when the row's width differs from the number of datasets;
   *         nothing is inserted then
   */
  void insert(std::vector<TarnVector> row);

  /// The front row, one vector per dataset, or an empty optional when the buffer is empty.
  std::optional<std::vector<TarnVector>> pop();

  /// Number of rows held.
  size_t size() const { return buffers_.front().size(); }

 private:
  /// Uniform in [0, n) by multiply-and-shift with rejection; n is at most 2^32.
  uint64_t uniformBelow(uint64_t n);

  bool shuffle_;
  std::mt19937 generator_;
  std::vector<std::deque<TarnVector>> buffers_;  ///< one queue per dataset; row r is element r
};

}  // namespace lumora::dataset

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumora/module/TarnBatch.h"

namespace lumora::dataset {

/**
 * The dataset every training and evaluation path consumes: an ordered list of `TarnBatch`es of
 * one common batch size, of which only the last may be shorter (Python `TarnDataset`).
 *
 * Invariant, enforced on construction and on load: at least one batch; every batch but the last
 * holds `batchSize()` vectors; the last holds between 1 and `batchSize()`; `len()` is the total
 * number of vectors.
 *
 * Saved form (binary archive, no version stamp, no type name): u64 number of batches; per batch
 * a u64 number of vectors followed by each vector in `TarnVector`'s saved form; then len (u64)
 * and batch_size (u64).
 *
 * Held through shared pointers. Read-only once built, so parallel training loops may read it;
 * it must be destroyed on the thread that owns it (subclasses may hold Python references).
 * The destructor is deliberately not virtual: the Python layer finds no derived type, and
 * shared pointers made by `std::make_shared` of a subclass destroy it correctly.
 */
class InMemoryDataset {
 public:
  /**
   * Takes over `batches` after checking the invariant.
   * @throws std::invalid_argument "Must pass in at least one batch to the dataset constructor
   *         but found 0.", "The first batch was found to have an invalid length of 0.", "All
   *         batches but the last batch must have the same size.", "The last batch in the dataset
   *         is larger than the others, when it should be equal to or smaller than them in
   *         length." or "The last batch was found to have an invalid length of 0."
   */
  explicit InMemoryDataset(std::vector<TarnBatch>&& batches);

  InMemoryDataset(const InMemoryDataset&) = default;
  InMemoryDataset(InMemoryDataset&&) noexcept = default;
  InMemoryDataset& operator=(const InMemoryDataset&) = default;
  InMemoryDataset& operator=(InMemoryDataset&&) noexcept = default;
  ~InMemoryDataset() = default;

  /// Total number of vectors.
  uint64_t len() const { return len_; }

  /// Vectors per batch; the last batch may hold fewer.
  uint64_t batchSize() const { return batch_size_; }

  uint64_t numBatches() const { return batches_.size(); }

  /// Batch `i`. @throws std::out_of_range when `i` >= `numBatches()`.
  TarnBatch& at(uint64_t i) { return batches_.at(i); }
  const TarnBatch& at(uint64_t i) const { return batches_.at(i); }

  /// Batch `i` without a bounds check (hot loops that iterate up to `numBatches()`).
  TarnBatch& operator[](uint64_t i) { return batches_[i]; }
  const TarnBatch& operator[](uint64_t i) const { return batches_[i]; }

  std::vector<TarnBatch>::iterator begin() { return batches_.begin(); }
  std::vector<TarnBatch>::iterator end() { return batches_.end(); }
  std::vector<TarnBatch>::const_iterator begin() const { return batches_.begin(); }
  std::vector<TarnBatch>::const_iterator end() const { return batches_.end(); }

  /**
   * Writes the saved form to `filename` through a temporary file in the same folder, so a failed
   * save leaves any previous file intact.
   * @throws std::runtime_error "Unable to open output file '<filename>'" and write errors
   */
  void save(const std::string& filename) const;

  /**
   * Reads a dataset saved by `save`. Every count is checked against the bytes left in the file
   * before allocating, and the constructor's checks and the stored len and batch_size are
   * verified against the batches read.
   * @throws std::runtime_error "Unable to open input file '<filename>'", or for a truncated or
   *         inconsistent file; std::invalid_argument with a constructor message
   */
  static std::shared_ptr<InMemoryDataset> load(const std::string& filename);

 private:
  std::vector<TarnBatch> batches_;
  uint64_t len_;
  uint64_t batch_size_;
};

using InMemoryDatasetPtr = std::shared_ptr<InMemoryDataset>;

/**
 * Throws std::invalid_argument "Passed in batch size was 0, but must be greater than 0" when
 * `batch_size` is 0; shared by every maker of datasets that takes a batch size.
 */
void checkBatchSizeNotZero(uint64_t batch_size);

/**
 * Whether each vector of `dataset`, counted across batches by the first batch's size, equals
 * the matrix row of the same number, activation by activation (vectors of length 0 are skipped;
 * a NaN never matches). A matrix that is smaller than the dataset gives false.
 * @throws std::out_of_range when the dataset has no batch
 */
bool denseDatasetMatchesDenseMatrix(const InMemoryDataset& dataset,
                                    const std::vector<std::vector<float>>& matrix);

/**
 * Whether the first activations of the dataset's vectors are a permutation of the first
 * elements of the matrix rows (counted per value). A vector without activations gives false.
 * @throws std::out_of_range for a matrix row without elements
 */
bool denseDatasetIsPermutationOfDenseMatrix(const InMemoryDataset& dataset,
                                            const std::vector<std::vector<float>>& matrix);

/**
 * Whether every vector of `dataset1` equals the vector at the same place of `dataset2`, over
 * the first one's lengths (vectors of length 0 are skipped; a NaN never matches). A second
 * dataset that is smaller anywhere gives false.
 */
bool denseDatasetsAreEqual(const InMemoryDataset& dataset1, const InMemoryDataset& dataset2);

}  // namespace lumora::dataset

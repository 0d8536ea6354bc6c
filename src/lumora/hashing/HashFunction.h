#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

namespace lumora {
class TarnBatch;
}  // namespace lumora

namespace lumora::hashing {

/**
 * Abstract base of the locality-sensitive hash families (DWTA, FastSRP, MinHash,
 * DensifiedMinHash). One call maps one input vector, sparse (indices with values) or dense
 * (values only), to `numTables()` unsigned 32-bit hashes, one per hash table of the index that
 * uses the function.
 *
 * Every family first computes hashes_per_table × num_tables intermediate values ("bins"); table t
 * combines bins [t·hashes_per_table, (t + 1)·hashes_per_table) by the family's own rule. A bin
 * that received nothing holds the empty marker -1 (all bits set).
 *
 * Objects are immutable after construction and keep per-call state in thread-local scratch, so
 * any number of threads may hash with one object at the same time. Held through shared pointers
 * by Python, the engine's neuron indexes and the search indexes.
 */
class HashFunction {
 public:
  HashFunction(uint32_t num_tables, uint32_t range) : num_tables_(num_tables), range_(range) {}

  /**
   * Hashes one sparse vector given as parallel arrays of `length` entries.
   * @param indices  [length] input indices (below the family's input dimension, if it has one)
   * @param values   [length] values; families that only look at indices may get null
   * @param output   [numTables()] receives one hash per table
   */
  virtual void hashSingleSparse(const uint32_t* indices, const float* values, uint32_t length,
                                uint32_t* output) const = 0;

  /**
   * Hashes one dense vector: element i is the value of index i.
   * @param values  [dim] the vector
   * @param output  [numTables()] receives one hash per table
   */
  virtual void hashSingleDense(const float* values, uint32_t dim, uint32_t* output) const = 0;

  /**
   * Hashes `num_rows` dense vectors of `dim` values each, stored one after another (row r at
   * values[r·dim]), on the calling thread: row r writes exactly the hashes `hashSingleDense` gives
   * it at output[r·numTables()]. Families with a faster way to hash many rows override it.
   * @param output  [num_rows × numTables()] allocated by the caller
   */
  virtual void hashDenseRows(const float* values, uint64_t num_rows, uint32_t dim,
                             uint32_t* output) const;

  /**
   * As `hashDenseRows`, with the hashes laid out table by table: the hash of table t for row r
   * goes to output[t·table_stride + r] (table_stride ≥ num_rows), the layout a table insertion
   * reads fastest.
   */
  virtual void hashDenseRowsByTable(const float* values, uint64_t num_rows, uint32_t dim,
                                    uint32_t* output, uint64_t table_stride) const;

  /**
   * A function of the same family and parameters whose random structure is drawn from a fresh
   * seed taken from `nextRandomSeed` (call on the Python thread only).
   */
  virtual std::unique_ptr<HashFunction> copyWithNewSeeds() const = 0;

  /// "DWTA", "FastSRP", "Minhash" or "DensifiedMinhash".
  virtual std::string getName() const = 0;

  virtual ~HashFunction() = default;

  /// Number of hashes produced per input, one per table.
  uint32_t numTables() const { return num_tables_; }

  /// The bound the hashes stay below (each family says how it keeps it).
  uint32_t range() const { return range_; }

  /**
   * Hashes every vector of `batch` in one parallel loop (static schedule): vector i writes its
   * `numTables()` hashes at output[i·numTables()]. Dense vectors go through `hashSingleDense`,
   * all others (empty ones included) through `hashSingleSparse`. An error raised by one vector
   * is rethrown after the loop.
   * @param output  [batch size × numTables()] allocated by the caller
   */
  void hashBatchParallel(const TarnBatch& batch, uint32_t* output) const;

 protected:
  /// For loaders only.
  HashFunction() = default;

  /// Throws std::invalid_argument for the first index ≥ input_dim.
  static void checkSparseIndices(const uint32_t* indices, uint32_t length, uint32_t input_dim);

  /// Throws std::invalid_argument when a dense input has more than input_dim values.
  static void checkDenseDim(uint32_t dim, uint32_t input_dim);

  uint32_t num_tables_ = 0;  ///< hashes per input
  uint32_t range_ = 0;       ///< bound of the hashes
};

/// The empty marker of a bin.
inline constexpr int32_t kEmptyBin = -1;

/// Probes tried by densification of the sparse paths before a bin falls back to 0.
inline constexpr uint32_t kDensifyMaxAttempts = 100;

/**
 * Fills the empty bins (kEmptyBin) of the window bins[0, 2^log_bins) in place, from bin
 * `first_bin` up, in increasing order. Empty bin b copies the first non-empty bin among the
 * probes p = ((a·92821 + b·25803449) mod 2^32) >> (32 − log_bins) for a = 1 … max_attempts, and
 * takes `default_value` when all of them are empty. A bin filled earlier in the pass can supply a
 * later one.
 */
void densifyBins(int32_t* bins, uint32_t log_bins, uint32_t first_bin, uint32_t max_attempts,
                 int32_t default_value);

/**
 * Densifies a whole array of `num_bins` bins as every sparse hashing path does: with g the
 * largest power of two ≤ num_bins, one pass over bins [0, g) and one over the window of the last
 * g bins that fills bins [g, num_bins); kDensifyMaxAttempts probes, default 0.
 */
void densifyAllBins(int32_t* bins, uint32_t num_bins);

/**
 * Forward Fisher–Yates shuffle of values[0, n) drawing from `generator`: for t = 1 … n − 1 a
 * draw r is taken (redrawn while it falls in the biased tail of the 32-bit range for t + 1
 * outcomes) and element t is swapped with element r mod (t + 1). Fixed here rather than taken
 * from std::shuffle so that permutations drawn from a seed are the same with every standard
 * library (saved hash functions depend on them).
 */
void shuffleWithSeededGenerator(uint32_t* values, size_t n, std::mt19937& generator);

/**
 * Mixes the bins of one minhash table into its hash, starting from the first bin:
 * h = h XOR ((h >> 2) + (h << 6) + bin + 0x9E3779B9) for each further bin, in 32 bits. Shared by
 * both minhash families; inline because it runs once per table per input.
 */
inline uint32_t combineMinHashBins(const uint32_t* bins, uint32_t hashes_per_table) {
  uint32_t hash = bins[0];
  for (uint32_t j = 1; j < hashes_per_table; j++) {
    hash ^= (hash >> 2) + (hash << 6) + bins[j] + 0x9E3779B9U;
  }
  return hash;
}

/**
 * This thread's scratch of at least `n` i32 bins, reused across calls so that hashing allocates
 * nothing per sample. Contents are unspecified; valid until the thread's next call.
 */
int32_t* threadLocalBins(size_t n);

/// As `threadLocalBins`, for the f32 scores (best value or sum) that go with the bins.
float* threadLocalScores(size_t n);

}  // namespace lumora::hashing

#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace cereal {
class access;
}  // namespace cereal

namespace lumora::hashing {
class HashFunction;
}  // namespace lumora::hashing

namespace lumora::hashtable {
class SampledHashTable;
}  // namespace lumora::hashtable

namespace lumora::tarn::nn {
class NeuronIndex;
}  // namespace lumora::tarn::nn

namespace lumora::tarn {

/**
 * How a sparse fully connected layer chooses its active neurons: makes the layer's neuron index.
 * Immutable values shared through pointers and saved polymorphically (binary and portable binary
 * archives) under their qualified names. A loaded configuration that its constructor would refuse
 * raises std::runtime_error "Unable to load sampling configuration: <the constructor's reason>".
 */
class SamplingConfig {
 public:
  /// A new, unbuilt neuron index for a layer of `dim` neurons over inputs of `input_dim`.
  virtual std::shared_ptr<nn::NeuronIndex> getNeuronIndex(uint32_t dim,
                                                          uint32_t input_dim) const = 0;

  virtual ~SamplingConfig() = default;
};

/** LSH tables over densified winner-take-all hashes of the weight rows. */
class DWTASamplingConfig final : public SamplingConfig {
 public:
  /**
   * @throws std::invalid_argument for a zero count, range_pow ≥ 32, a binsize that is not a
   *         power of two, range_pow < log2(binsize) × hashes_per_table, or more bin positions
   *         (hashes_per_table × num_tables × binsize) than fit in 32 bits
   */
  DWTASamplingConfig(uint32_t num_tables, uint32_t hashes_per_table, uint32_t range_pow,
                     uint32_t binsize, uint32_t reservoir_size,
                     std::optional<uint32_t> permutations);

  /// Hash function then table (seeds drawn in that order), then an unbuilt LshIndex.
  std::shared_ptr<nn::NeuronIndex> getNeuronIndex(uint32_t dim, uint32_t input_dim) const final;

  /// A new DWTA function for inputs of `input_dim`, seeded from `nextRandomSeed`.
  std::shared_ptr<hashing::HashFunction> getHashFunction(uint32_t input_dim) const;

  /// New empty tables of range 2^range_pow, seeded from `nextRandomSeed`.
  std::shared_ptr<hashtable::SampledHashTable> getHashTable() const;

  /**
   * Parameters for a layer of `dim` neurons at `sparsity`; null when `sparsity` is 1.
   * `experimental_autotune` selects `experimentalAutotune`.
   */
  static std::shared_ptr<DWTASamplingConfig> autotune(uint32_t dim, float sparsity,
                                                      bool experimental_autotune);

  /// The experimental rule: one hash per table, wide bins, two permutations.
  static std::shared_ptr<DWTASamplingConfig> experimentalAutotune(uint32_t dim, float sparsity);

  uint32_t numTables() const { return num_tables_; }
  uint32_t hashesPerTable() const { return hashes_per_table_; }
  uint32_t rangePow() const { return range_pow_; }
  uint32_t binsize() const { return binsize_; }
  uint32_t reservoirSize() const { return reservoir_size_; }
  std::optional<uint32_t> permutations() const { return permutations_; }

 private:
  friend class cereal::access;
  DWTASamplingConfig() = default;

  void validate() const;

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  uint32_t num_tables_ = 0;
  uint32_t hashes_per_table_ = 0;
  uint32_t range_pow_ = 0;
  uint32_t binsize_ = 0;
  uint32_t reservoir_size_ = 0;
  std::optional<uint32_t> permutations_;
};

/** LSH tables over signed random projections of the weight rows. */
class FastSRPSamplingConfig final : public SamplingConfig {
 public:
  /**
   * @throws std::invalid_argument for a zero count, hashes_per_table ≥ 32, or more bins
   *         (hashes_per_table × num_tables) than fit in 32 bits
   */
  FastSRPSamplingConfig(uint32_t num_tables, uint32_t hashes_per_table, uint32_t reservoir_size);

  std::shared_ptr<nn::NeuronIndex> getNeuronIndex(uint32_t dim, uint32_t input_dim) const final;

  uint32_t numTables() const { return num_tables_; }
  uint32_t hashesPerTable() const { return hashes_per_table_; }
  uint32_t reservoirSize() const { return reservoir_size_; }

 private:
  friend class cereal::access;
  FastSRPSamplingConfig() = default;

  void validate() const;

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  uint32_t num_tables_ = 0;
  uint32_t hashes_per_table_ = 0;
  uint32_t reservoir_size_ = 0;
};

/** Labels plus a window of a random permutation, no hashing. */
class RandomSamplingConfig final : public SamplingConfig {
 public:
  RandomSamplingConfig() = default;

  /// A RandomSampler over `dim` neurons; `input_dim` is not used.
  std::shared_ptr<nn::NeuronIndex> getNeuronIndex(uint32_t dim, uint32_t input_dim) const final;

 private:
  friend class cereal::access;

  template <class Archive>
  void serialize(Archive& archive);
};

}  // namespace lumora::tarn

#pragma once

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "lumora/hashing/HashFunction.h"
#include "lumora/hashtable/HashTable.h"

namespace lumora {
class TarnBatch;
}  // namespace lumora

namespace lumora::tarn::nn::model {
class ParameterMap;
}  // namespace lumora::tarn::nn::model

namespace lumora::search {

/**
 * LSH similarity index over sparse vectors with a minwise hash function: labelled samples are
 * stored in a VectorHashTable, and a query returns the labels colliding with it in the most
 * tables, scored by collisions / num_tables (a label stored twice counts twice).
 *
 * Queries may run on many threads but not while a batch is added. Saved as the hash function
 * and table (polymorphic shared pointers), u32 num_tables, u32 range and u64 num_indexed.
 */
class LshSearchIndex {
 public:
  /// A table without reservoir.
  explicit LshSearchIndex(std::shared_ptr<hashing::HashFunction> hash_function);

  /**
   * A reservoir table of `reservoir_size` items per bucket.
   * @throws std::invalid_argument for reservoir_size 0 or above 10000
   */
  LshSearchIndex(std::shared_ptr<hashing::HashFunction> hash_function, uint32_t reservoir_size);

  /**
   * An index described by a configuration object: integers "num_tables", "hashes_per_table",
   * "range", the text "hash_fn" (see `makeHashFunction`) and, optionally, the integer
   * "reservoir_size" for a reservoir table (without it, buckets are unbounded). Each value is a
   * literal or a reference to an option of `options`, as in model configurations.
   * @throws std::invalid_argument "Expect object to contain key '<key>'." for a missing key, the
   *         option lookup errors and the errors of the hash function and index for zero sizes;
   *         NotImplemented for an unknown hash function
   */
  static std::unique_ptr<LshSearchIndex> make(const nlohmann::json& config,
                                              const tarn::nn::model::ParameterMap& options);

  /**
   * "minhash" or "densifiedminhash" (any case) with a seed from nextRandomSeed.
   * @throws NotImplemented for any other name
   */
  static std::shared_ptr<hashing::HashFunction> makeHashFunction(const std::string& name,
                                                                 uint32_t num_tables,
                                                                 uint32_t hashes_per_table,
                                                                 uint32_t range);

  /**
   * Indexes vector i under labels[i]. `numIndexed` grows by the batch size first, even when the
   * counts differ (std::invalid_argument "Batch size and number of labels must match.").
   */
  void addBatch(const TarnBatch& batch, const std::vector<uint32_t>& labels);

  /**
   * Per query the top_k labels by collisions (ties: larger label first) and their scores, best
   * first; with pad_zeros each list is filled with (0, 0.0) up to top_k entries.
   */
  std::pair<std::vector<std::vector<uint32_t>>, std::vector<std::vector<float>>> queryBatch(
      const TarnBatch& batch, uint32_t top_k, bool pad_zeros) const;

  uint64_t numIndexed() const { return num_indexed_; }
  uint32_t numTables() const { return num_tables_; }

  void save(cereal::BinaryOutputArchive& archive) const;

  /// Reads a saved index; std::runtime_error for missing parts or mismatched sizes.
  static std::unique_ptr<LshSearchIndex> load(cereal::BinaryInputArchive& archive);

 private:
  LshSearchIndex() = default;

  std::shared_ptr<hashing::HashFunction> hash_function_;
  uint32_t num_tables_ = 0;
  uint32_t range_ = 0;
  std::shared_ptr<hashtable::HashTable<uint32_t>> hash_table_;
  uint64_t num_indexed_ = 0;  ///< samples added over the index's life
};

}  // namespace lumora::search

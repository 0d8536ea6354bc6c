/*
 * Implements the three sampling configurations. Constructors and loaders both run `validate`, so
 * each object holds checked parameters. `getNeuronIndex` draws fresh seeds from `nextRandomSeed`
 * to build a hash function and sampled tables and wraps them in an LshIndex; the random
 * configuration makes a RandomSampler instead. DWTA `autotune` derives its parameters from the
 * layer's dimension and sparsity. Saving writes the fields in a fixed order, and an optional is
 * written as a flag byte followed by its value only when present.
 */
#include "lumora/engine/layers/SamplingConfig.h"

#include <cereal/archives/binary.hpp>
#include <cereal/archives/portable_binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/polymorphic.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "lumora/engine/layers/LshIndex.h"
#include "lumora/engine/layers/RandomSampler.h"
#include "lumora/hashing/DWTAHashFunction.h"
#include "lumora/hashing/FastSRP.h"
#include "lumora/hashtable/SampledHashTable.h"
#include "lumora/module/Check.h"
#include "lumora/module/Random.h"
#include "lumora/module/memory_utils.h"

namespace lumora::tarn {

namespace {

// Random numbers a sampling configuration's tables draw up front for reservoir replacement.
constexpr uint32_t kTableRandomNumbers = 10000;

// Subtracting 1 clears the lowest set bit, so the mask is zero only for a single set bit; zero
// itself is excluded first.
bool isPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

template <class Archive>
void saveOptional(Archive& archive, const std::optional<uint32_t>& value) {
  // The flag is 1 for absent and 0 for present, and the value follows only when present.
  uint8_t absent = value.has_value() ? 0 : 1;
  archive(absent);
  if (value) {
    archive(*value);
  }
}

template <class Archive>
std::optional<uint32_t> loadOptional(Archive& archive, const char* field) {
  uint8_t absent = 0;
  archive(absent);
  // Only 0 and 1 are valid flags; any other byte means the archive is not in the saved form.
  if (absent > 1) {
    throw std::runtime_error(
        fmt::format("Unable to load sampling configuration: bad optional flag in '{}'.", field));
  }
  if (absent == 1) {
    return std::nullopt;
  }
  uint32_t value = 0;
  archive(value);
  return value;
}

/// Runs a configuration's `validate` on what a loader read: a violation is a bad saved form.
template <class Validate>
void validateLoaded(Validate validate) {
  // Turns the constructor's std::invalid_argument into std::runtime_error, so a bad archive is
  // reported as a load failure rather than a bad argument.
  try {
    validate();
  } catch (const std::invalid_argument& error) {
    throw std::runtime_error(
        fmt::format("Unable to load sampling configuration: {}", error.what()));
  }
}

}  // namespace

DWTASamplingConfig::DWTASamplingConfig(uint32_t num_tables, uint32_t hashes_per_table,
                                       uint32_t range_pow, uint32_t binsize,
                                       uint32_t reservoir_size,
                                       std::optional<uint32_t> permutations)
    : num_tables_(num_tables),
      hashes_per_table_(hashes_per_table),
      range_pow_(range_pow),
      binsize_(binsize),
      reservoir_size_(reservoir_size),
      permutations_(permutations) {
  validate();
}

void DWTASamplingConfig::validate() const {
  // An absent permutation count is treated as 1, both for the check and for the message.
  LUMORA_CHECK_ARG(num_tables_ > 0 && hashes_per_table_ > 0 && binsize_ > 0 &&
                       reservoir_size_ > 0 && permutations_.value_or(1) > 0,
                   fmt::format("DWTASamplingConfig needs non-zero counts, got num_tables={}, "
                               "hashes_per_table={}, binsize={}, reservoir_size={}, "
                               "permutations={}.",
                               num_tables_, hashes_per_table_, binsize_, reservoir_size_,
                               permutations_.value_or(1)));
  LUMORA_CHECK_ARG(range_pow_ < 32,
                   fmt::format("DWTASamplingConfig range_pow must be below 32, got {}.", range_pow_));
  LUMORA_CHECK_ARG(isPowerOfTwo(binsize_),
                   fmt::format("DWTASamplingConfig binsize must be a power of two, got {}.",
                               binsize_));
  // For a power-of-two binsize, counting trailing zeros gives log2. For example, binsize 8 with 3
  // hashes per table needs 9 bits, so range_pow must be at least 9.
  uint64_t hash_bits = static_cast<uint64_t>(std::countr_zero(binsize_)) * hashes_per_table_;
  LUMORA_CHECK_ARG(hash_bits <= range_pow_,
                   fmt::format("DWTASamplingConfig range_pow {} is too small for {} hashes per "
                               "table of binsize {}.",
                               range_pow_, hashes_per_table_, binsize_));
  // The hash function's bins and bin positions are counted in 32 bits.
  uint64_t num_candidates =
      saturatingMultiply(uint64_t{hashes_per_table_} * num_tables_, binsize_);
  // The first product cannot overflow because both factors are 32-bit values widened to 64 bits.
  LUMORA_CHECK_ARG(num_candidates <= std::numeric_limits<uint32_t>::max(),
                   fmt::format("DWTASamplingConfig with {} hashes per table and {} tables of "
                               "binsize {} needs more bin positions than fit in 32 bits.",
                               hashes_per_table_, num_tables_, binsize_));
}

std::shared_ptr<hashing::HashFunction> DWTASamplingConfig::getHashFunction(
    uint32_t input_dim) const {
  // A new seed is drawn on each call, so two calls give two different hash functions.
  return std::make_shared<hashing::DWTAHashFunction>(input_dim, hashes_per_table_, num_tables_,
                                                     range_pow_, binsize_, permutations_,
                                                     nextRandomSeed());
}

std::shared_ptr<hashtable::SampledHashTable> DWTASamplingConfig::getHashTable() const {
  // The range is shifted in 64 bits. `validate` keeps range_pow below 32, so the range is at most
  // 2^31.
  return hashtable::SampledHashTable::make(num_tables_, reservoir_size_, uint64_t{1} << range_pow_,
                                           nextRandomSeed(), kTableRandomNumbers);
}

std::shared_ptr<nn::NeuronIndex> DWTASamplingConfig::getNeuronIndex(uint32_t dim,
                                                                    uint32_t input_dim) const {
  auto hash_fn = getHashFunction(input_dim);
  auto hash_table = getHashTable();
  return nn::LshIndex::make(dim, std::move(hash_fn), std::move(hash_table));
}

std::shared_ptr<DWTASamplingConfig> DWTASamplingConfig::autotune(uint32_t dim, float sparsity,
                                                                 bool experimental_autotune) {
  // Checked here as well as by the layer: the rule below divides by the sparsity.
  LUMORA_CHECK_ARG(sparsity > 0.0F && sparsity <= 1.0F,
                   "Layer sparsity must be in the range (0.0, 1.0].");
  // At full density every neuron is computed, so no index is needed.
  if (sparsity == 1.0F) {
    return nullptr;
  }
  if (experimental_autotune) {
    return experimentalAutotune(dim, sparsity);
  }
  // Worked example at sparsity 0.01: the quotient is 12800, log2 gives about 13.64, and dividing
  // by 3 gives about 4.55, which rounds to 5 hashes. That makes range_pow 15 and 32768 buckets,
  // round(327.68) gives 328 tables, and a layer of 100000 neurons gets a reservoir of 4 × 3 = 12.
  float quotient = 128.0F / sparsity;
  float scaled = std::log2(quotient) / 3.0F;
  auto hashes = static_cast<int64_t>(std::round(scaled));
  // Clamping to 2 … 8 keeps range_pow between 6 and 24, so the shift below stays in range. With
  // binsize 8, the bits needed exactly equal range_pow.
  uint32_t hashes_per_table = static_cast<uint32_t>(std::clamp<int64_t>(hashes, 2, 8));
  uint32_t range_pow = 3 * hashes_per_table;
  auto buckets = static_cast<uint32_t>(1U << range_pow);
  float tables = std::round(static_cast<float>(buckets) * sparsity);
  // At very small sparsities the rule rounds to no table at all, which no index can query.
  uint32_t num_tables = std::max<uint32_t>(1, static_cast<uint32_t>(tables));
  // Four times the neurons per bucket (integer division), with a minimum of 4 when there are more
  // buckets than neurons.
  uint32_t reservoir_size = 4 * std::max<uint32_t>(dim / buckets, 1);
  return std::shared_ptr<DWTASamplingConfig>(new DWTASamplingConfig(
      num_tables, hashes_per_table, range_pow, /* binsize= */ 8, reservoir_size, std::nullopt));
}

std::shared_ptr<DWTASamplingConfig> DWTASamplingConfig::experimentalAutotune(uint32_t dim,
                                                                             float sparsity) {
  // Worked example with dim 10000 at sparsity 0.05: 2·ln(10000)·10000/15000 is about 12.28, giving
  // 12 tables per unit. Then 10000/12 is 833, and floor(log2 833) gives range_pow 9. The layer has
  // 500 active neurons, 500/12 truncates to 41 tables, binsize is 512 and the reservoir is 48.
  double d = static_cast<double>(dim);
  auto tables_per_unit =
      static_cast<uint32_t>(std::max(1.0, 2.0 * std::log(d) * d / (d + 5000.0)));
  // `tables_per_unit` is at least 1, so this division is defined.
  uint32_t quotient = dim / tables_per_unit;
  auto range_pow = static_cast<uint32_t>(
      std::max(1.0, std::floor(std::log2(static_cast<double>(quotient)))));
  float active = std::trunc(static_cast<float>(dim) * sparsity);
  float tables = std::trunc(active / static_cast<float>(tables_per_unit));
  uint32_t num_tables = std::max<uint32_t>(1, static_cast<uint32_t>(tables));
  // A binsize of 2^range_pow with one hash per table needs exactly range_pow bits, which meets
  // `validate`'s bound with equality.
  auto binsize = static_cast<uint32_t>(std::floor(std::pow(2.0, range_pow)));
  return std::shared_ptr<DWTASamplingConfig>(new DWTASamplingConfig(
      num_tables, /* hashes_per_table= */ 1, range_pow, binsize,
      /* reservoir_size= */ 4 * tables_per_unit, /* permutations= */ 2));
}

template <class Archive>
void DWTASamplingConfig::save(Archive& archive) const {
  // This field order is the saved form; `load` reads the fields back in the same order.
  archive(num_tables_, hashes_per_table_, range_pow_, binsize_, reservoir_size_);
  saveOptional(archive, permutations_);
}

template <class Archive>
void DWTASamplingConfig::load(Archive& archive) {
  archive(num_tables_, hashes_per_table_, range_pow_, binsize_, reservoir_size_);
  permutations_ = loadOptional(archive, "permutations");
  // Runs only after every field is read, so the checks see the complete loaded configuration.
  validateLoaded([this] { validate(); });
}

FastSRPSamplingConfig::FastSRPSamplingConfig(uint32_t num_tables, uint32_t hashes_per_table,
                                             uint32_t reservoir_size)
    : num_tables_(num_tables), hashes_per_table_(hashes_per_table), reservoir_size_(reservoir_size) {
  validate();
}

void FastSRPSamplingConfig::validate() const {
  LUMORA_CHECK_ARG(num_tables_ > 0 && hashes_per_table_ > 0 && reservoir_size_ > 0,
                   fmt::format("FastSRPSamplingConfig needs non-zero counts, got num_tables={}, "
                               "hashes_per_table={}, reservoir_size={}.",
                               num_tables_, hashes_per_table_, reservoir_size_));
  LUMORA_CHECK_ARG(hashes_per_table_ < 32, "For now, we require <31 SRP per hash");
  // The hash function counts its bins in 32 bits.
  uint64_t num_hashes = uint64_t{hashes_per_table_} * num_tables_;
  LUMORA_CHECK_ARG(num_hashes <= std::numeric_limits<uint32_t>::max(),
                   fmt::format("FastSRPSamplingConfig with {} hashes per table and {} tables needs "
                               "{} bins, more than fit in 32 bits.",
                               hashes_per_table_, num_tables_, num_hashes));
}

std::shared_ptr<nn::NeuronIndex> FastSRPSamplingConfig::getNeuronIndex(uint32_t dim,
                                                                       uint32_t input_dim) const {
  auto hash_fn = std::make_shared<hashing::FastSRP>(input_dim, hashes_per_table_, num_tables_,
                                                    /* range= */ 4294967295U, nextRandomSeed());
  // Each table has 2^hashes_per_table buckets; for example, 6 hashes per table gives 64.
  auto hash_table = hashtable::SampledHashTable::make(
      num_tables_, reservoir_size_, uint64_t{1} << hashes_per_table_, nextRandomSeed(),
      kTableRandomNumbers);
  return nn::LshIndex::make(dim, std::move(hash_fn), std::move(hash_table));
}

template <class Archive>
void FastSRPSamplingConfig::save(Archive& archive) const {
  // Unlike DWTA, there is no optional field, so no flag byte is written.
  archive(num_tables_, hashes_per_table_, reservoir_size_);
}

template <class Archive>
void FastSRPSamplingConfig::load(Archive& archive) {
  archive(num_tables_, hashes_per_table_, reservoir_size_);
  validateLoaded([this] { validate(); });
}

std::shared_ptr<nn::NeuronIndex> RandomSamplingConfig::getNeuronIndex(uint32_t dim,
                                                                      uint32_t input_dim) const {
  (void)input_dim;
  // The RandomSampler constructor rejects a dim of 0 with std::invalid_argument.
  return std::make_shared<nn::RandomSampler>(dim);
}

template <class Archive>
void RandomSamplingConfig::serialize(Archive& archive) {
  (void)archive;
}

}  // namespace lumora::tarn

// These registered names are what archives store and what loading looks up, so renaming one stops
// archives saved under the old name from loading.
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::DWTASamplingConfig,
                               "lumora::tarn::DWTASamplingConfig")
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::FastSRPSamplingConfig,
                               "lumora::tarn::FastSRPSamplingConfig")
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::tarn::RandomSamplingConfig,
                               "lumora::tarn::RandomSamplingConfig")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::SamplingConfig,
                                     lumora::tarn::DWTASamplingConfig)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::SamplingConfig,
                                     lumora::tarn::FastSRPSamplingConfig)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::tarn::SamplingConfig,
                                     lumora::tarn::RandomSamplingConfig)

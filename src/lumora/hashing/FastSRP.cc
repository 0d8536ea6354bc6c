/*
 * Builds and runs the sparse signed-random-projection hash. The constructor validates the sizes,
 * then draws from one MT19937 a first value, the per-entry signs and a chain of shuffled
 * permutations, and records for every permutation entry the bin and slot it lands in. Both hashing
 * paths sum sign times value into per-bin scratch sums, turn each sum into a bit and hand the bits
 * to combineBits; only the sparse path densifies first. save and load use one fixed field order,
 * and load rejects any header whose fields break the constructor's relations before it accepts the
 * arrays.
 */
#include "lumora/hashing/FastSRP.h"

#include <fmt/format.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/archives/portable_binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

#include "lumora/module/Check.h"
#include "lumora/module/Random.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/memory_utils.h"

namespace lumora::hashing {

namespace {

// Largest 32-bit value, widened so that 64-bit products and counts can be compared with it.
constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();
// Marks a bin that has received no term yet, so the first term is stored as is rather than added
// to leftover scratch contents.
constexpr float kNoSum = std::numeric_limits<float>::lowest();

void checkPositive(uint32_t value, const char* name) {
  LUMORA_CHECK_ARG(value > 0,
                   fmt::format("Signed random projection requires {} of at least 1.", name));
}

[[noreturn]] void failLoad(const std::string& reason) {
  throw std::runtime_error("Unable to load FastSRP: " + reason);
}

}  // namespace

// Permutations needed for num_hashes bins of kBinsize entries each, rounded up. For example 12
// bins over input_dim 10 need ⌈96 / 10⌉ = 10 permutations and 100 entries; entries 96 to 99 form a
// bin 12 that hashing skips.
uint64_t FastSRP::permutationsFor(uint64_t num_hashes, uint32_t input_dim) {
  return static_cast<uint64_t>(
      std::ceil(static_cast<double>(num_hashes) * kBinsize / static_cast<double>(input_dim)));
}

// No base initializer is given, so HashFunction is default-constructed and num_tables_ and range_
// are assigned in the body.
FastSRP::FastSRP(uint32_t input_dim, uint32_t hashes_per_table, uint32_t num_tables, uint32_t range,
                 uint32_t seed) {
  // Checked first so that the shift 1 << hashes_per_table below stays within 32 bits.
  LUMORA_CHECK_ARG(hashes_per_table < 32, "For now, we require <31 SRP per hash");
  checkPositive(input_dim, "input_dim");
  checkPositive(hashes_per_table, "hashes_per_table");
  checkPositive(num_tables, "num_tables");
  checkPositive(range, "range");
  // Computed in 64 bits so an overflowing product is caught rather than wrapped.
  const uint64_t num_hashes = uint64_t{hashes_per_table} * num_tables;
  LUMORA_CHECK_ARG(num_hashes <= kMaxU32,
                   fmt::format("Signed random projection with {} hashes per table and {} tables "
                               "needs {} bins, more than fit in 32 bits.",
                               hashes_per_table, num_tables, num_hashes));

  num_tables_ = num_tables;
  // Caps the range at the number of distinct table hashes; with 4 bits per table a requested range
  // of 1000 becomes 16.
  range_ = std::min(uint32_t{1} << hashes_per_table, range);
  hashes_per_table_ = hashes_per_table;
  num_hashes_ = static_cast<uint32_t>(num_hashes);
  // For example 12 bins give ⌊log2 12⌋ = 3.
  log_num_hashes_ = static_cast<uint32_t>(std::floor(std::log2(static_cast<double>(num_hashes))));
  input_dim_ = input_dim;
  binsize_ = kBinsize;
  // Below 2^35 and ⌈8·num_hashes / input_dim⌉·input_dim < 8·num_hashes + input_dim: neither
  // the count nor the product can overflow 64 bits, so both are checked before narrowing.
  const uint64_t permutations = permutationsFor(num_hashes, input_dim);
  const uint64_t num_entries = permutations * input_dim;
  LUMORA_CHECK_ARG(num_entries <= kMaxU32,
                   fmt::format("Signed random projection with {} permutations of input dimension "
                               "{} needs {} map entries, more than fit in 32 bits.",
                               permutations, input_dim, num_entries));
  permutations_ = static_cast<uint32_t>(permutations);
  // Signs, bin map and positions per entry, and one permutation of the input dimensions.
  checkAllocatable(
      num_entries * (sizeof(int8_t) + 2 * sizeof(int32_t)) + uint64_t{input_dim} * sizeof(uint32_t),
      "Signed random projection");

  // The draw order (first value, then all signs, then the shuffles) fixes which structure a seed
  // yields; reordering it changes what every seed produces.
  std::mt19937 generator(seed);
  rand_value_ = static_cast<uint32_t>(generator());

  signs_.resize(num_entries);
  for (int8_t& sign : signs_) {
    sign = (generator() & 1U) != 0 ? -1 : 1;
  }

  bin_map_.resize(num_entries);
  positions_.resize(num_entries);
  // order starts as the identity and is shuffled in place once per permutation.
  std::vector<uint32_t> order(input_dim);
  std::iota(order.begin(), order.end(), 0U);
  for (uint64_t p = 0; p < permutations_; p++) {
    // Each permutation continues from the arrangement of the previous one.
    shuffleWithSeededGenerator(order.data(), order.size(), generator);
    const uint64_t offset = p * input_dim;
    for (uint64_t j = 0; j < input_dim; j++) {
      const uint64_t k = offset + order[j];
      // Entry k belongs to input index order[j] under permutation p. Its position offset + j,
      // counted across all permutations laid end to end, gives bin (offset + j) / 8 and slot
      // (offset + j) % 8.
      bin_map_[k] = static_cast<int32_t>((offset + j) / kBinsize);
      positions_[k] = static_cast<int32_t>((offset + j) % kBinsize);
    }
  }
}

void FastSRP::hashSingleSparse(const uint32_t* indices, const float* values, uint32_t length,
                               uint32_t* output) const {
  checkSparseIndices(indices, length, input_dim_);
  int32_t* bits = threadLocalBins(num_hashes_);
  float* sums = threadLocalScores(num_hashes_);
  std::fill_n(bits, num_hashes_, kEmptyBin);
  std::fill_n(sums, num_hashes_, kNoSum);

  // Each permutation adds every input entry once to the bin its index maps to. Bins at or past
  // num_hashes, the tail of the last permutation, are ignored.
  for (uint32_t p = 0; p < permutations_; p++) {
    const int32_t* bin_row = bin_map_.data() + uint64_t{p} * input_dim_;
    for (uint32_t j = 0; j < length; j++) {
      const uint32_t bin = static_cast<uint32_t>(bin_row[indices[j]]);
      if (bin < num_hashes_) {
        // The sign is read at the bin's own number, as saved functions always hashed.
        float sum = signs_[bin] * values[j];
        if (sums[bin] != kNoSum) {
          sum += sums[bin];
        }
        sums[bin] = sum;
        // The bit is recomputed after every term, so once the loops end it reflects the bin's
        // complete sum.
        bits[bin] = (sum < 0 || std::isnan(sum)) ? 1 : 0;
      }
    }
  }

  // Bins that none of the input's indices reached still hold kEmptyBin and are filled from other
  // bins before combining.
  densifyAllBins(bits, num_hashes_);
  combineBits(bits, output);
}

void FastSRP::hashSingleDense(const float* values, uint32_t dim, uint32_t* output) const {
  checkDenseDim(dim, input_dim_);
  int32_t* bits = threadLocalBins(num_hashes_);
  float* sums = threadLocalScores(num_hashes_);
  std::fill_n(bits, num_hashes_, kEmptyBin);
  std::fill_n(sums, num_hashes_, kNoSum);

  // Same accumulation as the sparse path, with index i taking values[i]; indices from dim up to
  // input_dim contribute nothing.
  for (uint32_t p = 0; p < permutations_; p++) {
    const int32_t* bin_row = bin_map_.data() + uint64_t{p} * input_dim_;
    for (uint32_t i = 0; i < dim; i++) {
      const uint32_t bin = static_cast<uint32_t>(bin_row[i]);
      if (bin < num_hashes_) {
        float sum = signs_[bin] * values[i];
        if (sums[bin] != kNoSum) {
          sum += sums[bin];
        }
        sums[bin] = sum;
        bits[bin] = (sum < 0 || std::isnan(sum)) ? 1 : 0;
      }
    }
  }

  // Not densified: a bit that received nothing enters the table hash as -1.
  combineBits(bits, output);
}

// Bit j of a table goes to bit position hashes_per_table − 1 − j. With 3 bits per table, bits 1,
// 0, 1 give 4 + 0 + 1 = 5, which is then reduced modulo range_.
void FastSRP::combineBits(const int32_t* bits, uint32_t* output) const {
  for (uint32_t t = 0; t < num_tables_; t++) {
    const int32_t* table_bits = bits + uint64_t{t} * hashes_per_table_;
    uint32_t hash = 0;
    for (uint32_t j = 0; j < hashes_per_table_; j++) {
      hash += static_cast<uint32_t>(table_bits[j]) << ((hashes_per_table_ - 1 - j) & 31U);
    }
    output[t] = hash % range_;
  }
}

// Passes the already capped range_, which the constructor's min leaves unchanged.
std::unique_ptr<HashFunction> FastSRP::copyWithNewSeeds() const {
  return std::make_unique<FastSRP>(input_dim_, hashes_per_table_, num_tables_, range_,
                                   nextRandomSeed());
}

template <class Archive>
void FastSRP::save(Archive& ar) const {
  // The field order here must match load exactly.
  ar(num_tables_, range_, hashes_per_table_, num_hashes_, log_num_hashes_, input_dim_, binsize_,
     permutations_, rand_value_, bin_map_, positions_, signs_);
}

template <class Archive>
void FastSRP::load(Archive& ar) {
  ar(num_tables_, range_, hashes_per_table_, num_hashes_, log_num_hashes_, input_dim_, binsize_,
     permutations_, rand_value_);
  // The header is checked before the arrays are read, so num_entries below comes only from fields
  // that agree with each other.
  validateLoadedHeader();
  const uint64_t num_entries = uint64_t{permutations_} * input_dim_;
  archive::loadVector(ar, bin_map_, "FastSRP", "bin_map");
  checkLoadedSize(bin_map_.size(), num_entries, "bin_map");
  archive::loadVector(ar, positions_, "FastSRP", "positions");
  checkLoadedSize(positions_.size(), num_entries, "positions");
  archive::loadVector(ar, signs_, "FastSRP", "signs");
  checkLoadedSize(signs_.size(), num_entries, "signs");
}

void FastSRP::validateLoadedHeader() const {
  if (num_tables_ == 0 || hashes_per_table_ == 0 || input_dim_ == 0) {
    failLoad("num_tables, hashes_per_table and input_dim must be at least 1.");
  }
  if (hashes_per_table_ >= 32) {
    failLoad(fmt::format("hashes_per_table {} is not below 32.", hashes_per_table_));
  }
  if (uint64_t{hashes_per_table_} * num_tables_ != num_hashes_) {
    failLoad(fmt::format("num_hashes {} is not hashes_per_table {} × num_tables {}.", num_hashes_,
                         hashes_per_table_, num_tables_));
  }
  if (log_num_hashes_ !=
      static_cast<uint32_t>(std::floor(std::log2(static_cast<double>(num_hashes_))))) {
    failLoad(fmt::format("log_num_hashes {} does not match num_hashes {}.", log_num_hashes_,
                         num_hashes_));
  }
  // Hashing reads signs at bin numbers below num_hashes.
  if (uint64_t{permutations_} * input_dim_ < num_hashes_) {
    failLoad(fmt::format("permutations {} × input_dim {} signs cannot cover {} bins.",
                         permutations_, input_dim_, num_hashes_));
  }
  if (range_ == 0) {
    failLoad("range must be at least 1.");
  }
  // The constructor's relations between the remaining fields, which size the maps.
  if (binsize_ != kBinsize) {
    failLoad(fmt::format("binsize {} is not {}.", binsize_, kBinsize));
  }
  // Recomputed from the loaded num_hashes_ and input_dim_ exactly as the constructor derives it.
  const uint64_t permutations = permutationsFor(num_hashes_, input_dim_);
  if (permutations_ != permutations) {
    failLoad(fmt::format("permutations {} is not the {} that num_hashes {} of binsize {} need "
                         "over input_dim {}.",
                         permutations_, permutations, num_hashes_, kBinsize, input_dim_));
  }
  const uint64_t num_entries = uint64_t{permutations_} * input_dim_;
  if (num_entries > kMaxU32) {
    failLoad(fmt::format("permutations {} × input_dim {} need {} map entries, more than fit in 32 "
                         "bits.",
                         permutations_, input_dim_, num_entries));
  }
  // The shift is done in 64 bits, and hashes_per_table_ is already known to be below 32.
  if (range_ > uint64_t{1} << hashes_per_table_) {
    failLoad(fmt::format("range {} exceeds 2^hashes_per_table {}.", range_, hashes_per_table_));
  }
}

// expected is always permutations_ × input_dim_, which is why the message names those two fields.
void FastSRP::checkLoadedSize(uint64_t size, uint64_t expected, const char* field) const {
  if (size != expected) {
    failLoad(fmt::format("{} has {} entries, expected permutations {} × input_dim {}.", field, size,
                         permutations_, input_dim_));
  }
}

// save and load are defined in this file, so each archive type used with FastSRP needs an explicit
// instantiation here.
template void FastSRP::save(cereal::BinaryOutputArchive&) const;
template void FastSRP::load(cereal::BinaryInputArchive&);
template void FastSRP::save(cereal::PortableBinaryOutputArchive&) const;
template void FastSRP::load(cereal::PortableBinaryInputArchive&);

}  // namespace lumora::hashing

// Registers the class under its saved name and relates it to HashFunction, so that it can be saved
// and loaded through a HashFunction pointer.
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::hashing::FastSRP, "lumora::hashing::FastSRP")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::hashing::HashFunction, lumora::hashing::FastSRP)

/*
 * Implements classic minhash. The constructor seeds one tabulation hash per bin from successive
 * MT19937 draws. Hashing takes, for each bin, the smallest hash of any input index, then mixes
 * each table's bins with combineMinHashBins and reduces the result modulo range. Values are never
 * read and dense input is refused. Loading validates the header, then bounds the saved count of
 * tabulation hashes before allocating them.
 */
#include "lumora/hashing/MinHash.h"

// Registered for the binary archive only: the tabulation hashes have no portable form.
#include <fmt/format.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "lumora/module/Check.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/Random.h"
#include "lumora/module/archive_utils.h"

namespace lumora::hashing {

namespace {

// Starting value of every minimum. An empty input leaves all bins at this value, so every empty
// set gets the same table hashes.
constexpr uint32_t kEmptyHash = std::numeric_limits<uint32_t>::max();

/// Bytes of one saved TabulationHash: its u32 seed and 8 × 256 u64 words.
constexpr uint64_t kSavedTabulationHashBytes =
    sizeof(uint32_t) + TabulationHash::kNumTables * TabulationHash::kTableSize * sizeof(uint64_t);

[[noreturn]] void failLoad(const std::string& reason) {
  throw std::runtime_error("Unable to load MinHash: " + reason);
}

}  // namespace

MinHash::MinHash(uint32_t hashes_per_table, uint32_t num_tables, uint32_t range, uint32_t seed)
    : HashFunction(num_tables, range), hashes_per_table_(hashes_per_table) {
  LUMORA_CHECK_ARG(hashes_per_table > 0, "MinHash requires hashes_per_table of at least 1.");
  LUMORA_CHECK_ARG(num_tables > 0, "MinHash requires num_tables of at least 1.");
  LUMORA_CHECK_ARG(range > 0, "MinHash requires range of at least 1.");
  // In 64 bits so an overflowing product is caught, not wrapped.
  const uint64_t num_hashes = uint64_t{hashes_per_table} * num_tables;
  LUMORA_CHECK_ARG(num_hashes <= std::numeric_limits<uint32_t>::max(),
                   fmt::format("MinHash with {} hashes per table and {} tables needs {} bins, "
                               "more than fit in 32 bits.",
                               hashes_per_table, num_tables, num_hashes));
  num_hashes_ = static_cast<uint32_t>(num_hashes);

  std::mt19937 generator(seed);
  // Each tabulation hash takes the next draw, so one seed always yields the same sequence of
  // hashes.
  tabulation_hashes_.reserve(num_hashes_);
  for (uint32_t i = 0; i < num_hashes_; i++) {
    tabulation_hashes_.emplace_back(static_cast<uint32_t>(generator()));
  }
}

void MinHash::hashSingleSparse(const uint32_t* indices, const float* values, uint32_t length,
                               uint32_t* output) const {
  // The i32 scratch is reused as u32 bins of the same size.
  uint32_t* bins = reinterpret_cast<uint32_t*>(threadLocalBins(num_hashes_));
  // Bin i is the minimum of tabulation hash i over all indices; repeated indices do not change a
  // minimum.
  for (uint32_t i = 0; i < num_hashes_; i++) {
    const TabulationHash& hash = tabulation_hashes_[i];
    uint32_t minimum = kEmptyHash;
    for (uint32_t j = 0; j < length; j++) {
      minimum = std::min(minimum, static_cast<uint32_t>(hash.hash(indices[j])));
    }
    bins[i] = minimum;
  }
  // The modulo is applied after mixing, so range_ bounds only the final table hash and not the
  // bins.
  for (uint32_t t = 0; t < num_tables_; t++) {
    output[t] =
        combineMinHashBins(bins + uint64_t{t} * hashes_per_table_, hashes_per_table_) % range_;
  }
}

void MinHash::hashSingleDense(const float* values, uint32_t dim, uint32_t* output) const {
  throw NotImplemented("MinHash cannot hash dense arrays.");
}

std::unique_ptr<HashFunction> MinHash::copyWithNewSeeds() const {
  return std::make_unique<MinHash>(hashes_per_table_, num_tables_, range_, nextRandomSeed());
}

template <class Archive>
void MinHash::save(Archive& ar) const {
  // The field order must match load.
  ar(num_tables_, range_, hashes_per_table_, num_hashes_, tabulation_hashes_);
}

template <class Archive>
void MinHash::load(Archive& ar) {
  ar(num_tables_, range_, hashes_per_table_, num_hashes_);
  // The header is validated first, so the saved count can be compared with a num_hashes_ that is
  // known to be consistent.
  validateLoadedHeader();
  uint64_t count = 0;
  ar(cereal::make_size_tag(count));
  // Checked at the full saved size: each entry allocates 16 KiB.
  archive::checkCount(count, kSavedTabulationHashBytes, "MinHash", "tabulation_hashes");
  // A count that disagrees with the header is refused before any entry is allocated.
  if (count != num_hashes_) {
    failLoad(fmt::format("{} tabulation hashes for {} bins.", count, num_hashes_));
  }
  tabulation_hashes_.resize(count);
  for (TabulationHash& hash : tabulation_hashes_) {
    ar(hash);
  }
}

void MinHash::validateLoadedHeader() const {
  if (num_tables_ == 0 || hashes_per_table_ == 0) {
    failLoad("num_tables and hashes_per_table must be at least 1.");
  }
  if (uint64_t{hashes_per_table_} * num_tables_ != num_hashes_) {
    failLoad(fmt::format("num_hashes {} is not hashes_per_table {} × num_tables {}.", num_hashes_,
                         hashes_per_table_, num_tables_));
  }
  if (range_ == 0) {
    failLoad("range must be at least 1.");
  }
}

// save and load are defined in this file, so each archive used needs an explicit instantiation
// here.
template void MinHash::save(cereal::BinaryOutputArchive&) const;
template void MinHash::load(cereal::BinaryInputArchive&);

}  // namespace lumora::hashing

// Registers MinHash under its saved name and relates it to HashFunction, so that it can be saved
// and loaded through a base pointer.
CEREAL_REGISTER_TYPE_WITH_NAME(lumora::hashing::MinHash, "lumora::hashing::MinHash")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::hashing::HashFunction, lumora::hashing::MinHash)

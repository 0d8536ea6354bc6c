#include "lumora/hashing/DWTAHashFunction.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cereal/archives/binary.hpp>
#include <cereal/archives/portable_binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "lumora/module/Check.h"
#include "lumora/module/Random.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/file_utils.h"
#include "lumora/module/memory_utils.h"

namespace lumora::hashing {

namespace {

constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

void checkPositive(uint32_t value, const char* name) {
  LUMORA_CHECK_ARG(value > 0, fmt::format("DWTA hashing requires {} of at least 1.", name));
}

/**
 * The largest hash the table combination can produce, or nothing when it does not fit 32 bits.
 * Summed in 64 bits and stopped once past 32 bits, so nothing wraps.
 */
std::optional<uint64_t> largestHash(uint32_t hashes_per_table, uint32_t binsize,
                                    uint32_t log_binsize) {
  const uint64_t field_max = binsize - 1;
  if (field_max == 0) {
    return 0;
  }
  uint64_t total = 0;
  for (uint64_t j = 0; j < hashes_per_table; j++) {
    const uint64_t shift = log_binsize * j;
    if (shift >= 32) {
      return std::nullopt;
    }
    total += field_max << shift;
    if (total > kMaxU32) {
      return std::nullopt;
    }
  }
  return total;
}

[[noreturn]] void failLoad(const std::string& reason) {
  throw std::runtime_error("Unable to load DWTAHashFunction: " + reason);
}

/// Rows hashed together by `hashDenseRows`: one 512-bit register of f32 lanes.
constexpr uint32_t kTileRows = 16;

constexpr float kMissing = -std::numeric_limits<float>::infinity();

// One lane per row of a tile. Vector types of the compiler rather than loops over arrays: the
// loop form gets vectorised across the members with gathers instead of across the rows.
using FloatLanes = float __attribute__((vector_size(kTileRows * sizeof(float))));
using IntLanes = int32_t __attribute__((vector_size(kTileRows * sizeof(int32_t))));
using UintLanes = uint32_t __attribute__((vector_size(kTileRows * sizeof(uint32_t))));

/*
 * Both kernels below pick, for every bin, the winning position of a row: the bin's members are
 * visited in the order the row-at-a-time rule meets them and compared with its strict "greater
 * than the best so far, which starts at the lowest finite float". So ties keep the earlier member,
 * NaN never wins, and −inf never wins, which is why −inf stands for a value a short row does not
 * have. A bin nothing won keeps kEmptyBin.
 */

/// One row: winners[b] for every bin b.
void rowWinners(const float* row, const uint64_t* starts, const uint32_t* inputs,
                const int32_t* positions, uint32_t num_bins, int32_t* winners) {
  for (uint32_t b = 0; b < num_bins; b++) {
    float best = std::numeric_limits<float>::lowest();
    int32_t win = kEmptyBin;
    const uint64_t end = starts[b + 1];
    for (uint64_t m = starts[b]; m < end; m++) {
      const float value = row[inputs[m]];
      const bool wins = value > best;
      best = wins ? value : best;
      win = wins ? positions[m] : win;
    }
    winners[b] = win;
  }
}

/// kTileRows rows, tile[i·kTileRows + r] holding value i of row r: winners[b·kTileRows + r].
void tileWinners(const float* tile, const uint64_t* starts, const uint32_t* inputs,
                 const int32_t* positions, uint32_t num_bins, int32_t* winners) {
  for (uint32_t b = 0; b < num_bins; b++) {
    FloatLanes best = std::numeric_limits<float>::lowest() - FloatLanes{};
    IntLanes win = kEmptyBin - IntLanes{};
    const uint64_t end = starts[b + 1];
    for (uint64_t m = starts[b]; m < end; m++) {
      FloatLanes value;
      std::memcpy(&value, tile + uint64_t{inputs[m]} * kTileRows, sizeof(value));
      const IntLanes wins = value > best;
      best = wins ? value : best;
      win = wins ? positions[m] - IntLanes{} : win;
    }
    std::memcpy(winners + uint64_t{b} * kTileRows, &win, sizeof(win));
  }
}

}  // namespace

DWTAHashFunction::DWTAHashFunction(uint32_t input_dim, uint32_t hashes_per_table,
                                   uint32_t num_tables, uint32_t range_pow, uint32_t binsize,
                                   std::optional<uint32_t> permutations, uint32_t seed) {
  checkPositive(input_dim, "input_dim");
  checkPositive(hashes_per_table, "hashes_per_table");
  checkPositive(num_tables, "num_tables");
  checkPositive(binsize, "binsize");
  LUMORA_CHECK_ARG(range_pow < 32,
                   fmt::format("DWTA hashing requires range_pow below 32, got {}.", range_pow));
  const uint64_t num_hashes = uint64_t{hashes_per_table} * num_tables;
  LUMORA_CHECK_ARG(num_hashes <= kMaxU32,
                   fmt::format("DWTA hashing with {} hashes per table and {} tables needs {} bins, "
                               "more than fit in 32 bits.",
                               hashes_per_table, num_tables, num_hashes));
  const uint64_t num_candidates = num_hashes * binsize;
  LUMORA_CHECK_ARG(num_candidates <= kMaxU32,
                   fmt::format("DWTA hashing with {} bins of binsize {} needs {} bin positions, "
                               "more than fit in 32 bits.",
                               num_hashes, binsize, num_candidates));

  num_tables_ = num_tables;
  range_ = uint32_t{1} << range_pow;
  hashes_per_table_ = hashes_per_table;
  num_hashes_ = static_cast<uint32_t>(num_hashes);
  input_dim_ = input_dim;
  binsize_ = binsize;
  log_binsize_ = std::bit_width(binsize) - 1;

  // The tables index their buckets by the hash directly, so a hash at or past the range would
  // be written out of bounds.
  const std::optional<uint64_t> largest = largestHash(hashes_per_table, binsize, log_binsize_);
  LUMORA_CHECK_ARG(
      largest.has_value() && *largest < range_,
      fmt::format("DWTA hashing with {} hashes per table of binsize {} yields hashes "
                  "up to {}, which do not fit the range 2^{}.",
                  hashes_per_table, binsize,
                  largest.has_value() ? std::to_string(*largest) : "2^32 or more", range_pow));

  if (permutations.has_value()) {
    permutations_ = *permutations;
  } else {
    permutations_ = static_cast<uint32_t>(
        std::ceil(static_cast<double>(num_hashes_) * binsize / static_cast<double>(input_dim)));
  }
  checkPositive(permutations_, "permutations");
  const uint64_t num_entries = uint64_t{permutations_} * input_dim;
  LUMORA_CHECK_ARG(num_entries <= kMaxU32,
                   fmt::format("DWTA hashing with {} permutations of input dimension {} needs {} "
                               "map entries, more than fit in 32 bits.",
                               permutations_, input_dim, num_entries));

  std::mt19937 generator(seed);

  // Complete blocks of every bin position guarantee that each bin occurs in the prefix whenever
  // the permutations cover at least one block; the partly used last block is shuffled first so
  // that it contributes a random subset.
  const uint64_t block = num_candidates;
  const uint64_t num_blocks = (num_entries + block - 1) / block;
  // The shuffled work list, then the bin map and positions per entry.
  checkAllocatable(num_blocks * block * sizeof(uint32_t) + num_entries * 2 * sizeof(int32_t),
                   "DWTA hashing");
  std::vector<uint32_t> work(num_blocks * block);
  for (uint64_t i = 0; i < work.size(); i++) {
    work[i] = static_cast<uint32_t>(i % block);
  }
  shuffleWithSeededGenerator(work.data() + (num_blocks - 1) * block, block, generator);
  shuffleWithSeededGenerator(work.data(), num_entries, generator);

  bin_map_.resize(num_entries);
  positions_.resize(num_entries);
  for (uint64_t k = 0; k < num_entries; k++) {
    bin_map_[k] = static_cast<int32_t>(work[k] / binsize);
    positions_[k] = static_cast<int32_t>(work[k] % binsize);
  }

  buildBinMembers();

  uint64_t product = 0;
  do {
    product = static_cast<uint64_t>(static_cast<uint32_t>(generator())) * 4294967294ULL;
  } while (static_cast<uint32_t>(product) < 2);
  rand_value_ = static_cast<uint32_t>(product >> 32) + 1;
}

void DWTAHashFunction::hashSingleSparse(const uint32_t* indices, const float* values,
                                        uint32_t length, uint32_t* output) const {
  checkSparseIndices(indices, length, input_dim_);
  int32_t* bins = threadLocalBins(num_hashes_);
  float* best = threadLocalScores(num_hashes_);
  std::fill_n(bins, num_hashes_, kEmptyBin);
  std::fill_n(best, num_hashes_, std::numeric_limits<float>::lowest());

  for (uint32_t p = 0; p < permutations_; p++) {
    const uint64_t offset = uint64_t{p} * input_dim_;
    const int32_t* bin_row = bin_map_.data() + offset;
    const int32_t* position_row = positions_.data() + offset;
    for (uint32_t j = 0; j < length; j++) {
      const uint32_t bin = static_cast<uint32_t>(bin_row[indices[j]]);
      // Strictly greater: on ties the element met first keeps the bin, and NaN never wins.
      if (bin < num_hashes_ && values[j] > best[bin]) {
        best[bin] = values[j];
        bins[bin] = position_row[indices[j]];
      }
    }
  }

  densifyAllBins(bins, num_hashes_);
  combineBins(bins, 1, output);
}

void DWTAHashFunction::hashSingleDense(const float* values, uint32_t dim, uint32_t* output) const {
  checkDenseDim(dim, input_dim_);
  const float* row = values;
  if (dim < input_dim_) {
    float* padded = threadLocalScores(input_dim_);
    std::copy_n(values, dim, padded);
    std::fill(padded + dim, padded + input_dim_, kMissing);
    row = padded;
  }
  int32_t* bins = threadLocalBins(num_hashes_);
  rowWinners(row, member_starts_.data(), member_inputs_.data(), member_positions_.data(),
             num_hashes_, bins);
  // Dense inputs are not densified: an empty bin contributes all the bits of its field.
  combineBins(bins, 1, output);
}

template <class Visit>
void DWTAHashFunction::forEachTile(const float* values, uint64_t num_rows, uint32_t dim,
                                   Visit visit) const {
  checkDenseDim(dim, input_dim_);
  const uint64_t input_dim = input_dim_;
  float* tile = threadLocalScores(input_dim * kTileRows);
  int32_t* winners = threadLocalBins(uint64_t{num_hashes_} * kTileRows);
  for (uint64_t first = 0; first < num_rows; first += kTileRows) {
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(kTileRows, num_rows - first));
    const float* rows = values + first * dim;
    for (uint64_t i = 0; i < dim; i++) {
      float* column = tile + i * kTileRows;
      for (uint32_t r = 0; r < count; r++) {
        column[r] = rows[r * uint64_t{dim} + i];
      }
      // The lanes of a short last tile hash nothing and are never read back.
      std::fill(column + count, column + kTileRows, kMissing);
    }
    std::fill(tile + uint64_t{dim} * kTileRows, tile + input_dim * kTileRows, kMissing);
    tileWinners(tile, member_starts_.data(), member_inputs_.data(), member_positions_.data(),
                num_hashes_, winners);
    visit(first, count, winners);
  }
}

void DWTAHashFunction::hashDenseRows(const float* values, uint64_t num_rows, uint32_t dim,
                                     uint32_t* output) const {
  forEachTile(values, num_rows, dim, [&](uint64_t first, uint32_t count, const int32_t* winners) {
    for (uint32_t r = 0; r < count; r++) {
      combineBins(winners + r, kTileRows, output + (first + r) * num_tables_);
    }
  });
}

void DWTAHashFunction::hashDenseRowsByTable(const float* values, uint64_t num_rows, uint32_t dim,
                                            uint32_t* output, uint64_t table_stride) const {
  const uint32_t mask = binsize_ - 1;
  forEachTile(values, num_rows, dim, [&](uint64_t first, uint32_t count, const int32_t* winners) {
    // combineBins for all the rows of the tile at once, one lane per row.
    for (uint32_t t = 0; t < num_tables_; t++) {
      UintLanes hash = UintLanes{} * 0U;
      for (uint32_t j = 0; j < hashes_per_table_; j++) {
        const uint32_t shift = (log_binsize_ * (hashes_per_table_ - 1 - j)) & 31U;
        UintLanes bins;
        std::memcpy(&bins, winners + (uint64_t{t} * hashes_per_table_ + j) * kTileRows,
                    sizeof(bins));
        hash += (bins & mask) << shift;
      }
      uint32_t lanes[kTileRows];
      std::memcpy(lanes, &hash, sizeof(hash));
      std::copy_n(lanes, count, output + t * table_stride + first);
    }
  });
}

void DWTAHashFunction::combineBins(const int32_t* bins, uint64_t stride, uint32_t* output) const {
  const uint32_t mask = binsize_ - 1;
  for (uint32_t t = 0; t < num_tables_; t++) {
    const int32_t* table_bins = bins + uint64_t{t} * hashes_per_table_ * stride;
    uint32_t hash = 0;
    for (uint32_t j = 0; j < hashes_per_table_; j++) {
      // Shift counts wrap modulo 32 like the saved functions' hashes always did; the product may
      // wrap too, which keeps its value modulo 32.
      const uint32_t shift = (log_binsize_ * (hashes_per_table_ - 1 - j)) & 31U;
      hash += (static_cast<uint32_t>(table_bins[j * stride]) & mask) << shift;
    }
    output[t] = hash;
  }
}

void DWTAHashFunction::buildBinMembers() {
  // A counting sort by bin that keeps the (permutation, input index) order inside each bin.
  // Entries whose bin is out of range never take part in hashing and are left out.
  const uint64_t input_dim = input_dim_;
  const uint64_t num_entries = bin_map_.size();
  member_starts_.assign(uint64_t{num_hashes_} + 1, 0);
  for (uint64_t k = 0; k < num_entries; k++) {
    const auto bin = static_cast<uint32_t>(bin_map_[k]);
    if (bin < num_hashes_) {
      member_starts_[bin + 1]++;
    }
  }
  for (uint64_t b = 0; b < num_hashes_; b++) {
    member_starts_[b + 1] += member_starts_[b];
  }
  member_inputs_.resize(member_starts_[num_hashes_]);
  member_positions_.resize(member_starts_[num_hashes_]);
  std::vector<uint64_t> next(member_starts_.begin(), member_starts_.end() - 1);
  for (uint64_t k = 0; k < num_entries; k++) {
    const auto bin = static_cast<uint32_t>(bin_map_[k]);
    if (bin < num_hashes_) {
      const uint64_t slot = next[bin]++;
      member_inputs_[slot] = static_cast<uint32_t>(k % input_dim);
      member_positions_[slot] = positions_[k];
    }
  }
}

std::unique_ptr<HashFunction> DWTAHashFunction::copyWithNewSeeds() const {
  return std::make_unique<DWTAHashFunction>(input_dim_, hashes_per_table_, num_tables_,
                                            log_binsize_ * hashes_per_table_, binsize_,
                                            permutations_, nextRandomSeed());
}

void DWTAHashFunction::saveToStream(std::ostream& out) const { archive::saveBinary(*this, out); }

std::shared_ptr<DWTAHashFunction> DWTAHashFunction::loadFromStream(std::istream& in) {
  std::shared_ptr<DWTAHashFunction> function(new DWTAHashFunction());
  archive::loadBinary(*function, in);
  return function;
}

void DWTAHashFunction::saveToFile(const std::string& path) const {
  saveFileAtomically(path, [this](std::ostream& out) { saveToStream(out); });
}

std::shared_ptr<DWTAHashFunction> DWTAHashFunction::loadFromFile(const std::string& path) {
  std::ifstream in = openInputFile(path, std::ios::binary);
  return loadFromStream(in);
}

template <class Archive>
void DWTAHashFunction::save(Archive& ar) const {
  ar(num_tables_, range_, hashes_per_table_, num_hashes_, input_dim_, binsize_, log_binsize_,
     permutations_, bin_map_, positions_, rand_value_);
}

template <class Archive>
void DWTAHashFunction::load(Archive& ar) {
  ar(num_tables_, range_, hashes_per_table_, num_hashes_, input_dim_, binsize_, log_binsize_,
     permutations_);
  validateLoadedHeader();
  const uint64_t num_entries = uint64_t{permutations_} * input_dim_;
  archive::loadVector(ar, bin_map_, "DWTAHashFunction", "bin_map");
  checkLoadedSize(bin_map_.size(), num_entries, "bin_map");
  archive::loadVector(ar, positions_, "DWTAHashFunction", "positions");
  checkLoadedSize(positions_.size(), num_entries, "positions");
  ar(rand_value_);
  buildBinMembers();
}

void DWTAHashFunction::validateLoadedHeader() const {
  // The relations the constructor establishes between the fields, checked before any of them
  // sizes an allocation.
  if (num_tables_ == 0 || hashes_per_table_ == 0 || input_dim_ == 0 || permutations_ == 0) {
    failLoad("num_tables, hashes_per_table, input_dim and permutations must be at least 1.");
  }
  if (uint64_t{hashes_per_table_} * num_tables_ != num_hashes_) {
    failLoad(fmt::format("num_hashes {} is not hashes_per_table {} × num_tables {}.", num_hashes_,
                         hashes_per_table_, num_tables_));
  }
  if (binsize_ == 0 || log_binsize_ != static_cast<uint32_t>(std::bit_width(binsize_) - 1)) {
    failLoad(fmt::format("log_binsize {} does not match binsize {}.", log_binsize_, binsize_));
  }
  if (range_ == 0) {
    failLoad("range must be at least 1.");
  }
  if (!std::has_single_bit(range_)) {
    failLoad(fmt::format("range {} is not a power of two.", range_));
  }
  const std::optional<uint64_t> largest = largestHash(hashes_per_table_, binsize_, log_binsize_);
  if (!largest.has_value() || *largest >= range_) {
    failLoad(fmt::format("hashes_per_table {} of binsize {} yields hashes up to {}, which do not "
                         "fit the range {}.",
                         hashes_per_table_, binsize_,
                         largest.has_value() ? std::to_string(*largest) : "2^32 or more", range_));
  }
  const uint64_t num_candidates = uint64_t{num_hashes_} * binsize_;
  if (num_candidates > kMaxU32) {
    failLoad(fmt::format("num_hashes {} of binsize {} need {} bin positions, more than fit in 32 "
                         "bits.",
                         num_hashes_, binsize_, num_candidates));
  }
  const uint64_t num_entries = uint64_t{permutations_} * input_dim_;
  if (num_entries > kMaxU32) {
    failLoad(fmt::format("permutations {} × input_dim {} need {} map entries, more than fit in 32 "
                         "bits.",
                         permutations_, input_dim_, num_entries));
  }
  // The bin members derived after loading: a start per bin, and up to one member per map entry.
  const uint64_t member_bytes = (uint64_t{num_hashes_} + 1) * sizeof(uint64_t) +
                                num_entries * (sizeof(uint32_t) + sizeof(int32_t));
  if (member_bytes > physicalMemoryBytes()) {
    failLoad(fmt::format("num_hashes {} bins need {} bytes, more than this machine's memory.",
                         num_hashes_, member_bytes));
  }
}

void DWTAHashFunction::checkLoadedSize(uint64_t size, uint64_t expected, const char* field) const {
  if (size != expected) {
    failLoad(fmt::format("{} has {} entries, expected permutations {} × input_dim {}.", field, size,
                         permutations_, input_dim_));
  }
}

template void DWTAHashFunction::save(cereal::BinaryOutputArchive&) const;
template void DWTAHashFunction::load(cereal::BinaryInputArchive&);
template void DWTAHashFunction::save(cereal::PortableBinaryOutputArchive&) const;
template void DWTAHashFunction::load(cereal::PortableBinaryInputArchive&);

}  // namespace lumora::hashing

CEREAL_REGISTER_TYPE_WITH_NAME(lumora::hashing::DWTAHashFunction,
                               "lumora::hashing::DWTAHashFunction")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::hashing::HashFunction,
                                     lumora::hashing::DWTAHashFunction)

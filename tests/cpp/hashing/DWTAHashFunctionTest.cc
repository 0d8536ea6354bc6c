/*
 * Checks DWTA hashing. Each permutation maps every input index to a bin and a position within it,
 * each bin keeps the position of its largest value, and a table's hash packs its bins' positions
 * with the first bin in the highest bits. Known-answer tests fix the maps for small seeds. A
 * reference rule built from the public binMap and positions cross-checks the single-row, multi-row
 * and per-table batch paths. Further tests cover constructor limits, the exact saved byte layout,
 * file and cereal round trips, and refusal of truncated or inconsistent saved headers.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/archives/portable_binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestUtils.h"
#include "lumora/hashing/DWTAHashFunction.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/memory_utils.h"

namespace lumora::hashing {
namespace {

// Hashes one dense vector into an output sized to numTables, one hash per table.
std::vector<uint32_t> hashDense(const HashFunction& function, const std::vector<float>& values) {
  std::vector<uint32_t> output(function.numTables());
  function.hashSingleDense(values.data(), static_cast<uint32_t>(values.size()), output.data());
  return output;
}

// Sparse counterpart; indices and values are parallel lists of equal length.
std::vector<uint32_t> hashSparse(const HashFunction& function, const std::vector<uint32_t>& indices,
                                 const std::vector<float>& values) {
  std::vector<uint32_t> output(function.numTables());
  function.hashSingleSparse(indices.data(), values.data(), static_cast<uint32_t>(indices.size()),
                            output.data());
  return output;
}

// Bytes from saveToStream, used both for round trips and for comparison with the hand-built
// layout.
std::string saved(const DWTAHashFunction& function) {
  std::ostringstream out;
  function.saveToStream(out);
  return out.str();
}

std::shared_ptr<DWTAHashFunction> loaded(const std::string& bytes) {
  std::istringstream in(bytes);
  return DWTAHashFunction::loadFromStream(in);
}

// Arguments are input_dim 4, 1 hash per table, 1 table, range_pow 2, binsize 4, default
// permutations and seed 42. One bin holds all four indices, so a one-hot at i hashes to
// positions[i], and the expected list equals positions.
TEST(DWTAHashFunction, KnownAnswersOfOneTable) {
  DWTAHashFunction dwta(4, 1, 1, 2, 4, std::nullopt, 42);
  EXPECT_EQ(dwta.randValue(), 2571218619U);
  EXPECT_EQ(dwta.binMap(), (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_EQ(dwta.positions(), (std::vector<int32_t>{2, 3, 0, 1}));
  const std::vector<uint32_t> expected = {2, 3, 0, 1};
  for (uint32_t i = 0; i < 4; i++) {
    std::vector<float> one_hot(4, 0);
    one_hot[i] = 1;
    EXPECT_EQ(hashDense(dwta, one_hot), std::vector<uint32_t>{expected[i]}) << i;
  }
}

// 8 inputs, 2 hashes per table, 2 tables, binsize 4, so each table packs two 2-bit positions. For
// example, 11 = (2 << 2) | 3 and 12 = (3 << 2) | 0. The full index list hashes like the dense
// vector, and an empty sparse input gives 0 per table.
TEST(DWTAHashFunction, KnownAnswersOfTwoTables) {
  DWTAHashFunction dwta(8, 2, 2, 6, 4, std::nullopt, 42);
  EXPECT_EQ(dwta.randValue(), 787716372U);
  EXPECT_EQ(dwta.permutations(), 2U);
  EXPECT_EQ(dwta.range(), 64U);
  const std::vector<float> x = {0.3, -1, 2.5, 0.7, 0, 1.1, -0.2, 0.9};
  EXPECT_EQ(hashDense(dwta, x), (std::vector<uint32_t>{11, 12}));
  EXPECT_EQ(hashSparse(dwta, {0, 1, 2, 3, 4, 5, 6, 7}, x), (std::vector<uint32_t>{11, 12}));
  EXPECT_EQ(hashSparse(dwta, {2}, {1}), (std::vector<uint32_t>{3, 0}));
  EXPECT_EQ(hashSparse(dwta, {}, {}), (std::vector<uint32_t>{0, 0}));
}

TEST(DWTAHashFunction, TableHashPutsTheFirstBinHighest) {
  // One permutation of 16 inputs over 2 bins of 8: every index has its own (bin, position).
  DWTAHashFunction dwta(16, 2, 1, 6, 8, std::nullopt, 5);
  // Marks the index at position 5 of bin 0 and the one at position 2 of bin 1. With binsize 8 (3
  // bits), the hash is (5 << 3) | 2 = 42, and every other index holds 0, which loses to 1.
  std::vector<float> x(16, 0);
  for (uint32_t i = 0; i < 16; i++) {
    const int32_t bin = dwta.binMap()[i];
    const int32_t position = dwta.positions()[i];
    if ((bin == 0 && position == 5) || (bin == 1 && position == 2)) {
      x[i] = 1;
    }
  }
  EXPECT_EQ(hashDense(dwta, x), std::vector<uint32_t>{42});
}

// No value beats a bin's starting value of lowest(), and NaN compares false, so every bin stays
// empty. Each empty slot contributes binsize - 1 = 7, so 3 slots give (7 << 6) | (7 << 3) | 7 =
// 511.
TEST(DWTAHashFunction, EmptyBinsOfDenseInputAreAllOnes) {
  DWTAHashFunction dwta(10, 3, 4, 9, 8, std::nullopt, 1);
  std::vector<float> lowest(10, std::numeric_limits<float>::lowest());
  EXPECT_EQ(hashDense(dwta, lowest), std::vector<uint32_t>(4, 511));
  std::vector<float> nan(10, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(hashDense(dwta, nan), std::vector<uint32_t>(4, 511));
}

TEST(DWTAHashFunction, TiesGoToTheElementMetFirst) {
  DWTAHashFunction dwta(4, 1, 1, 2, 4, std::nullopt, 42);
  // positions are {2, 3, 0, 1}: with equal values index 0 wins in input order.
  EXPECT_EQ(hashDense(dwta, {1, 1, 1, 1}), std::vector<uint32_t>{2});
  // In sparse input, order decides too: index 3 is met before index 1, so its position 1 wins
  // although both values are 1.
  EXPECT_EQ(hashSparse(dwta, {3, 1}, {1, 1}), std::vector<uint32_t>{1});
}

/// The dense rule visited element by element, permutation by permutation, from the public maps.
std::vector<uint32_t> referenceDenseHashes(const DWTAHashFunction& dwta, const float* values,
                                           uint32_t dim) {
  // Bins start empty (-1) with lowest() as their best value. The strict > means ties keep the
  // element met first, and NaN never enters a bin.
  const uint32_t num_hashes = dwta.numHashes();
  std::vector<int32_t> bins(num_hashes, -1);
  std::vector<float> best(num_hashes, std::numeric_limits<float>::lowest());
  // binMap and positions hold inputDim entries per permutation at p * inputDim + i, so a bin
  // filled in an earlier permutation can be overtaken in a later one.
  for (uint64_t p = 0; p < dwta.permutations(); p++) {
    for (uint32_t i = 0; i < dim; i++) {
      const auto bin = static_cast<uint32_t>(dwta.binMap()[p * dwta.inputDim() + i]);
      if (values[i] > best[bin]) {
        best[bin] = values[i];
        bins[bin] = dwta.positions()[p * dwta.inputDim() + i];
      }
    }
  }
  std::vector<uint32_t> hashes(dwta.numTables(), 0);
  for (uint32_t t = 0; t < dwta.numTables(); t++) {
    for (uint32_t j = 0; j < dwta.hashesPerTable(); j++) {
      // Hash j is shifted by logBinsize times the number of hashes after it, so j = 0 lands
      // highest, and & 31 keeps the shift inside 32 bits. The mask binsize - 1 turns an empty
      // bin's -1 into binsize - 1.
      const uint32_t shift = (dwta.logBinsize() * (dwta.hashesPerTable() - 1 - j)) & 31U;
      hashes[t] += (static_cast<uint32_t>(bins[t * dwta.hashesPerTable() + j]) &
                    (dwta.binsize() - 1))
                   << shift;
    }
  }
  return hashes;
}

/// Rows drawn from a few values so that ties are common, with NaN, ±inf and the lowest float.
std::vector<float> tiedRows(uint64_t count, uint32_t seed) {
  // 3% of the draws take one of the specials, and the rest are -1, 0, 1 or 2 from draw % 4 - 1, so
  // elements often tie.
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::lowest(), -0.0F};
  std::mt19937 generator(seed);
  std::vector<float> values(count);
  for (float& v : values) {
    const uint32_t draw = generator() % 100;
    v = draw < 3 ? specials[generator() % 5] : static_cast<float>(draw % 4) - 1.0F;
  }
  return values;
}

TEST(DWTAHashFunction, ManyRowsHashExactlyAsOneRowAtATime) {
  // Fields follow the constructor's argument order, and an unset permutations uses the
  // constructor's default.
  struct Shape {
    uint32_t input_dim, hashes_per_table, num_tables, range_pow, binsize;
    std::optional<uint32_t> permutations;
  };
  const Shape shapes[] = {
      {128, 5, 40, 15, 8, std::nullopt},  // the neuron index of a wide output layer
      {37, 3, 7, 6, 4, 2},                // too few permutations: bins stay empty
      {16, 1, 9, 5, 32, std::nullopt},    // binsize 32
      {50, 4, 6, 0, 1, std::nullopt},     // binsize 1: every hash is 0
      {300, 2, 30, 8, 16, 5},
  };
  uint32_t seed = 0;
  for (const Shape& shape : shapes) {
    DWTAHashFunction dwta(shape.input_dim, shape.hashes_per_table, shape.num_tables,
                          shape.range_pow, shape.binsize, shape.permutations, ++seed);
    // Row widths run from input_dim down to 0; shorter rows leave the later indices without a bin.
    for (uint32_t dim : {shape.input_dim, shape.input_dim / 2, 1U, 0U}) {
      for (uint64_t rows : {1, 16, 41}) {
        const std::vector<float> values = tiedRows(rows * dim, ++seed);
        std::vector<uint32_t> block(rows * dwta.numTables());
        // hashDenseRows writes rows × numTables hashes row by row, table t of row r at r *
        // numTables + t.
        dwta.hashDenseRows(values.data(), rows, dim, block.data());
        // Table by table, with a stride past the rows.
        const uint64_t stride = rows + 3;
        std::vector<uint32_t> by_table(stride * dwta.numTables());
        // hashDenseRowsByTable writes table by table: row r of table t goes to t * stride + r,
        // with stride three past the row count.
        dwta.hashDenseRowsByTable(values.data(), rows, dim, by_table.data(), stride);
        for (uint64_t r = 0; r < rows; r++) {
          for (uint32_t t = 0; t < dwta.numTables(); t++) {
            ASSERT_EQ(by_table[t * stride + r], block[r * dwta.numTables() + t]) << r << " " << t;
          }
        }
        // Each row must hash identically under the reference rule, the single-row call and the
        // block.
        for (uint64_t r = 0; r < rows; r++) {
          const float* row = values.data() + r * dim;
          const std::vector<uint32_t> expected = referenceDenseHashes(dwta, row, dim);
          const std::vector<uint32_t> single = hashDense(dwta, std::vector<float>(row, row + dim));
          const std::vector<uint32_t> of_block(block.begin() + r * dwta.numTables(),
                                               block.begin() + (r + 1) * dwta.numTables());
          ASSERT_EQ(single, expected) << shape.input_dim << " dim " << dim << " row " << r;
          ASSERT_EQ(of_block, expected) << shape.input_dim << " dim " << dim << " row " << r;
        }
      }
    }
    // A loaded copy derives the same bin members from the saved maps.
    const std::vector<float> x = tiedRows(shape.input_dim, ++seed);
    EXPECT_EQ(hashDense(*loaded(saved(dwta)), x), hashDense(dwta, x));
  }
  // The width 9 exceeds input_dim 8 and is refused even with a null values pointer, so the check
  // comes before any read.
  DWTAHashFunction dwta(8, 2, 2, 6, 4, std::nullopt, 1);
  std::vector<uint32_t> output(4);
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { dwta.hashDenseRows(nullptr, 1, 9, output.data()); },
      "Dense input of dimension 9 is longer than the input dimension 8 of the hash function.");
}

// 3 hashes of binsize 8 span 3 × 3 = 9 bits, so the copy's range is 2^9 = 512 rather than 2^10
// from range_pow 10.
TEST(DWTAHashFunction, CopyWithNewSeedsKeepsParametersAndResetsRange) {
  DWTAHashFunction dwta(100, 3, 5, 10, 8, std::nullopt, 1);
  std::unique_ptr<HashFunction> copy = dwta.copyWithNewSeeds();
  auto* copied = dynamic_cast<DWTAHashFunction*>(copy.get());
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->range(), 512U);
  EXPECT_EQ(copied->numTables(), 5U);
  EXPECT_EQ(copied->hashesPerTable(), 3U);
  EXPECT_EQ(copied->binsize(), 8U);
  EXPECT_EQ(copied->permutations(), dwta.permutations());
  EXPECT_EQ(copied->getName(), "DWTA");
}

TEST(DWTAHashFunction, EveryHashIsBelowTheRange) {
  // The autotuned settings of a 100k-neuron layer at sparsity 0.01 and of the experimental rule.
  DWTAHashFunction tuned(256, 5, 328, 15, 8, std::nullopt, 3);
  DWTAHashFunction experimental(64, 1, 47, 12, 4096, 2, 3);
  // For tuned, 5 hashes × 3 bits fill range_pow 15 exactly; for experimental, 1 hash of binsize
  // 4096 fills 12 bits, matching range_pow 12.
  for (const DWTAHashFunction* dwta : {&tuned, &experimental}) {
    for (uint32_t seed = 0; seed < 20; seed++) {
      for (uint32_t hash : hashDense(*dwta, test::randomFloats(dwta->inputDim(), seed, -1, 1))) {
        EXPECT_LT(hash, dwta->range());
      }
    }
  }
}

TEST(DWTAHashFunction, RefusesBadSizes) {
  struct Case {
    uint32_t input_dim, hashes_per_table, num_tables, range_pow, binsize;
    std::optional<uint32_t> permutations;
    const char* message;
  };
  // Bins are hashes_per_table × num_tables, bin positions are bins × binsize, map entries are
  // permutations × input_dim, and each must fit in 32 bits, as in 65536 × 65536 = 2^32 bins. Hash
  // bits must also fit the range, as in 3 hashes × 3 bits = 9 bits, up to 511, which exceeds 2^8.
  const std::vector<Case> cases = {
      {0, 2, 2, 6, 8, {}, "DWTA hashing requires input_dim of at least 1."},
      {8, 0, 2, 6, 8, {}, "DWTA hashing requires hashes_per_table of at least 1."},
      {8, 2, 0, 6, 8, {}, "DWTA hashing requires num_tables of at least 1."},
      {8, 2, 2, 6, 0, {}, "DWTA hashing requires binsize of at least 1."},
      {8, 2, 2, 6, 8, 0, "DWTA hashing requires permutations of at least 1."},
      {8, 2, 2, 32, 8, {}, "DWTA hashing requires range_pow below 32, got 32."},
      {8,
       65536,
       65536,
       31,
       1,
       {},
       "DWTA hashing with 65536 hashes per table and 65536 tables needs 4294967296 bins, more "
       "than fit in 32 bits."},
      {8,
       65536,
       2,
       31,
       65536,
       {},
       "DWTA hashing with 131072 bins of binsize 65536 needs 8589934592 bin positions, more than "
       "fit in 32 bits."},
      {65536, 1, 1, 0, 1, 65537,
       "DWTA hashing with 65537 permutations of input dimension 65536 needs 4295032832 map "
       "entries, more than fit in 32 bits."},
      {8,
       3,
       2,
       8,
       8,
       {},
       "DWTA hashing with 3 hashes per table of binsize 8 yields hashes up to 511, which do not "
       "fit the range 2^8."},
      {8,
       12,
       1,
       31,
       8,
       {},
       "DWTA hashing with 12 hashes per table of binsize 8 yields hashes up to 2^32 or more, which "
       "do not fit the range 2^31."},
  };
  for (const Case& c : cases) {
    test::expectThrowsMessage<std::invalid_argument>(
        [&] {
          DWTAHashFunction(c.input_dim, c.hashes_per_table, c.num_tables, c.range_pow, c.binsize,
                           c.permutations, 1);
        },
        c.message);
  }
  // A non-power-of-two binsize whose largest hash fits is allowed.
  DWTAHashFunction fits(8, 2, 1, 5, 6, std::nullopt, 1);
  // For binsize 6, logBinsize is 2, so two hashes need 4 bits, which fit range 2^5.
  EXPECT_EQ(fits.logBinsize(), 2U);
}

// Sparse indices are checked against input_dim (8 is one past the end), while dense input is
// checked only for length.
TEST(DWTAHashFunction, RefusesInputsBeyondTheDimension) {
  DWTAHashFunction dwta(8, 2, 2, 6, 4, std::nullopt, 42);
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { hashSparse(dwta, {1, 8}, {1, 1}); },
      "Sparse index 8 is out of range for a hash function of input dimension 8.");
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { hashDense(dwta, std::vector<float>(9, 1)); },
      "Dense input of dimension 9 is longer than the input dimension 8 of the hash function.");
  // Shorter dense inputs are fine: missing elements take no bin.
  EXPECT_EQ(hashDense(dwta, {1, 2}).size(), 2U);
}

// The saved form is eight uint32 header fields, then binMap and positions each as a uint64 count
// plus that many int32 entries, then the random value. The total is 32 + 8 + 16 + 8 + 16 + 4 = 84
// bytes, in native byte order.
TEST(DWTAHashFunction, SavedFormIsExact) {
  DWTAHashFunction dwta(4, 1, 1, 2, 4, std::nullopt, 42);
  std::string expected;
  auto put32 = [&](uint32_t v) { expected.append(reinterpret_cast<const char*>(&v), 4); };
  auto put64 = [&](uint64_t v) { expected.append(reinterpret_cast<const char*>(&v), 8); };
  for (uint32_t v : {1, 4, 1, 1, 4, 4, 2, 1}) {
    put32(v);
  }
  put64(4);
  for (uint32_t v : {0, 0, 0, 0}) {
    put32(v);
  }
  put64(4);
  for (uint32_t v : {2, 3, 0, 1}) {
    put32(v);
  }
  put32(2571218619U);
  ASSERT_EQ(expected.size(), 84U);
  EXPECT_EQ(saved(dwta), expected);

  // Loading and then saving again reproduces the same bytes.
  auto back = loaded(expected);
  EXPECT_EQ(saved(*back), expected);
  EXPECT_EQ(back->randValue(), 2571218619U);
}

// After a file round trip, the loaded copy hashes dense and sparse inputs exactly like the
// original.
TEST(DWTAHashFunction, FileRoundTripHashesTheSame) {
  test::TempDir dir;
  DWTAHashFunction dwta(50, 4, 10, 12, 8, std::nullopt, 9);
  dwta.saveToFile(dir.file("dwta"));
  auto back = DWTAHashFunction::loadFromFile(dir.file("dwta"));
  for (uint32_t seed = 0; seed < 5; seed++) {
    const std::vector<float> x = test::randomFloats(50, seed, -1, 1);
    EXPECT_EQ(hashDense(*back, x), hashDense(dwta, x));
    EXPECT_EQ(hashSparse(*back, {3, 7, 49}, {x[0], x[1], x[2]}),
              hashSparse(dwta, {3, 7, 49}, {x[0], x[1], x[2]}));
  }
  // A missing input file or an unopenable output path throws runtime_error naming the path.
  test::expectThrowsMessage<std::runtime_error>(
      [&] { DWTAHashFunction::loadFromFile(dir.file("missing")); },
      "Unable to open input file '" + dir.file("missing") + "'");
  test::expectThrowsMessage<std::runtime_error>(
      [&] { dwta.saveToFile(dir.file("no/such/dir")); },
      "Unable to open output file '" + dir.file("no/such/dir") + "'");
}

// Each buffer patches one field of the valid 84-byte form so that it contradicts another field, or
// it cuts the buffer short. Offsets 32 and 56 are the binMap and positions counts, and every
// buffer must throw.
TEST(DWTAHashFunction, HostileBytesAreRefused) {
  const std::string good = saved(DWTAHashFunction(4, 1, 1, 2, 4, std::nullopt, 42));
  auto withU32 = [&](size_t offset, uint32_t value) {
    std::string bytes = good;
    std::memcpy(bytes.data() + offset, &value, 4);
    return bytes;
  };
  auto withU64 = [&](size_t offset, uint64_t value) {
    std::string bytes = good;
    std::memcpy(bytes.data() + offset, &value, 8);
    return bytes;
  };
  const std::vector<std::string> hostile = {
      withU64(32, 5),                  // bin_map count 5
      withU64(32, uint64_t{1} << 40),  // bin_map count 2^40
      withU64(56, 3),                  // positions count 3
      withU32(12, 2),                  // num_hashes 2
      withU32(24, 3),                  // log_binsize 3 for binsize 4
      withU32(20, 0),                  // binsize 0
      withU32(28, 2),                  // permutations 2
      withU32(4, 0),                   // range 0
      good.substr(0, good.size() - 1),
      good.substr(0, 10),
      "",
  };
  for (const std::string& bytes : hostile) {
    EXPECT_THROW(loaded(bytes), std::runtime_error) << bytes.size();
  }
}

// Header fields that size the loaded maps and bins are refused, naming the field, unless they
// keep the relations the constructor gives them; nothing is allocated for them first.
TEST(DWTAHashFunction, HeaderFieldsOutsideTheConstructorsRelationsAreRefused) {
  // 1 table of range 4, one hash of binsize 4 per table, 1 permutation of 4 inputs.
  const std::string good = saved(DWTAHashFunction(4, 1, 1, 2, 4, std::nullopt, 42));
  // Byte offsets of the eight header fields, in the layout SavedFormIsExact writes.
  enum Field : size_t {
    kNumTables = 0,
    kRange = 4,
    kHashesPerTable = 8,
    kNumHashes = 12,
    kInputDim = 16,
    kBinsize = 20,
    kLogBinsize = 24,
    kPermutations = 28
  };
  struct Case {
    std::vector<std::pair<Field, uint32_t>> fields;
    std::string message;
  };
  // Fields are patched in consistent pairs, such as hashes_per_table with num_hashes, so only the
  // named relation fails. For example, 2 hashes of binsize 4 need 4 bits, up to 15, which exceeds
  // range 4.
  const uint32_t kAll = std::numeric_limits<uint32_t>::max();
  std::vector<Case> cases = {
      {{{kHashesPerTable, 1U << 28}, {kNumHashes, 1U << 28}},
       "hashes_per_table 268435456 of binsize 4 yields hashes up to 2^32 or more, which do not "
       "fit the range 4."},
      {{{kHashesPerTable, kAll}, {kNumHashes, kAll}},
       "hashes_per_table 4294967295 of binsize 4 yields hashes up to 2^32 or more, which do not "
       "fit the range 4."},
      {{{kHashesPerTable, 2}, {kNumHashes, 2}},
       "hashes_per_table 2 of binsize 4 yields hashes up to 15, which do not fit the range 4."},
      {{{kNumTables, 1U << 30}, {kNumHashes, 1U << 30}},
       "num_hashes 1073741824 of binsize 4 need 4294967296 bin positions, more than fit in 32 "
       "bits."},
      {{{kPermutations, 1U << 31}},
       "permutations 2147483648 × input_dim 4 need 8589934592 map entries, more than fit in 32 "
       "bits."},
      {{{kRange, 6}}, "range 6 is not a power of two."},
      {{{kBinsize, 8}, {kLogBinsize, 3}},
       "hashes_per_table 1 of binsize 8 yields hashes up to 7, which do not fit the range 4."},
  };
  // Binsize 1 hashes everything to 0 whatever the bin count: only memory bounds its bins.
  if (physicalMemoryBytes() < (uint64_t{1} << 32) * sizeof(uint64_t)) {
    // Added only where memory is below 2^32 × 8 bytes, so this bin count cannot fit and the memory
    // check must refuse it before allocating.
    cases.push_back({{{kHashesPerTable, kAll}, {kNumHashes, kAll}, {kBinsize, 1},
                      {kLogBinsize, 0}},
                     "num_hashes 4294967295 bins need 34359738400 bytes, more than this "
                     "machine's memory."});
  }
  // The unpatched bytes load, so each failure below comes from the patched fields.
  ASSERT_NO_THROW(loaded(good));
  for (const Case& c : cases) {
    std::string bytes = good;
    for (const auto& [offset, value] : c.fields) {
      // Writes each value in native byte order at its field's offset.
      std::memcpy(bytes.data() + offset, &value, sizeof(value));
    }
    test::expectThrowsMessage<std::runtime_error>([&] { loaded(bytes); },
                                                  "Unable to load DWTAHashFunction: " + c.message);
  }
}

// Saving through a HashFunction pointer records the registered type name, so loading through a
// base pointer restores a DWTA function that hashes the same. The portable archive round-trips
// too.
TEST(DWTAHashFunction, PolymorphicSaveWritesTheRegisteredName) {
  std::shared_ptr<HashFunction> function =
      std::make_shared<DWTAHashFunction>(20, 2, 3, 6, 8, std::nullopt, 4);
  const std::vector<float> x = test::randomFloats(20, 1, -1, 1);

  std::ostringstream out;
  {
    // The archive sits in its own scope so it is destroyed, and its output completed, before out
    // is read.
    cereal::BinaryOutputArchive archive(out);
    archive(function);
  }
  EXPECT_NE(out.str().find("lumora::hashing::DWTAHashFunction"), std::string::npos);
  std::istringstream in(out.str());
  std::shared_ptr<HashFunction> back;
  archive::loadBinary(back, in);
  EXPECT_EQ(back->getName(), "DWTA");
  EXPECT_EQ(hashDense(*back, x), hashDense(*function, x));

  std::stringstream portable;
  {
    cereal::PortableBinaryOutputArchive archive(portable);
    archive(function);
  }
  std::shared_ptr<HashFunction> portable_back;
  {
    cereal::PortableBinaryInputArchive archive(portable);
    archive(portable_back);
  }
  EXPECT_EQ(hashDense(*portable_back, x), hashDense(*function, x));
}

}  // namespace
}  // namespace lumora::hashing

/*
 * Implements a transformation that turns each string of one column into a 32-bit murmur hash,
 * optionally reduced modulo a range, and adds the result as a token column. The hashing runs in
 * parallel, one row per index, writing into a preallocated vector so no locking is needed; that
 * vector then becomes the new column. Saving and loading use the same field order, and loading
 * validates the fields before it changes any member.
 */
#include "lumora/data/StringHash.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <utility>
#include <vector>

#include "lumora/data/ValueColumn.h"
#include "lumora/data/column_access.h"
#include "lumora/data/archive_fields.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/murmur_hash.h"
#include "lumora/module/parallel.h"

namespace lumora::data {

namespace {

void checkOutputRange(const std::optional<uint32_t>& output_range) {
  LUMORA_CHECK_ARG(!output_range || *output_range > 0,
                   "The output_range of StringHash must be greater than 0.");
}

}  // namespace

StringHash::StringHash(std::string input_column, std::string output_column,
                       std::optional<uint32_t> output_range, uint32_t seed)
    : input_column_(std::move(input_column)),
      output_column_(std::move(output_column)),
      output_range_(output_range),
      seed_(seed) {
  checkOutputRange(output_range_);
}

ColumnMap StringHash::apply(ColumnMap columns, State& state) const {
  (void)state;
  auto input = columns.getValueColumn<std::string>(input_column_);
  const int64_t num_rows = static_cast<int64_t>(input->numRows());
  std::vector<uint32_t> hashes(num_rows);
  uint32_t* out = hashes.data();
  const ValueReader<std::string> cells(*input);
  // 0 stands for no range; checkOutputRange rejects a real range of 0, so the two cases cannot
  // clash.
  const uint32_t range = output_range_.value_or(0);

  parallelFor(0, num_rows, [&](int64_t i) {
    const std::string& cell = cells[i];
    uint32_t hash = murmurHash3(cell.data(), static_cast<uint32_t>(cell.size()), seed_);
    // With range 7, a hash of 1000 becomes 1000 % 7 = 6. Every result is below the range, which
    // the token column's dimension check in make relies on.
    out[i] = range == 0 ? hash : hash % range;
  });

  std::optional<uint64_t> dim;
  if (output_range_) {
    dim = *output_range_;
  }
  columns.setColumn(output_column_, ValueColumn<uint32_t>::make(std::move(hashes), dim));
  return columns;
}

void StringHash::save(cereal::BinaryOutputArchive& archive) const {
  archive(input_column_, output_column_);
  saveOptional(archive, output_range_);
  archive(seed_);
}

void StringHash::load(cereal::BinaryInputArchive& archive) {
  std::string input_column;
  std::string output_column;
  archive::loadString(archive, input_column, "StringHash", "input_column");
  archive::loadString(archive, output_column, "StringHash", "output_column");
  std::optional<uint32_t> output_range = loadOptional<uint32_t>(archive, "StringHash",
                                                                "output_range");
  uint32_t seed = 0;
  archive(seed);
  // Fields are read into locals and checked first, so a failed load leaves the object as it was.
  checkOutputRange(output_range);
  input_column_ = std::move(input_column);
  output_column_ = std::move(output_column);
  output_range_ = output_range;
  seed_ = seed;
}

}  // namespace lumora::data

CEREAL_REGISTER_TYPE_WITH_NAME(lumora::data::StringHash, "lumora::data::StringHash")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::data::Transformation, lumora::data::StringHash)

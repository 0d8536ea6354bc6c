/*
 * Implements a transformation that turns several token columns into one row of hashed feature ids
 * per row. The token in each cell is hashed from its bytes and combined with a hash of its
 * column's name, so equal tokens in different columns give different ids. With pairgrams, the
 * per-column ids are expanded before they are reduced modulo output_range. Rows are built in
 * parallel into a preallocated vector of rows, which then becomes a token-array column. Save and
 * load use the same field order.
 */
#include "lumora/data/TabularHashedFeatures.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <utility>

#include "lumora/data/ArrayColumn.h"
#include "lumora/data/ValueColumn.h"
#include "lumora/data/column_access.h"
#include "lumora/data/archive_fields.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/murmur_hash.h"
#include "lumora/module/parallel.h"
#include "lumora/module/token_hashing.h"

namespace lumora::data {

namespace {

void checkOutputRange(uint32_t output_range) {
  LUMORA_CHECK_ARG(output_range > 0,
                   "The output_range of TabularHashedFeatures must be greater than 0.");
}

// The hash of a token's four little-endian bytes, independent of the host's byte order.
uint32_t hashTokenBytes(uint32_t token) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(token), static_cast<uint8_t>(token >> 8),
                            static_cast<uint8_t>(token >> 16), static_cast<uint8_t>(token >> 24)};
  return murmurHash3(bytes, 4, text::kTokenHashSeed);
}

}  // namespace

TabularHashedFeatures::TabularHashedFeatures(std::vector<std::string> input_columns,
                                             std::string output_column, uint32_t output_range,
                                             bool use_pairgrams)
    : input_columns_(std::move(input_columns)),
      output_column_(std::move(output_column)),
      output_range_(output_range),
      use_pairgrams_(use_pairgrams) {
  checkOutputRange(output_range_);
}

ColumnMap TabularHashedFeatures::apply(ColumnMap columns, State& state) const {
  (void)state;
  const size_t num_columns = input_columns_.size();
  // These shared pointers keep the input columns alive while the readers below refer to them.
  std::vector<std::shared_ptr<ValueColumnBase<uint32_t>>> columns_read;
  std::vector<ValueReader<uint32_t>> inputs;
  std::vector<uint32_t> name_hashes;
  columns_read.reserve(num_columns);
  inputs.reserve(num_columns);
  name_hashes.reserve(num_columns);
  for (const std::string& name : input_columns_) {
    columns_read.push_back(columns.getValueColumn<uint32_t>(name));
    inputs.emplace_back(*columns_read.back());
    // Name hashes depend only on the configuration, so they are computed once per call rather than
    // once per row.
    name_hashes.push_back(text::hashToken(name));
  }

  const int64_t num_rows = static_cast<int64_t>(columns.numRows());
  std::vector<std::vector<uint32_t>> rows(num_rows);
  std::vector<uint32_t>* out = rows.data();
  const uint32_t range = output_range_;

  parallelFor(0, num_rows, [&](int64_t r) {
    std::vector<uint32_t>& row = out[r];
    // Each row first holds one combined hash per input column, in the order of input_columns_.
    row.resize(num_columns);
    for (size_t i = 0; i < num_columns; i++) {
      row[i] = text::hashCombine(hashTokenBytes(inputs[i][r]), name_hashes[i]);
    }
    if (use_pairgrams_) {
      row = text::pairgrams(row.data(), static_cast<uint32_t>(num_columns));
    }
    // The modulo comes after pairgrams, so they combine full 32-bit hashes. With a range of
    // 100000, an id of 4294967295 becomes 67295.
    for (uint32_t& id : row) {
      id %= range;
    }
  });

  // The output column's dimension is output_range, and every id is below it after the modulo.
  columns.setColumn(output_column_, ArrayColumn<uint32_t>::make(std::move(rows), output_range_));
  return columns;
}

void TabularHashedFeatures::save(cereal::BinaryOutputArchive& archive) const {
  archive(input_columns_, output_column_, output_range_, use_pairgrams_);
}

void TabularHashedFeatures::load(cereal::BinaryInputArchive& archive) {
  std::vector<std::string> input_columns;
  std::string output_column;
  loadStringList(archive, input_columns, "TabularHashedFeatures", "input_columns");
  archive::loadString(archive, output_column, "TabularHashedFeatures", "output_column");
  uint32_t output_range = 0;
  archive(output_range);
  bool use_pairgrams = archive::loadBool(archive, "TabularHashedFeatures", "use_pairgrams");
  // Loading reads into locals and checks the range before assigning, so a bad archive leaves the
  // object unchanged.
  checkOutputRange(output_range);
  input_columns_ = std::move(input_columns);
  output_column_ = std::move(output_column);
  output_range_ = output_range;
  use_pairgrams_ = use_pairgrams;
}

}  // namespace lumora::data

CEREAL_REGISTER_TYPE_WITH_NAME(lumora::data::TabularHashedFeatures,
                               "lumora::data::TabularHashedFeatures")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::data::Transformation,
                                     lumora::data::TabularHashedFeatures)

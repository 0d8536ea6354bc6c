/*
 * Maps a float value column to bin numbers. apply checks each input value against [min, max) and
 * writes the truncated (value − min) / bin_size into a token value column whose dimension is
 * num_bins. save and load write and read the column names and the binning fields in one fixed
 * order. The cereal registration lets the transformation be archived through a Transformation
 * pointer.
 */
#include "lumora/data/BinningTransformation.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lumora/data/ValueColumn.h"
#include "lumora/data/column_access.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/parallel.h"

namespace lumora::data {

BinningTransformation::BinningTransformation(std::string input_column, std::string output_column,
                                             float min, float max, float bin_size,
                                             uint32_t num_bins)
    : input_column_(std::move(input_column)),
      output_column_(std::move(output_column)),
      binning_(min, max, bin_size, num_bins) {}

ColumnMap BinningTransformation::apply(ColumnMap columns, State& state) const {
  (void)state;
  auto input = columns.getValueColumn<float>(input_column_);
  const int64_t num_rows = static_cast<int64_t>(input->numRows());
  std::vector<uint32_t> bins(num_rows);
  uint32_t* out = bins.data();
  const ValueReader<float> values(*input);
  const float min = binning_.min;
  const float max = binning_.max;
  const float bin_size = binning_.bin_size;

  // Each iteration writes only its own slot of bins, so the parallel iterations share no writable
  // state.
  parallelFor(0, num_rows, [&](int64_t i) {
    const float value = values[i];
    // Written so that NaN, which fails every comparison, counts as out of range.
    if (!(value >= min && value < max)) {
      throw std::invalid_argument(
          fmt::format("Cannot bin value {:.6f}. Expected values in range [{:.6f}, {:.6f}).", value,
                      min, max));
    }
    // Truncation picks the bin: with min 0 and bin_size 0.5, the value 1.3 gives position 2.6 and
    // so bin 2.
    const float position = (value - min) / bin_size;
    // A tiny bin size over a wide range can exceed the u32 range; saturate so that the cast is
    // defined and the token column refuses the bin.
    out[i] = static_cast<double>(position) >= 4294967295.0 ? UINT32_MAX
                                                            : static_cast<uint32_t>(position);
  });

  // Passing num_bins as the dim lets the value column check each bin against it.
  columns.setColumn(output_column_,
                    ValueColumn<uint32_t>::make(std::move(bins), binning_.num_bins));
  return columns;
}

void BinningTransformation::save(cereal::BinaryOutputArchive& archive) const {
  // load reads these fields back in exactly this order, so the two must change together.
  archive(input_column_, output_column_, binning_.min, binning_.max, binning_.bin_size,
          binning_.num_bins);
}

void BinningTransformation::load(cereal::BinaryInputArchive& archive) {
  std::string input_column;
  std::string output_column;
  archive::loadString(archive, input_column, "BinningTransformation", "input_column");
  archive::loadString(archive, output_column, "BinningTransformation", "output_column");
  dataset::RegressionBinning binning;
  // Fields are read into locals and validated before any member is assigned, so a load that fails
  // leaves the transformation as it was.
  archive(binning.min, binning.max, binning.bin_size, binning.num_bins);
  binning.validate();
  input_column_ = std::move(input_column);
  output_column_ = std::move(output_column);
  binning_ = binning;
}

}  // namespace lumora::data

CEREAL_REGISTER_TYPE_WITH_NAME(lumora::data::BinningTransformation,
                               "lumora::data::BinningTransformation")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::data::Transformation,
                                     lumora::data::BinningTransformation)

/*
 * Builds a numerical column type from a range and a granularity, refusing a range that cannot be
 * binned. It prints itself as JSON and saves or loads its two bounds and the granularity. Loading
 * reads into locals, assigns at the end, and does not repeat the range check.
 */
#include "lumora/automl/data/NumericalDataType.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cmath>

#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::automl::data {

NumericalDataType::NumericalDataType(std::pair<double, double> range, std::string granularity)
    : range_(range), granularity_(std::move(granularity)) {
  const auto [min, max] = range_;
  // Values are binned by (value - min) / ((max - min) / bins): a reversed range puts every value
  // in an end bin, and a bound or width that is not finite makes every bin number NaN.
  LUMORA_CHECK_ARG(std::isfinite(min) && std::isfinite(max) && min <= max &&
                       std::isfinite(max - min),
                   fmt::format("A numerical range needs finite bounds with min <= max and a "
                               "finite width max - min, but received range ({}, {}).",
                               min, max));
}

std::shared_ptr<NumericalDataType> NumericalDataType::make(std::pair<double, double> range,
                                                           std::string granularity) {
  return std::make_shared<NumericalDataType>(range, std::move(granularity));
}

// Doubled braces are literal braces in fmt: range (0, 10) with "m" prints {"type": "numerical",
// "range": [0, 10], "granularity": "m"}.
std::string NumericalDataType::toString() const {
  return fmt::format(R"({{"type": "numerical", "range": [{}, {}], "granularity": "{}"}})",
                     range_.first, range_.second, granularity_);
}

void NumericalDataType::save(cereal::BinaryOutputArchive& archive) const {
  archive(range_.first, range_.second, granularity_);
}

// Everything is read into locals first, so a truncated archive throws before range_ or
// granularity_ changes; the two bounds are raw f64 values, and the granularity goes through the
// shared string loader with this class's name for its errors.
void NumericalDataType::load(cereal::BinaryInputArchive& archive) {
  std::pair<double, double> range;
  std::string granularity;
  archive(range.first, range.second);
  archive::loadString(archive, granularity, "NumericalDataType", "granularity");
  range_ = range;
  granularity_ = std::move(granularity);
}

}  // namespace lumora::automl::data

CEREAL_REGISTER_TYPE(lumora::automl::data::NumericalDataType)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::automl::data::DataType,
                                     lumora::automl::data::NumericalDataType)

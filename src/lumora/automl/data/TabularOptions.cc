/*
 * Maps granularity option strings to TimeGranularity and writes and reads TabularOptions in a
 * binary archive. Loading reads the fields in the same order that saving writes them, into a
 * temporary that is checked before it replaces the object.
 */
#include "lumora/automl/data/TabularOptions.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/string.hpp>
#include <stdexcept>
#include <utility>

#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/text.h"

namespace lumora::automl::data {

TimeGranularity timeGranularityFromString(const std::string& granularity) {
  // Matching is case-insensitive, so "W" and "Weekly" both give Weekly.
  std::string lowered = text::lower(granularity);
  if (lowered == "daily" || lowered == "d") {
    return TimeGranularity::Daily;
  }
  if (lowered == "weekly" || lowered == "w") {
    return TimeGranularity::Weekly;
  }
  if (lowered == "biweekly" || lowered == "b") {
    return TimeGranularity::Biweekly;
  }
  if (lowered == "monthly" || lowered == "m") {
    return TimeGranularity::Monthly;
  }
  throw std::invalid_argument(granularity +
                              " is not a valid granularity option. The options are 'daily' / 'd', "
                              "'weekly' / 'w', 'biweekly' / 'b', and 'monthly' / 'm',");
}

void TabularOptions::save(cereal::BinaryOutputArchive& archive) const {
  // The field order here must match the reads in load, since the archive carries no field names.
  archive(marker, contextual_columns, time_granularity, lookahead, input_dim, delimiter);
}

void TabularOptions::load(cereal::BinaryInputArchive& archive) {
  constexpr const char* kClassName = "TabularOptions";
  // Reading into a separate record means a throw part way through leaves *this as it was.
  TabularOptions loaded;
  archive(loaded.marker);
  // The class and field names go into the error message of a failed read.
  loaded.contextual_columns = archive::loadBool(archive, kClassName, "contextual_columns");
  archive::loadString(archive, loaded.time_granularity, kClassName, "time_granularity");
  archive(loaded.lookahead, loaded.input_dim, loaded.delimiter);
  // Every input feature is folded modulo input_dim.
  LUMORA_CHECK_STATE(loaded.input_dim > 0, "Unable to load TabularOptions: input_dim is 0.");
  *this = std::move(loaded);
}

}  // namespace lumora::automl::data

#pragma once

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <string>

namespace lumora::automl::data {

/// Length of one tracking period: 86400, 604800, 1209600 and 2592000 seconds.
enum class TimeGranularity : uint32_t { Daily = 0, Weekly = 1, Biweekly = 2, Monthly = 3 };

/**
 * The granularity of an option string, matched after lower-casing: "daily"/"d", "weekly"/"w",
 * "biweekly"/"b", "monthly"/"m".
 * @throws std::invalid_argument "<granularity> is not a valid granularity option. The options
 *         are ..." for anything else
 */
TimeGranularity timeGranularityFromString(const std::string& granularity);

/**
 * The options of a tabular table description that the AutoML model hands to its dataset
 * factory. Plain value record; the defaults are those of a loaded factory.
 *
 * Saved (inside the factory): u32 marker, one byte contextual_columns, time_granularity (u64
 * length, bytes), u32 lookahead, u32 input_dim, one byte delimiter.
 */
struct TabularOptions {
  uint32_t marker = 15;             ///< always 15; kept for the saved form, read by nothing
  bool contextual_columns = false;  ///< the tabular block also hashes pairs of columns
  std::string time_granularity = "d";  ///< the period of temporal tracking
  uint32_t lookahead = 0;              ///< periods between a row and the target it predicts
  uint32_t input_dim = 100000;         ///< hash range of the input vector
  char delimiter = ',';                ///< column delimiter of CSV input

  void save(cereal::BinaryOutputArchive& archive) const;
  /**
   * @throws std::runtime_error for a truncated archive, a contextual_columns byte other than 0
   *         or 1, or an input_dim of 0.
   */
  void load(cereal::BinaryInputArchive& archive);
};

}  // namespace lumora::automl::data
